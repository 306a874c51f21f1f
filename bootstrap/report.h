#pragma once
// The ways a failure is reported; each ends the process or precedes exit(2).

namespace bootstrap {

// The failures that end a start with exit code 2 and a message. The message goes to its
// stream as it always has; in an image built with --error-dialog, when the standard handle
// it goes to is not usable (none, or not a file, pipe or console), it is shown in a message
// box as well before the process ends.
// The message on standard output.
[[noreturn]] void stop_with_message(const char* text);
// "Error, couldn't allocate memory." on standard output, never in a box: showing one needs
// memory too.
[[noreturn]] void stop_out_of_memory();
// A line on standard error: the text, with each path in it as the wide text gives it to the
// box and narrow_text to the stream.
[[noreturn]] void stop_with_error(const wchar_t* text);
// The line of print_system_error, then the end.
[[noreturn]] void stop_with_system_error(const char* text, unsigned long code);

[[noreturn]] void report_expansion_failure(const wchar_t* spec);
void print_system_error(const char* text, unsigned long code);
// The text in the runtime's narrow encoding for a message, with '?' for each character
// that encoding cannot represent. Valid until the next call.
const char* narrow_text(const wchar_t* text);

} // namespace bootstrap

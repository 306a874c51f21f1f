#pragma once
// The base of the runtime, below every other room: the handle owners (handles.h), the loader
// of system libraries (libraries.h) and, here, the ways a failure is reported, each of which
// ends the process or precedes exit(2). It imports nothing of the runtime's other rooms: what
// it must know of the start (whether failures go to a box as well, and its title) is handed
// down to it by the main sequence.

namespace base {

// From now on, a failure whose message reaches no usable standard handle is shown in a message
// box as well, titled by what title gives when a box is shown. The top of the program asks for
// it when the image was built with --error-dialog; this level knows nothing of images.
void show_failures_in_dialog(const wchar_t* (*title)());

// The failures that end a start with exit code 2 and a message. The message goes to its
// stream as it always has; once show_failures_in_dialog was called, when the standard handle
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

} // namespace base

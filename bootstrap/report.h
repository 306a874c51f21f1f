#pragma once
// The three ways a failure is reported; each ends the process or precedes exit(2).

namespace bootstrap {

[[noreturn]] void stop_with_message(const char* text);
[[noreturn]] void report_expansion_failure(const wchar_t* spec);
void print_system_error(const char* text, unsigned long code);
// The text in the runtime's narrow encoding for a message, with '?' for each character
// that encoding cannot represent. Valid until the next call.
const char* narrow_text(const wchar_t* text);

} // namespace bootstrap

#pragma once

namespace splash {

// Creates the empty splash feedback file that the child deletes to take the window down.
void create_splash_feedback_file();
// One look at the feedback file, every 50 ms while the child runs: true once no further
// looking is needed. Takes the window down when the file is gone, and hands the window a
// changed line of text when the image shows the application's text.
bool poll_splash_feedback();

// The most the bootstrap reads of the file, and the text units it can make of that.
inline constexpr unsigned long splash_text_bytes = 1024;
inline constexpr unsigned long splash_text_units = splash_text_bytes + 1;
// The first line of UTF-8 text, as the splash shows it: invalid sequences become U+FFFD,
// other control characters (NUL among them) spaces, and it ends at a line break. Returns
// the units written to text, which ends with a NUL.
unsigned long splash_text_of(const char* bytes, unsigned long count, wchar_t* text);

} // namespace splash

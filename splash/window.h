#pragma once
#include <windows.h>

namespace splash {

// Shows the splash image, loading the window, drawing and COM libraries for it, unless the
// environment turns it off or the image carries none; then makes the feedback file. The
// window has a thread of its own, which draws the progress bar and the application's text
// when the image asks for them; without a window there is no such thread. Returns before
// the window is up.
void start_splash_screen();
// Waits until the window is up and the feedback file made, or until there is to be no
// window: the application may be told about the file only then.
void wait_for_splash_screen();
// Takes the window down, if there is one; from any thread.
void dismiss_splash_window();
// Whether a window shows the application's text.
bool splash_text_shown();
// Hands the window a new line of text to draw.
void show_splash_text(const wchar_t* text);
// Top-left corner that centres a width x height window in a work area.
POINT splash_position(const RECT& work_area, LONG width, LONG height);

} // namespace splash

#pragma once
#include <objidl.h>
#include <wincodec.h>
#include <windows.h>

namespace splash {

// The splash window, null until created and again once the child has dismissed it.
extern HWND splash_window;

// Shows the splash image, loading the window, drawing and COM libraries for it, unless the
// environment turns it off or the image carries none; then makes the feedback file.
void start_splash_screen();
void destroy_splash_window();
// Top-left corner that centres a width x height window in a work area.
POINT splash_position(const RECT& work_area, LONG width, LONG height);

} // namespace splash

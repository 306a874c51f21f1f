#pragma once
#include <objidl.h>
#include <wincodec.h>
#include <windows.h>

namespace splash {

// The splash window, null until created and again once the child has dismissed it.
extern HWND splash_window;

void start_splash_screen();
IStream* load_splash_image_stream();
IWICBitmapSource* decode_splash_image(IStream* stream);
HBITMAP create_splash_bitmap(IWICBitmapSource* source);
HWND create_splash_window(HBITMAP bitmap);
// Top-left corner that centres a width x height window in a work area.
POINT splash_position(const RECT& work_area, LONG width, LONG height);

} // namespace splash

// The assertion on window creation is the documented way this step fails, so it stays
// active in release builds too.
#undef NDEBUG
#include "splash/window.h"

#include "paths/environment.h"
#include "splash/feedback.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace splash {

HWND splash_window = nullptr;

namespace {

constexpr int splash_resource_id = 28;

bool splash_disabled() {
    wchar_t* setting = paths::get_environment_value("MORLIX_SPLASH_SCREEN");
    bool disabled = setting && (_wcsicmp(setting, L"0") == 0 || _wcsicmp(setting, L"off") == 0);
    free(setting);
    return disabled;
}

} // namespace

void start_splash_screen() {
    if (!splash_disabled()) {
        CoInitialize(nullptr);
        IStream* stream = load_splash_image_stream();
        if (!stream) {
            return;
        }
        IWICBitmapSource* source = decode_splash_image(stream);
        stream->Release();
        if (!source) {
            return;
        }
        HBITMAP bitmap = create_splash_bitmap(source);
        source->Release();
        if (!bitmap) {
            return;
        }
        splash_window = create_splash_window(bitmap);
    }
    create_splash_feedback_file();
}

IStream* load_splash_image_stream() {
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(splash_resource_id),
                                   MAKEINTRESOURCEA(10) /* RT_RCDATA */);
    if (!resource) {
        return nullptr;
    }
    DWORD size = SizeofResource(nullptr, resource);
    HGLOBAL loaded = LoadResource(nullptr, resource);
    if (!loaded) {
        return nullptr;
    }
    const void* data = LockResource(loaded);
    if (!data) {
        return nullptr;
    }
    // The stream needs movable global memory of its own; resource memory is read-only.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!block) {
        return nullptr;
    }
    void* copy = GlobalLock(block);
    if (!copy) {
        GlobalFree(block);
        return nullptr;
    }
    memcpy(copy, data, size);
    GlobalUnlock(block);
    IStream* stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream))) {
        GlobalFree(block);
        return nullptr;
    }
    return stream;
}

IWICBitmapSource* decode_splash_image(IStream* stream) {
    IWICBitmapDecoder* decoder = nullptr;
    if (FAILED(CoCreateInstance(CLSID_WICPngDecoder, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICBitmapDecoder, reinterpret_cast<void**>(&decoder)))) {
        return nullptr;
    }
    IWICBitmapSource* converted = nullptr;
    UINT frames = 0;
    IWICBitmapFrameDecode* frame = nullptr;
    if (SUCCEEDED(decoder->Initialize(stream, WICDecodeMetadataCacheOnLoad)) &&
        SUCCEEDED(decoder->GetFrameCount(&frames)) && frames == 1 &&
        SUCCEEDED(decoder->GetFrame(0, &frame))) {
        // Premultiplied BGRA is what a per-pixel-alpha layered update blends.
        WICConvertBitmapSource(GUID_WICPixelFormat32bppPBGRA, frame, &converted);
        frame->Release();
    }
    decoder->Release();
    return converted;
}

HBITMAP create_splash_bitmap(IWICBitmapSource* source) {
    UINT width = 0;
    UINT height = 0;
    if (FAILED(source->GetSize(&width, &height)) || width == 0 || height == 0) {
        return nullptr;
    }
    BITMAPINFO info;
    ZeroMemory(&info, sizeof info);
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = static_cast<LONG>(width);
    info.bmiHeader.biHeight = -static_cast<LONG>(height); // rows top-down, as WIC delivers them
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC screen = GetDC(nullptr);
    void* pixels = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!bitmap) {
        return nullptr;
    }
    UINT stride = width * 4;
    UINT size = height * stride;
    if (FAILED(source->CopyPixels(nullptr, stride, size, static_cast<BYTE*>(pixels)))) {
        DeleteObject(bitmap);
        return nullptr;
    }
    return bitmap;
}

POINT splash_position(const RECT& work_area, LONG width, LONG height) {
    return {work_area.left + (work_area.right - (width + work_area.left)) / 2,
            work_area.top + (work_area.bottom - (height + work_area.top)) / 2};
}

HWND create_splash_window(HBITMAP bitmap) {
    WNDCLASSA window_class;
    ZeroMemory(&window_class, sizeof window_class);
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.hCursor = LoadCursorA(nullptr, MAKEINTRESOURCEA(32512) /* IDC_ARROW */);
    window_class.lpszClassName = "Splash";
    RegisterClassA(&window_class);

    splash_window = CreateWindowExA(WS_EX_LAYERED, "Splash", nullptr, WS_POPUP | WS_VISIBLE, 0, 0,
                                    0, 0, nullptr, nullptr, nullptr, nullptr);
    assert(splash_window != NULL);

    BITMAP description;
    ZeroMemory(&description, sizeof description);
    GetObjectA(bitmap, sizeof description, &description);
    MONITORINFO monitor;
    ZeroMemory(&monitor, sizeof monitor);
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoA(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
    POINT position = splash_position(monitor.rcWork, description.bmWidth, description.bmHeight);

    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HGDIOBJ replaced = SelectObject(memory, bitmap);
    SIZE size = {description.bmWidth, description.bmHeight};
    POINT origin = {0, 0};
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    // The window is never repainted: its content is handed over once, here.
    UpdateLayeredWindow(splash_window, screen, &position, &size, memory, &origin, 0, &blend,
                        ULW_ALPHA);
    SelectObject(memory, replaced);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return splash_window;
}

} // namespace splash

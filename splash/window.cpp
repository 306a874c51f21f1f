// The assertion on window creation is the documented way this step fails, so it stays
// active in release builds too.
#undef NDEBUG
#include "splash/window.h"

#include "bootstrap/handles.h"
#include "paths/environment.h"
#include "splash/feedback.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <onefile/format.h>

namespace splash {

HWND splash_window = nullptr;

namespace {

constexpr int splash_resource_id = 28;

bool splash_disabled() {
    wchar_t* setting = paths::get_environment_value(onefile::format::splash_variable);
    bool disabled = setting && (_wcsicmp(setting, L"0") == 0 || _wcsicmp(setting, L"off") == 0);
    free(setting);
    return disabled;
}

} // namespace

void start_splash_screen() {
    if (!splash_disabled()) {
        CoInitialize(nullptr);
        bootstrap::ComPtr<IWICBitmapSource> source;
        {
            bootstrap::ComPtr<IStream> stream(load_splash_image_stream());
            if (!stream) {
                return;
            }
            source.reset(decode_splash_image(stream.get()));
        }
        if (!source) {
            return;
        }
        bootstrap::GdiObject<HBITMAP> bitmap(create_splash_bitmap(source.get()));
        source.reset();
        if (!bitmap) {
            return;
        }
        // The layered window keeps a copy of what it was given, so the bitmap can go.
        splash_window = create_splash_window(bitmap.get());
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

// The imaging library is reached through COM alone, which loads it by its registered full
// path: importing it would have the loader look for it beside the executable first, where
// anything downloaded with it may lie.
IWICBitmapSource* decode_splash_image(IStream* stream) {
    bootstrap::ComPtr<IWICBitmapDecoder> decoder;
    bootstrap::ComPtr<IWICImagingFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_WICPngDecoder, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICBitmapDecoder,
                                reinterpret_cast<void**>(decoder.receive()))) ||
        FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.receive())))) {
        return nullptr;
    }
    UINT frames = 0;
    bootstrap::ComPtr<IWICBitmapFrameDecode> frame;
    bootstrap::ComPtr<IWICFormatConverter> converter;
    // Premultiplied BGRA is what a per-pixel-alpha layered update blends.
    if (SUCCEEDED(decoder->Initialize(stream, WICDecodeMetadataCacheOnLoad)) &&
        SUCCEEDED(decoder->GetFrameCount(&frames)) && frames == 1 &&
        SUCCEEDED(decoder->GetFrame(0, frame.receive())) &&
        SUCCEEDED(factory->CreateFormatConverter(converter.receive())) &&
        SUCCEEDED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppPBGRA,
                                        WICBitmapDitherTypeNone, nullptr, 0.0,
                                        WICBitmapPaletteTypeCustom))) {
        return converter.release();
    }
    return nullptr;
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
    void* pixels = nullptr;
    bootstrap::GdiObject<HBITMAP> bitmap(CreateDIBSection(
        bootstrap::ScreenDc(GetDC(nullptr)).get(), &info, DIB_RGB_COLORS, &pixels, nullptr, 0));
    if (!bitmap) {
        return nullptr;
    }
    UINT stride = width * 4;
    UINT size = height * stride;
    if (FAILED(source->CopyPixels(nullptr, stride, size, static_cast<BYTE*>(pixels)))) {
        return nullptr;
    }
    return bitmap.release();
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

    bootstrap::ScreenDc screen(GetDC(nullptr));
    bootstrap::MemoryDc memory(CreateCompatibleDC(screen.get()));
    HGDIOBJ replaced = SelectObject(memory.get(), bitmap);
    SIZE size = {description.bmWidth, description.bmHeight};
    POINT origin = {0, 0};
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    // The window is never repainted: its content is handed over once, here.
    UpdateLayeredWindow(splash_window, screen.get(), &position, &size, memory.get(), &origin, 0,
                        &blend, ULW_ALPHA);
    SelectObject(memory.get(), replaced);
    return splash_window;
}

} // namespace splash

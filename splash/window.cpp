// The assertion on window creation is the documented way this step fails, so it stays
// active in release builds too.
#undef NDEBUG
#include "splash/window.h"

#include "bootstrap/handles.h"
#include "bootstrap/libraries.h"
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

// The window, drawing and COM functions the splash uses, loaded with their libraries only
// when a splash is to be shown.
struct Calls {
    decltype(&::CoInitialize) co_initialize;
    decltype(&::CoCreateInstance) co_create_instance;
    decltype(&::CreateStreamOnHGlobal) create_stream_on_hglobal;
    decltype(&::GetDC) get_dc;
    decltype(&::ReleaseDC) release_dc;
    decltype(&::RegisterClassA) register_class;
    decltype(&::CreateWindowExA) create_window;
    decltype(&::DefWindowProcA) default_window_procedure;
    decltype(&::LoadCursorA) load_cursor;
    decltype(&::MonitorFromPoint) monitor_from_point;
    decltype(&::GetMonitorInfoA) get_monitor_info;
    decltype(&::UpdateLayeredWindow) update_layered_window;
    decltype(&::DestroyWindow) destroy_window;
    decltype(&::CreateDIBSection) create_dib_section;
    decltype(&::CreateCompatibleDC) create_compatible_dc;
    decltype(&::SelectObject) select_object;
    decltype(&::DeleteDC) delete_dc;
    decltype(&::DeleteObject) delete_object;
    decltype(&::GetObjectA) get_object;
};

Calls calls;

bool load_calls() {
    using bootstrap::find_function;
    HMODULE ole32 = bootstrap::system_library(L"ole32.dll");
    HMODULE user32 = bootstrap::system_library(L"user32.dll");
    HMODULE gdi32 = bootstrap::system_library(L"gdi32.dll");
    return find_function(ole32, "CoInitialize", calls.co_initialize) &&
           find_function(ole32, "CoCreateInstance", calls.co_create_instance) &&
           find_function(ole32, "CreateStreamOnHGlobal", calls.create_stream_on_hglobal) &&
           find_function(user32, "GetDC", calls.get_dc) &&
           find_function(user32, "ReleaseDC", calls.release_dc) &&
           find_function(user32, "RegisterClassA", calls.register_class) &&
           find_function(user32, "CreateWindowExA", calls.create_window) &&
           find_function(user32, "DefWindowProcA", calls.default_window_procedure) &&
           find_function(user32, "LoadCursorA", calls.load_cursor) &&
           find_function(user32, "MonitorFromPoint", calls.monitor_from_point) &&
           find_function(user32, "GetMonitorInfoA", calls.get_monitor_info) &&
           find_function(user32, "UpdateLayeredWindow", calls.update_layered_window) &&
           find_function(user32, "DestroyWindow", calls.destroy_window) &&
           find_function(gdi32, "CreateDIBSection", calls.create_dib_section) &&
           find_function(gdi32, "CreateCompatibleDC", calls.create_compatible_dc) &&
           find_function(gdi32, "SelectObject", calls.select_object) &&
           find_function(gdi32, "DeleteDC", calls.delete_dc) &&
           find_function(gdi32, "DeleteObject", calls.delete_object) &&
           find_function(gdi32, "GetObjectA", calls.get_object);
}

// Owners of the drawing objects, released through the loaded functions.
template <class Object> struct GdiTraits {
    using Value = Object;
    static Value invalid() {
        return nullptr;
    }
    static void close(Value object) {
        calls.delete_object(object);
    }
};

struct MemoryDcTraits {
    using Value = HDC;
    static Value invalid() {
        return nullptr;
    }
    static void close(Value dc) {
        calls.delete_dc(dc);
    }
};

// The screen's device context, from GetDC(nullptr).
struct ScreenDcTraits {
    using Value = HDC;
    static Value invalid() {
        return nullptr;
    }
    static void close(Value dc) {
        calls.release_dc(nullptr, dc);
    }
};

template <class Object> using GdiObject = bootstrap::Owner<GdiTraits<Object>>;
using MemoryDc = bootstrap::Owner<MemoryDcTraits>;
using ScreenDc = bootstrap::Owner<ScreenDcTraits>;

bool splash_disabled() {
    wchar_t* setting = paths::get_environment_value(onefile::format::splash_variable);
    bool disabled = setting && (_wcsicmp(setting, L"0") == 0 || _wcsicmp(setting, L"off") == 0);
    free(setting);
    return disabled;
}

// The splash image resource; false for an image built without one.
bool find_splash_image(const void*& data, DWORD& size) {
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(splash_resource_id),
                                   MAKEINTRESOURCEA(10) /* RT_RCDATA */);
    if (!resource) {
        return false;
    }
    size = SizeofResource(nullptr, resource);
    HGLOBAL loaded = LoadResource(nullptr, resource);
    data = loaded ? LockResource(loaded) : nullptr;
    return data != nullptr;
}

IStream* load_splash_image_stream(const void* data, DWORD size) {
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
    if (FAILED(calls.create_stream_on_hglobal(block, TRUE, &stream))) {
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
    if (FAILED(calls.co_create_instance(CLSID_WICPngDecoder, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IWICBitmapDecoder,
                                        reinterpret_cast<void**>(decoder.receive()))) ||
        FAILED(calls.co_create_instance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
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
    GdiObject<HBITMAP> bitmap(calls.create_dib_section(ScreenDc(calls.get_dc(nullptr)).get(), &info,
                                                       DIB_RGB_COLORS, &pixels, nullptr, 0));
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

HWND create_splash_window(HBITMAP bitmap) {
    WNDCLASSA window_class;
    ZeroMemory(&window_class, sizeof window_class);
    window_class.lpfnWndProc = calls.default_window_procedure;
    window_class.hCursor = calls.load_cursor(nullptr, MAKEINTRESOURCEA(32512) /* IDC_ARROW */);
    window_class.lpszClassName = "Splash";
    calls.register_class(&window_class);

    splash_window = calls.create_window(WS_EX_LAYERED, "Splash", nullptr, WS_POPUP | WS_VISIBLE, 0,
                                        0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    assert(splash_window != NULL);

    BITMAP description;
    ZeroMemory(&description, sizeof description);
    calls.get_object(bitmap, sizeof description, &description);
    MONITORINFO monitor;
    ZeroMemory(&monitor, sizeof monitor);
    monitor.cbSize = sizeof monitor;
    calls.get_monitor_info(calls.monitor_from_point({0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
    POINT position = splash_position(monitor.rcWork, description.bmWidth, description.bmHeight);

    ScreenDc screen(calls.get_dc(nullptr));
    MemoryDc memory(calls.create_compatible_dc(screen.get()));
    HGDIOBJ replaced = calls.select_object(memory.get(), bitmap);
    SIZE size = {description.bmWidth, description.bmHeight};
    POINT origin = {0, 0};
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    // The window is never repainted: its content is handed over once, here.
    calls.update_layered_window(splash_window, screen.get(), &position, &size, memory.get(),
                                &origin, 0, &blend, ULW_ALPHA);
    calls.select_object(memory.get(), replaced);
    return splash_window;
}

} // namespace

void start_splash_screen() {
    if (!splash_disabled()) {
        const void* data = nullptr;
        DWORD size = 0;
        if (!find_splash_image(data, size) || !load_calls()) {
            return;
        }
        calls.co_initialize(nullptr);
        bootstrap::ComPtr<IWICBitmapSource> source;
        {
            bootstrap::ComPtr<IStream> stream(load_splash_image_stream(data, size));
            if (!stream) {
                return;
            }
            source.reset(decode_splash_image(stream.get()));
        }
        if (!source) {
            return;
        }
        GdiObject<HBITMAP> bitmap(create_splash_bitmap(source.get()));
        source.reset();
        if (!bitmap) {
            return;
        }
        // The layered window keeps a copy of what it was given, so the bitmap can go.
        splash_window = create_splash_window(bitmap.get());
    }
    create_splash_feedback_file();
}

void destroy_splash_window() {
    if (splash_window) {
        calls.destroy_window(splash_window);
        splash_window = nullptr;
    }
}

POINT splash_position(const RECT& work_area, LONG width, LONG height) {
    return {work_area.left + (work_area.right - (width + work_area.left)) / 2,
            work_area.top + (work_area.bottom - (height + work_area.top)) / 2};
}

} // namespace splash

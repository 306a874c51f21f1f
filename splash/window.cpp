// The assertion on window creation is the documented way this step fails, so it stays
// active in release builds too.
#undef NDEBUG
#include "splash/window.h"

#include "base/handles.h"
#include "base/libraries.h"
#include "paths/environment.h"
#include "payload/attached.h"
#include "payload/progress.h"
#include "splash/feedback.h"
#include <onefile/descriptor.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <objidl.h>
#include <onefile/format.h>
#include <wincodec.h>

namespace splash {

namespace {

constexpr int splash_resource_id = 28;
// The bar is drawn again at most this often, in milliseconds.
constexpr DWORD progress_interval = 100;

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
    decltype(&::MsgWaitForMultipleObjects) wait_for_messages;
    decltype(&::PeekMessageA) peek_message;
    decltype(&::DispatchMessageA) dispatch_message;
    decltype(&::SystemParametersInfoW) system_parameters;
    decltype(&::DrawTextW) draw_text;
    decltype(&::CreateDIBSection) create_dib_section;
    decltype(&::CreateCompatibleDC) create_compatible_dc;
    decltype(&::SelectObject) select_object;
    decltype(&::DeleteDC) delete_dc;
    decltype(&::DeleteObject) delete_object;
    decltype(&::GetObjectA) get_object;
    decltype(&::CreateFontIndirectW) create_font;
    decltype(&::SetTextColor) set_text_colour;
    decltype(&::SetBkMode) set_background_mode;
    decltype(&::GdiFlush) gdi_flush;
};

Calls calls;

bool load_calls() {
    using base::find_function;
    HMODULE ole32 = base::system_library(L"ole32.dll");
    HMODULE user32 = base::system_library(L"user32.dll");
    HMODULE gdi32 = base::system_library(L"gdi32.dll");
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
           find_function(user32, "MsgWaitForMultipleObjects", calls.wait_for_messages) &&
           find_function(user32, "PeekMessageA", calls.peek_message) &&
           find_function(user32, "DispatchMessageA", calls.dispatch_message) &&
           find_function(user32, "SystemParametersInfoW", calls.system_parameters) &&
           find_function(user32, "DrawTextW", calls.draw_text) &&
           find_function(gdi32, "CreateDIBSection", calls.create_dib_section) &&
           find_function(gdi32, "CreateCompatibleDC", calls.create_compatible_dc) &&
           find_function(gdi32, "SelectObject", calls.select_object) &&
           find_function(gdi32, "DeleteDC", calls.delete_dc) &&
           find_function(gdi32, "DeleteObject", calls.delete_object) &&
           find_function(gdi32, "GetObjectA", calls.get_object) &&
           find_function(gdi32, "CreateFontIndirectW", calls.create_font) &&
           find_function(gdi32, "SetTextColor", calls.set_text_colour) &&
           find_function(gdi32, "SetBkMode", calls.set_background_mode) &&
           find_function(gdi32, "GdiFlush", calls.gdi_flush);
}

// Owners of the drawing objects, released through the loaded functions.
template <class Object> void delete_object(Object object) {
    calls.delete_object(object);
}
void delete_dc(HDC dc) {
    calls.delete_dc(dc);
}
// The screen's device context, from GetDC(nullptr).
void release_screen_dc(HDC dc) {
    calls.release_dc(nullptr, dc);
}
void destroy_window(HWND window) {
    calls.destroy_window(window);
}
void free_pixels(uint32_t* block) {
    free(block);
}

template <class Object>
using GdiObject = base::Owner<base::NullTraits<Object, delete_object<Object>>>;
using MemoryDc = base::Owner<base::NullTraits<HDC, delete_dc>>;
using ScreenDc = base::Owner<base::NullTraits<HDC, release_screen_dc>>;
using Window = base::Owner<base::NullTraits<HWND, destroy_window>>;
using Pixels = base::Owner<base::NullTraits<uint32_t*, free_pixels>>;

// What the window's thread and the others share: the window is up until dismissed, and the
// text handed over is drawn when its version moves on. The wake event brings the window's
// thread to look.
std::atomic<bool> window_up{false};
HANDLE wake = nullptr;
// Set by the window's thread once the window is up and the feedback file made, or once it
// knows there will be no window.
base::KernelHandle ready;
base::KernelHandle window_thread;
SRWLOCK text_lock = SRWLOCK_INIT;
wchar_t handed_text[splash_text_units];
std::atomic<unsigned> text_version{0};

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
    base::ComPtr<IWICBitmapDecoder> decoder;
    base::ComPtr<IWICImagingFactory> factory;
    if (FAILED(calls.co_create_instance(CLSID_WICPngDecoder, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IWICBitmapDecoder,
                                        reinterpret_cast<void**>(decoder.receive()))) ||
        FAILED(calls.co_create_instance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IWICImagingFactory,
                                        reinterpret_cast<void**>(factory.receive())))) {
        return nullptr;
    }
    UINT frames = 0;
    base::ComPtr<IWICBitmapFrameDecode> frame;
    base::ComPtr<IWICFormatConverter> converter;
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

HBITMAP create_splash_bitmap(IWICBitmapSource* source, uint32_t*& pixels) {
    UINT width = 0;
    UINT height = 0;
    // Sizes beyond what a bitmap's signed dimensions and the area arithmetic hold are refused.
    if (FAILED(source->GetSize(&width, &height)) || width == 0 || height == 0 || width > 0x8000 ||
        height > 0x8000) {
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
    void* bits = nullptr;
    GdiObject<HBITMAP> bitmap(calls.create_dib_section(ScreenDc(calls.get_dc(nullptr)).get(), &info,
                                                       DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!bitmap) {
        return nullptr;
    }
    UINT stride = width * 4;
    UINT size = height * stride;
    if (FAILED(source->CopyPixels(nullptr, stride, size, static_cast<BYTE*>(bits)))) {
        return nullptr;
    }
    pixels = static_cast<uint32_t*>(bits);
    return bitmap.release();
}

// The splash image in a bitmap selected into a memory device context, which the layered
// window is updated from, and the image as decoded, which drawing restores parts from.
struct Canvas {
    HWND window = nullptr;
    HDC memory = nullptr;
    uint32_t* pixels = nullptr;
    uint32_t* original = nullptr;
    LONG width = 0;
    LONG height = 0;
};

// A bitmap of the text area's size, where the text is drawn white on black to tell how much
// of each pixel it covers.
struct TextCanvas {
    MemoryDc dc;
    GdiObject<HBITMAP> bitmap;
    GdiObject<HFONT> font;
    uint32_t* pixels = nullptr;
    RECT area = {0, 0, 0, 0};
};

// The part of an area that lies inside the image; empty when none does.
RECT clip(const onefile::format::SplashArea& area, LONG width, LONG height) {
    auto limit = [](uint64_t value, LONG bound) {
        return static_cast<LONG>(value < static_cast<uint64_t>(bound) ? value : bound);
    };
    return {limit(area.x, width), limit(area.y, height),
            limit(uint64_t{area.x} + area.width, width),
            limit(uint64_t{area.y} + area.height, height)};
}

bool is_empty(const RECT& area) {
    return area.left >= area.right || area.top >= area.bottom;
}

// A colour 0xRRGGBB as an opaque premultiplied BGRA pixel.
uint32_t opaque(uint32_t colour) {
    return 0xFF000000u | (colour & 0xFFFFFFu);
}

void present(const Canvas& canvas) {
    SIZE size = {canvas.width, canvas.height};
    POINT origin = {0, 0};
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    calls.update_layered_window(canvas.window, nullptr, nullptr, &size, canvas.memory, &origin, 0,
                                &blend, ULW_ALPHA);
}

// Fills the bar in proportion to the work done; filled is the width drawn so far.
void draw_progress(const Canvas& canvas, LONG& filled) {
    payload::WriteProgress progress = payload::write_progress();
    RECT bar = clip(payload::attached().progress_area, canvas.width, canvas.height);
    if (progress.total == 0 || is_empty(bar)) {
        return;
    }
    uint64_t done = progress.done < progress.total ? progress.done : progress.total;
    auto fill = static_cast<LONG>(static_cast<unsigned __int128>(done) * (bar.right - bar.left) /
                                  progress.total);
    if (fill == filled) {
        return;
    }
    filled = fill;
    uint32_t colour = opaque(payload::attached().progress_colour);
    for (LONG y = bar.top; y < bar.bottom; ++y) {
        size_t row = static_cast<size_t>(y) * canvas.width;
        for (LONG x = bar.left; x < bar.right; ++x) {
            canvas.pixels[row + x] = x < bar.left + fill ? colour : canvas.original[row + x];
        }
    }
    present(canvas);
}

bool make_text_canvas(const Canvas& canvas, TextCanvas& text) {
    text.area = clip(payload::attached().text_area, canvas.width, canvas.height);
    if (is_empty(text.area)) {
        return false;
    }
    LONG width = text.area.right - text.area.left;
    LONG height = text.area.bottom - text.area.top;
    BITMAPINFO info;
    ZeroMemory(&info, sizeof info);
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    text.dc.reset(calls.create_compatible_dc(canvas.memory));
    if (text.dc) {
        text.bitmap.reset(
            calls.create_dib_section(text.dc.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    }
    if (!text.bitmap) {
        return false;
    }
    calls.select_object(text.dc.get(), text.bitmap.get());
    text.pixels = static_cast<uint32_t*>(bits);
    // The system's message font, as tall as the area.
    NONCLIENTMETRICSW metrics;
    ZeroMemory(&metrics, sizeof metrics);
    metrics.cbSize = sizeof metrics;
    calls.system_parameters(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    LOGFONTW font = metrics.lfMessageFont;
    font.lfHeight = height;
    font.lfWidth = 0;
    font.lfQuality = ANTIALIASED_QUALITY;
    text.font.reset(calls.create_font(&font));
    if (text.font) {
        calls.select_object(text.dc.get(), text.font.get());
    }
    calls.set_text_colour(text.dc.get(), RGB(255, 255, 255));
    calls.set_background_mode(text.dc.get(), TRANSPARENT);
    return true;
}

// GDI writes colour and no alpha: the text is drawn white on black apart, and what it covers
// of each pixel lays the text's colour over the image there, alpha included.
void draw_text(const Canvas& canvas, const TextCanvas& text, const wchar_t* line) {
    LONG width = text.area.right - text.area.left;
    LONG height = text.area.bottom - text.area.top;
    memset(text.pixels, 0, static_cast<size_t>(width) * height * 4);
    RECT bounds = {0, 0, width, height};
    calls.draw_text(text.dc.get(), line, -1, &bounds,
                    DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_END_ELLIPSIS | DT_NOPREFIX);
    calls.gdi_flush();
    uint32_t colour = opaque(payload::attached().text_colour);
    for (LONG y = 0; y < height; ++y) {
        for (LONG x = 0; x < width; ++x) {
            uint32_t covered = text.pixels[static_cast<size_t>(y) * width + x];
            uint32_t coverage = 0;
            for (int shift = 0; shift < 24; shift += 8) {
                uint32_t channel = covered >> shift & 0xFF;
                coverage = channel > coverage ? channel : coverage;
            }
            size_t at = static_cast<size_t>(text.area.top + y) * canvas.width + text.area.left + x;
            uint32_t under = canvas.original[at];
            uint32_t blended = 0;
            for (int shift = 0; shift < 32; shift += 8) {
                uint32_t value = ((colour >> shift & 0xFF) * coverage +
                                  (under >> shift & 0xFF) * (255 - coverage) + 127) /
                                 255;
                blended |= value << shift;
            }
            canvas.pixels[at] = blended;
        }
    }
    present(canvas);
}

// Pumps the window's messages and draws until the window is dismissed.
void run_window(const Canvas& canvas) {
    // Without a copy of the image nothing can be drawn over it: the window is only served.
    uint32_t options = canvas.original ? payload::attached().options : 0;
    bool progress = options & onefile::format::option_splash_progress;
    TextCanvas text;
    bool text_shown =
        (options & onefile::format::option_splash_text) && make_text_canvas(canvas, text);
    LONG filled = 0;
    unsigned drawn_version = 0;
    DWORD last_progress = GetTickCount() - progress_interval;
    for (;;) {
        DWORD timeout = INFINITE;
        if (progress) {
            DWORD since = GetTickCount() - last_progress;
            timeout = since >= progress_interval ? 0 : progress_interval - since;
        }
        calls.wait_for_messages(1, &wake, FALSE, timeout, QS_ALLINPUT);
        MSG message;
        while (calls.peek_message(&message, nullptr, 0, 0, PM_REMOVE)) {
            calls.dispatch_message(&message);
        }
        if (!window_up.load()) {
            return;
        }
        unsigned version = text_version.load();
        if (text_shown && version != drawn_version) {
            drawn_version = version;
            wchar_t line[splash_text_units];
            AcquireSRWLockShared(&text_lock);
            wcscpy(line, handed_text);
            ReleaseSRWLockShared(&text_lock);
            draw_text(canvas, text, line);
        }
        if (progress && GetTickCount() - last_progress >= progress_interval) {
            last_progress = GetTickCount();
            draw_progress(canvas, filled);
        }
    }
}

HWND create_splash_window(const Canvas& canvas) {
    WNDCLASSA window_class;
    ZeroMemory(&window_class, sizeof window_class);
    window_class.lpfnWndProc = calls.default_window_procedure;
    window_class.hCursor = calls.load_cursor(nullptr, MAKEINTRESOURCEA(32512) /* IDC_ARROW */);
    window_class.lpszClassName = "Splash";
    calls.register_class(&window_class);

    HWND splash_window =
        calls.create_window(WS_EX_LAYERED, "Splash", nullptr, WS_POPUP | WS_VISIBLE, 0, 0, 0, 0,
                            nullptr, nullptr, nullptr, nullptr);
    assert(splash_window != NULL);

    MONITORINFO monitor;
    ZeroMemory(&monitor, sizeof monitor);
    monitor.cbSize = sizeof monitor;
    calls.get_monitor_info(calls.monitor_from_point({0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
    POINT position = splash_position(monitor.rcWork, canvas.width, canvas.height);
    SIZE size = {canvas.width, canvas.height};
    POINT origin = {0, 0};
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    ScreenDc screen(calls.get_dc(nullptr));
    calls.update_layered_window(splash_window, screen.get(), &position, &size, canvas.memory,
                                &origin, 0, &blend, ULW_ALPHA);
    return splash_window;
}

// The window's thread: decodes the image, makes the window and the feedback file, tells the
// starting thread, then serves the window until it is dismissed. Drawing over the image
// keeps the image as decoded; an image that asks for nothing drawn keeps the bitmap alone.
DWORD WINAPI serve_splash_window(void*) {
    // Loading the window libraries is itself a good part of the window's cost under Wine.
    if (!load_calls()) {
        SetEvent(ready.get());
        return 0;
    }
    calls.co_initialize(nullptr);
    Canvas canvas;
    GdiObject<HBITMAP> bitmap;
    {
        const void* data = nullptr;
        DWORD size = 0;
        find_splash_image(data, size);
        base::ComPtr<IWICBitmapSource> source;
        {
            base::ComPtr<IStream> stream(load_splash_image_stream(data, size));
            if (stream) {
                source.reset(decode_splash_image(stream.get()));
            }
        }
        if (source) {
            bitmap.reset(create_splash_bitmap(source.get(), canvas.pixels));
        }
    }
    if (!bitmap) {
        SetEvent(ready.get());
        return 0;
    }
    BITMAP description;
    ZeroMemory(&description, sizeof description);
    calls.get_object(bitmap.get(), sizeof description, &description);
    canvas.width = description.bmWidth;
    canvas.height = description.bmHeight;
    size_t bytes = static_cast<size_t>(canvas.width) * canvas.height * 4;
    Pixels original;
    if (payload::attached().options &
        (onefile::format::option_splash_progress | onefile::format::option_splash_text)) {
        original.reset(static_cast<uint32_t*>(malloc(bytes)));
        if (original) {
            memcpy(original.get(), canvas.pixels, bytes);
        }
    }
    canvas.original = original.get();
    MemoryDc memory(calls.create_compatible_dc(nullptr));
    calls.select_object(memory.get(), bitmap.get());
    canvas.memory = memory.get();
    Window window(create_splash_window(canvas));
    canvas.window = window.get();
    window_up.store(true);
    create_splash_feedback_file();
    SetEvent(ready.get());
    run_window(canvas);
    return 0;
}

} // namespace

void start_splash_screen() {
    const void* data = nullptr;
    DWORD size = 0;
    if (splash_disabled()) {
        create_splash_feedback_file();
        return;
    }
    if (!find_splash_image(data, size)) {
        return;
    }
    wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ready.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!wake || !ready) {
        return;
    }
    // The window gets a thread of its own, which loads the window libraries, makes the
    // window, pumps its messages and draws on it while this one checks and unpacks: making
    // a window costs a sixth of a second under Wine, which the start need not wait for.
    window_thread.reset(CreateThread(nullptr, 0, serve_splash_window, nullptr, 0, nullptr));
}

void wait_for_splash_screen() {
    if (window_thread) {
        HANDLE waits[] = {ready.get(), window_thread.get()};
        WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    }
}

void dismiss_splash_window() {
    if (window_up.exchange(false)) {
        SetEvent(wake);
    }
}

bool splash_text_shown() {
    return window_up.load() && (payload::attached().options & onefile::format::option_splash_text);
}

void show_splash_text(const wchar_t* text) {
    AcquireSRWLockExclusive(&text_lock);
    wcscpy(handed_text, text);
    ReleaseSRWLockExclusive(&text_lock);
    text_version.fetch_add(1);
    SetEvent(wake);
}

POINT splash_position(const RECT& work_area, LONG width, LONG height) {
    return {work_area.left + (work_area.right - (width + work_area.left)) / 2,
            work_area.top + (work_area.bottom - (height + work_area.top)) / 2};
}

} // namespace splash

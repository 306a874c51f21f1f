// Keeps Wine's desktop up while the benchmark's timed runs start. Wine starts its desktop
// process when a program first needs it and no other program holds it, and ends it after
// the last one; Windows always has its desktop. With this program resident (a window of
// its own, never shown), the starts measured pay for the desktop as they would on Windows.
// The benchmark ends it by its process id.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    HWND window = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  nullptr, nullptr);
    if (!window) {
        return 1;
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
    }
    return 0;
}

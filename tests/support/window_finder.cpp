// onefile-window-finder TITLE TIMEOUT_MS: waits for a top-level window with exactly this
// title (a message box), prints the texts of its static controls, then closes it by
// clicking its OK button (or sending WM_CLOSE).
//
// Output: key=value lines: found=0|1, class=NAME, text=TEXT for each non-empty static
// control. Exit status 0 when found, 1 when no such window appeared in time.
#include "text.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Search {
    const wchar_t* title;
    HWND found = nullptr;
};

BOOL CALLBACK match_window(HWND window, LPARAM parameter) {
    auto& search = *reinterpret_cast<Search*>(parameter);
    wchar_t title[512];
    if (GetWindowTextW(window, title, 512) > 0 && wcscmp(title, search.title) == 0) {
        search.found = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK collect_static(HWND child, LPARAM parameter) {
    auto& texts = *reinterpret_cast<std::vector<std::wstring>*>(parameter);
    wchar_t name[64];
    GetClassNameW(child, name, 64);
    if (_wcsicmp(name, L"Static") == 0) {
        wchar_t text[8192];
        const int length = GetWindowTextW(child, text, 8192);
        if (length > 0)
            texts.emplace_back(text, length);
    }
    return TRUE;
}

std::string utf8(const std::wstring& text) {
    return test_support::utf8_from_utf16<wchar_t>(text);
}

void field(const char* key, const std::string& value) {
    const std::string line = test_support::format_field(key, value);
    fwrite(line.data(), 1, line.size(), stdout);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: onefile-window-finder TITLE TIMEOUT_MS\n");
        return 2;
    }
    Search search{argv[1]};
    const DWORD timeout = wcstoul(argv[2], nullptr, 10);
    const DWORD started = GetTickCount();
    while (!search.found && GetTickCount() - started < timeout) {
        EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
        if (!search.found)
            Sleep(50);
    }
    if (!search.found) {
        field("found", "0");
        return 1;
    }
    // The box's controls may still be being made when its frame first shows.
    Sleep(300);
    field("found", "1");
    wchar_t name[64];
    GetClassNameW(search.found, name, 64);
    field("class", utf8(name));
    std::vector<std::wstring> texts;
    EnumChildWindows(search.found, collect_static, reinterpret_cast<LPARAM>(&texts));
    for (const std::wstring& text : texts)
        field("text", utf8(text));
    fflush(stdout);
    if (HWND ok = GetDlgItem(search.found, IDOK))
        PostMessageW(ok, BM_CLICK, 0, 0);
    else
        PostMessageW(search.found, WM_CLOSE, 0, 0);
    return 0;
}

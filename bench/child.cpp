// The application that benchmark bootstraps start: it notes the moment it began, takes
// the splash down at once and exits, so a start's cost is the bootstrap's alone.
//
// BENCH_CHILD_STAMP names a file that receives "<start> <splash>\n": the start as
// 100-ns ticks since 1601 (Wine reads the same clock as Linux's CLOCK_REALTIME), and 1
// when the splash feedback file existed and was deleted, else 0.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

bool dismiss_splash() {
    wchar_t parent[32];
    DWORD length = GetEnvironmentVariableW(L"MORLIX_ONEFILE_PARENT", parent, 32);
    if (length == 0 || length >= 32) {
        return false;
    }
    wchar_t temp[MAX_PATH + 1];
    DWORD temp_length = GetTempPathW(MAX_PATH + 1, temp);
    while (temp_length > 0 && temp[temp_length - 1] == L'\\') {
        temp[--temp_length] = L'\0';
    }
    wchar_t path[MAX_PATH + 64];
    swprintf(path, MAX_PATH + 64, L"%ls\\onefile_%ls_splash_feedback.tmp", temp, parent);
    return DeleteFileW(path) != 0;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    const bool dismissed = dismiss_splash();
    wchar_t stamp_path[32768];
    DWORD length = GetEnvironmentVariableW(L"BENCH_CHILD_STAMP", stamp_path, 32768);
    if (length == 0 || length >= 32768) {
        return 0;
    }
    FILE* stamp = _wfopen(stamp_path, L"wb");
    if (!stamp) {
        return 1;
    }
    const unsigned long long ticks =
        (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    fprintf(stamp, "%llu %d\n", ticks, dismissed ? 1 : 0);
    return fclose(stamp) == 0 ? 0 : 1;
}

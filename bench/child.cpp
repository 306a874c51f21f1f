// The application that benchmark bootstraps start: it notes the moment it began, takes
// the splash down at once and exits, so a start's cost is the bootstrap's alone.
//
// BENCH_CHILD_STAMP names a file that receives "<start> <splash>\n": the start as
// 100-ns ticks since 1601 (Wine reads the same clock as Linux's CLOCK_REALTIME), and 1
// when the splash feedback file existed and was deleted, else 0.
#include <onefile/app.h>
#include <windows.h>

#include <cstdio>

namespace {

// Only a file that was there counts: the benchmark checks that the splash was pending.
bool dismiss_splash() {
    auto path = onefile::splash_feedback_path();
    return path && DeleteFileW(path->c_str()) != 0;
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
        // Said on standard error, which the benchmark keeps with the failed start.
        fprintf(stderr, "child: cannot write %ls: error %lu\n", stamp_path, GetLastError());
        return 1;
    }
    const unsigned long long ticks =
        (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    fprintf(stamp, "%llu %d\n", ticks, dismissed ? 1 : 0);
    return fclose(stamp) == 0 ? 0 : 1;
}

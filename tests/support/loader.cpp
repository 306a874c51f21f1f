// onefile-loader NAME...: loads each DLL by its bare name, the way a program that does not
// restrict its library search would, and exits with the number that could not be loaded.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        failed += LoadLibraryW(argv[i]) == nullptr;
    }
    return failed;
}

#include "bootstrap/report.h"

#include <cstdio>
#include <cstdlib>
#include <windows.h>

namespace bootstrap {

void stop_with_message(const char* text) {
    puts(text);
    exit(2);
}

void report_expansion_failure(const wchar_t* spec) {
    fprintf(stderr, "Error, couldn't runtime expand spec '%ls'.\n", spec);
    // abort() neither flushes nor runs exit handlers; without this the line is lost
    // whenever standard error is a pipe or a file and therefore buffered.
    fflush(stderr);
    abort();
}

void print_system_error(const char* text, unsigned long code) {
    char* description = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
        nullptr, code, 0x409, reinterpret_cast<char*>(&description), 0, nullptr);
    if (length > 0) {
        for (DWORD i = length; i > 0 && (description[i - 1] == '\r' || description[i - 1] == '\n');
             --i) {
            description[i - 1] = '\0';
        }
    }
    // msvcrt prints "(null)" for a null %s, which is the documented form when the system
    // has no English text for the code.
    fprintf(stderr, "%s ([Error %ld] %s)\n", text, static_cast<long>(code),
            description ? description : "(null)");
}

} // namespace bootstrap

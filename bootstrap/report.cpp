#include "bootstrap/report.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <windows.h>

namespace bootstrap {
namespace {

// Paths in messages hold at most 4095 units; each takes at most MB_LEN_MAX bytes.
char narrow_buffer[4096 * MB_LEN_MAX + 1];

} // namespace

void stop_with_message(const char* text) {
    puts(text);
    exit(2);
}

const char* narrow_text(const wchar_t* text) {
    // The runtime's own %ls conversion stops at the first character it cannot represent,
    // which would cut a path at, say, a user name in another script.
    size_t length = 0;
    for (const wchar_t* p = text; *p && length + MB_LEN_MAX < sizeof narrow_buffer; ++p) {
        char converted[MB_LEN_MAX];
        int size = wctomb(converted, *p);
        if (size <= 0) {
            narrow_buffer[length++] = '?';
        } else {
            for (int i = 0; i < size; ++i) {
                narrow_buffer[length++] = converted[i];
            }
        }
    }
    narrow_buffer[length] = '\0';
    return narrow_buffer;
}

void report_expansion_failure(const wchar_t* spec) {
    fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", narrow_text(spec));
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

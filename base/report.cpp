#include "base/report.h"

#include "base/error_dialog.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <windows.h>

namespace base {
namespace {

// Set by the top of the program when the image asks for failures in a box as well.
const wchar_t* (*dialog_title)() = nullptr;

// Paths in messages hold at most 4095 units; each takes at most MB_LEN_MAX bytes.
char narrow_buffer[4096 * MB_LEN_MAX + 1];

// A message for the box: a path of 4095 units, the words around it and a system text.
wchar_t dialog_text[8192];

// Whether a message written to the standard handle reaches anything: a file, a pipe or a
// console (or another character device). A GUI program started from Explorer has no
// handles; one started from a console without redirection has handles that do not work in
// it, which the system reports as of no known type.
bool handle_usable(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD type = GetFileType(handle);
    return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR;
}

// Flushes the message written to the stream, which must not wait behind a box, and tells
// whether it must also be shown in one: the image asks for it and the message reached nothing.
bool needs_dialog(DWORD stream) {
    fflush(stdout);
    fflush(stderr);
    return dialog_title && !handle_usable(stream);
}

// The end of every failure with a message, once the message is written.
[[noreturn]] void stop(DWORD stream, const wchar_t* text) {
    if (needs_dialog(stream)) {
        show_error_dialog(text, dialog_title());
    }
    exit(2);
}

// The narrow message as wide text: messages without paths are ASCII.
const wchar_t* widened(const char* text) {
    size_t length = 0;
    for (; text[length] && length + 1 < sizeof dialog_text / sizeof dialog_text[0]; ++length) {
        dialog_text[length] = static_cast<unsigned char>(text[length]);
    }
    dialog_text[length] = L'\0';
    return dialog_text;
}

} // namespace

void show_failures_in_dialog(const wchar_t* (*title)()) {
    dialog_title = title;
}

void stop_with_message(const char* text) {
    puts(text);
    stop(STD_OUTPUT_HANDLE, widened(text));
}

void stop_out_of_memory() {
    puts("Error, couldn't allocate memory.");
    exit(2);
}

void stop_with_error(const wchar_t* text) {
    fprintf(stderr, "%s\n", narrow_text(text));
    stop(STD_ERROR_HANDLE, text);
}

void stop_with_system_error(const char* text, unsigned long code) {
    print_system_error(text, code);
    // The box's text is made only for a box: the same line, with the system's text in full.
    if (!needs_dialog(STD_ERROR_HANDLE)) {
        exit(2);
    }
    wchar_t* description = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
        nullptr, code, 0x409, reinterpret_cast<wchar_t*>(&description), 0, nullptr);
    for (DWORD i = length; i > 0 && (description[i - 1] == L'\r' || description[i - 1] == L'\n');
         --i) {
        description[i - 1] = L'\0';
    }
    swprintf(dialog_text, sizeof dialog_text / sizeof dialog_text[0], L"%hs ([Error %ld] %ls)",
             text, static_cast<long>(code), length > 0 ? description : L"(null)");
    show_error_dialog(dialog_text, dialog_title());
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

} // namespace base

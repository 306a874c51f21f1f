#include "paths/expand.h"

#include "base/libraries.h"
#include "paths/environment.h"

#include <onefile/format.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <shlobj.h>
#include <windows.h>

namespace paths {
namespace {

namespace format = onefile::format;

constexpr size_t scratch_capacity = 1024;

struct Output {
    wchar_t* text;
    size_t capacity;

    size_t length() const {
        return wcslen(text);
    }
    wchar_t* end() const {
        return text + length();
    }
    size_t remaining() const {
        return capacity - length();
    }
    // A unit fits while the text leaves room for it and the terminator.
    bool fits_one_more() const {
        return length() + 2 <= capacity;
    }
};

// Values from the environment or the shell may be of any length: one that does not fit
// the caller's buffer is an internal limit, not a recoverable failure.
void append_bounded(const Output& out, const wchar_t* value) {
    size_t length = out.length();
    for (; *value; ++value) {
        if (length + 2 > out.capacity) {
            abort();
        }
        out.text[length++] = *value;
        out.text[length] = L'\0';
    }
}

void append_narrow_bounded(const Output& out, const char* value) {
    for (; *value; ++value) {
        const char single[2] = {*value, '\0'};
        wchar_t wide[2];
        if (mbstowcs(wide, single, 2) != 1) {
            abort();
        }
        const wchar_t unit[2] = {wide[0], L'\0'};
        append_bounded(out, unit);
    }
}

// Directory values end without a separator so that specs can write "{TEMP}\name"; a
// drive root D:\ thereby becomes D:.
void strip_trailing_backslashes(const Output& out) {
    size_t length = out.length();
    while (length > 0 && out.text[length - 1] == L'\\') {
        out.text[--length] = L'\0';
    }
}

uint32_t fold(uint64_t value) {
    return static_cast<uint32_t>(value >> 32) ^ static_cast<uint32_t>(value);
}

uint64_t system_time_count() {
    FILETIME time{};
    GetSystemTimeAsFileTime(&time);
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Appends a memoised value: the inherited one when present, else a fresh one that is
// stored first so that this process and its children expand the keyword alike.
template <typename Make> void append_memoised(const Output& out, const char* variable, Make make) {
    if (wchar_t* inherited = get_environment_value(variable)) {
        append_bounded(out, inherited);
        free(inherited);
        return;
    }
    wchar_t fresh[scratch_capacity];
    make(fresh);
    set_environment_value(variable, fresh);
    append_bounded(out, fresh);
}

bool append_program(const Output& out) {
    size_t remaining = out.remaining();
    DWORD length = GetModuleFileNameW(nullptr, out.end(), static_cast<DWORD>(remaining));
    // A result equal to the buffer size means the path was cut short; a truncated path
    // would name some other file, so it counts as a failure.
    return length != 0 && length < remaining;
}

// Only these folders need the shell, which is loaded for them alone: with it come the window
// and drawing libraries, which a start that uses neither keyword never loads.
bool append_folder(const Output& out, int folder) {
    static decltype(&::SHGetFolderPathW) get_folder_path = nullptr;
    if (!get_folder_path && !base::find_function(base::system_library(L"shell32.dll"),
                                                 "SHGetFolderPathW", get_folder_path)) {
        return false;
    }
    wchar_t scratch[scratch_capacity];
    if (get_folder_path(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, scratch) != S_OK) {
        return false;
    }
    append_bounded(out, scratch);
    strip_trailing_backslashes(out);
    return true;
}

void append_pid(const Output& out) {
    if (wchar_t* parent = get_environment_value(format::parent_variable)) {
        for (const wchar_t* p = parent; *p; ++p) {
            if (!iswctype(*p, _DIGIT)) {
                abort();
            }
        }
        append_bounded(out, parent);
        free(parent);
        return;
    }
    char text[128];
    snprintf(text, sizeof text, "%ld", static_cast<long>(GetCurrentProcessId()));
    append_narrow_bounded(out, text);
}

void make_random_text(wchar_t* text) {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // The counter's address mixes the stack location, which differs between processes
    // started within the same counter tick.
    uint32_t state = fold(static_cast<uint64_t>(counter.QuadPart)) ^
                     fold(reinterpret_cast<uintptr_t>(&counter)) ^ GetCurrentProcessId();
    wchar_t encoded[12];
    random_text_from_state(state, encoded);
    wcscpy(text, encoded);
}

void make_time_us_text(wchar_t* text) {
    int64_t micro = static_cast<int64_t>(system_time_count() / 10);
    long within_second = static_cast<long>(micro - (micro / 1000000) * 1000000);
    swprintf(text, scratch_capacity, L"%06ld", within_second);
}

void make_time_text(wchar_t* text) {
    swprintf(text, scratch_capacity, L"%lld", static_cast<long long>(system_time_count()));
}

bool expand_keyword(const Output& out, format::Keyword keyword) {
    using format::Keyword;
    switch (keyword) {
    case Keyword::temp: {
        size_t start = out.length();
        size_t remaining = out.remaining();
        DWORD length = GetTempPathW(static_cast<DWORD>(remaining), out.end());
        // Nothing in its place: "{TEMP}\app" would become "\app" at the root of the current
        // drive, a folder any user can make.
        if (length == 0 || length >= remaining) {
            out.text[start] = L'\0';
            return false;
        }
        strip_trailing_backslashes(out);
        return true;
    }
    case Keyword::program:
        return append_program(out);
    case Keyword::program_base: {
        wchar_t* program = out.end();
        if (!expand_path_spec(program, L"{PROGRAM}", out.remaining())) {
            return false;
        }
        size_t length = wcslen(program);
        if (length > 3 && _wcsicmp(program + length - 4, L".exe") == 0) {
            program[length - 4] = L'\0';
        }
        return true;
    }
    case Keyword::program_dir: {
        wchar_t* program = out.end();
        if (!expand_path_spec(program, L"{PROGRAM}", out.remaining())) {
            return false;
        }
        if (wchar_t* separator = wcsrchr(program, L'\\')) {
            *separator = L'\0';
        }
        return true;
    }
    case Keyword::pid:
        append_pid(out);
        return true;
    case Keyword::home:
        return append_folder(out, CSIDL_PROFILE);
    case Keyword::cache_dir:
        return append_folder(out, CSIDL_LOCAL_APPDATA);
    case Keyword::random:
        append_memoised(out, format::random_variable, make_random_text);
        return true;
    case Keyword::time_us:
        append_memoised(out, format::time_us_variable, make_time_us_text);
        return true;
    case Keyword::time:
        append_memoised(out, format::start_time_variable, make_time_text);
        return true;
    }
    return false;
}

} // namespace

void random_text_from_state(uint32_t state, wchar_t (&text)[12]) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    if (state == 0) {
        state = 1; // xorshift never leaves 0
    }
    uint8_t bytes[8];
    for (uint8_t& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state);
    }
    // Base64url without padding: 64 bits make ten full sextets and one of four bits.
    uint64_t bits = 0;
    for (uint8_t byte : bytes) {
        bits = (bits << 8) | byte;
    }
    for (int i = 0; i < 10; ++i) {
        text[i] = static_cast<wchar_t>(alphabet[(bits >> (58 - 6 * i)) & 63]);
    }
    text[10] = static_cast<wchar_t>(alphabet[(bits & 15) << 2]);
    text[11] = L'\0';
}

bool expand_path_spec(wchar_t* output, const wchar_t* spec, size_t capacity) {
    const Output out{output, capacity};
    output[0] = L'\0';
    auto literal = [&](wchar_t unit) {
        if (!out.fits_one_more()) {
            return false;
        }
        size_t length = out.length();
        output[length] = unit;
        output[length + 1] = L'\0';
        return true;
    };
    auto keyword = [&](format::Keyword found) { return expand_keyword(out, found); };
    return format::scan_path_spec(spec, literal, keyword).fault == format::SpecFault::none;
}

} // namespace paths

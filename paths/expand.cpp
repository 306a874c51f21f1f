#include "paths/expand.h"

#include "paths/environment.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <shlobj.h>
#include <windows.h>

namespace paths {
namespace {

constexpr size_t keyword_capacity = 1024;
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

bool append_folder(const Output& out, int folder) {
    wchar_t scratch[scratch_capacity];
    if (SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, scratch) != S_OK) {
        return false;
    }
    append_bounded(out, scratch);
    strip_trailing_backslashes(out);
    return true;
}

void append_pid(const Output& out) {
    if (wchar_t* parent = get_environment_value("MORLIX_ONEFILE_PARENT")) {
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

bool expand_keyword(const Output& out, const wchar_t* keyword) {
    size_t start = out.length();
    if (_wcsicmp(keyword, L"TEMP") == 0) {
        size_t remaining = out.remaining();
        DWORD length = GetTempPathW(static_cast<DWORD>(remaining), out.end());
        if (length == 0 || length >= remaining) {
            out.text[start] = L'\0';
        }
        strip_trailing_backslashes(out);
    } else if (_wcsicmp(keyword, L"PROGRAM") == 0) {
        return append_program(out);
    } else if (_wcsicmp(keyword, L"PROGRAM_BASE") == 0) {
        wchar_t* program = out.end();
        if (!expand_path_spec(program, L"{PROGRAM}", out.remaining())) {
            return false;
        }
        size_t length = wcslen(program);
        if (length > 3 && _wcsicmp(program + length - 4, L".exe") == 0) {
            program[length - 4] = L'\0';
        }
    } else if (_wcsicmp(keyword, L"PROGRAM_DIR") == 0) {
        wchar_t* program = out.end();
        if (!expand_path_spec(program, L"{PROGRAM}", out.remaining())) {
            return false;
        }
        if (wchar_t* separator = wcsrchr(program, L'\\')) {
            *separator = L'\0';
        }
    } else if (_wcsicmp(keyword, L"PID") == 0) {
        append_pid(out);
    } else if (_wcsicmp(keyword, L"HOME") == 0) {
        return append_folder(out, CSIDL_PROFILE);
    } else if (_wcsicmp(keyword, L"CACHE_DIR") == 0) {
        return append_folder(out, CSIDL_LOCAL_APPDATA);
    } else if (_wcsicmp(keyword, L"RANDOM") == 0) {
        append_memoised(out, "MORLIX_ONEFILE_RANDOM", make_random_text);
    } else if (_wcsicmp(keyword, L"TIME_US") == 0) {
        append_memoised(out, "MORLIX_ONEFILE_TIME_US", make_time_us_text);
    } else if (_wcsicmp(keyword, L"TIME") == 0) {
        append_memoised(out, "MORLIX_ONEFILE_START", make_time_text);
    } else {
        return false;
    }
    return true;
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
    wchar_t keyword[keyword_capacity];
    size_t keyword_length = 0;
    bool in_keyword = false;
    bool keyword_too_long = false;
    for (const wchar_t* p = spec; *p; ++p) {
        if (*p == L'{') {
            // An unfinished keyword is dropped: {AB{TEMP} expands TEMP.
            in_keyword = true;
            keyword_length = 0;
            keyword_too_long = false;
        } else if (*p == L'}') {
            // A stray closing brace cannot be part of any path that a spec means.
            if (!in_keyword || keyword_too_long) {
                return false;
            }
            in_keyword = false;
            keyword[keyword_length] = L'\0';
            if (!expand_keyword(out, keyword)) {
                return false;
            }
        } else if (in_keyword) {
            if (keyword_length + 1 >= keyword_capacity) {
                keyword_too_long = true;
            } else {
                keyword[keyword_length++] = *p;
            }
        } else {
            if (!out.fits_one_more()) {
                return false;
            }
            size_t length = out.length();
            output[length] = *p;
            output[length + 1] = L'\0';
        }
    }
    return true;
}

} // namespace paths

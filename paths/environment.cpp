#include "paths/environment.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace paths {
namespace {

constexpr size_t name_capacity = 40;
constexpr size_t value_capacity = 32768; // the longest value the system allows, and its NUL
constexpr size_t integer_capacity = 128;

wchar_t wide_name[name_capacity];
wchar_t value_buffer[value_capacity];

// Widens one byte at a time so that a byte that is not a single character of the
// runtime's narrow encoding cannot slip through as something else.
void widen_into(const char* text, wchar_t* out, size_t capacity) {
    size_t length = 0;
    out[0] = L'\0';
    for (const char* p = text; *p; ++p) {
        const char single[2] = {*p, '\0'};
        wchar_t wide[2];
        if (mbstowcs(wide, single, 2) != 1) {
            abort();
        }
        if (length >= capacity - 1) {
            abort();
        }
        out[length++] = wide[0];
        out[length] = L'\0';
    }
}

} // namespace

const wchar_t* widen_name(const char* name) {
    widen_into(name, wide_name, name_capacity);
    return wide_name;
}

wchar_t* get_environment_value(const char* name) {
    DWORD length = GetEnvironmentVariableW(widen_name(name), value_buffer, value_capacity);
    if (length == 0 || length > value_capacity) {
        return nullptr;
    }
    return _wcsdup(value_buffer);
}

BOOL set_environment_value(const char* name, const wchar_t* value) {
    return SetEnvironmentVariableW(widen_name(name), value);
}

BOOL unset_environment_value(const char* name) {
    return SetEnvironmentVariableW(widen_name(name), nullptr);
}

BOOL set_environment_integer(const char* name, long value) {
    char text[integer_capacity];
    snprintf(text, sizeof text, "%ld", value);
    wchar_t wide_value[integer_capacity];
    widen_into(text, wide_value, integer_capacity);
    return SetEnvironmentVariableW(widen_name(name), wide_value);
}

} // namespace paths

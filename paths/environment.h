#pragma once
// The environment variables shared with the child, read and written by narrow name.
#include <windows.h>

namespace paths {

// Widens an ASCII variable name into a module buffer; ends the process on a byte that
// is not exactly one wide character or a name of 40 characters or more.
const wchar_t* widen_name(const char* name);
// Heap copy of the value, or null when absent, empty or too long.
wchar_t* get_environment_value(const char* name);
BOOL set_environment_value(const char* name, const wchar_t* value);
BOOL unset_environment_value(const char* name);
BOOL set_environment_integer(const char* name, long value);

} // namespace paths

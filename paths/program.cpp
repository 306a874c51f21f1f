#include "paths/program.h"

#include "paths/expand.h"

#include <cstdlib>
#include <cwchar>
#include <windows.h>

namespace paths {
namespace {

// The directory cache is one unit larger than the other path buffers, which leaves room
// to tell a path of 4096 units, cut short by the system, from one that ends in time.
constexpr size_t directory_capacity = path_capacity + 1;

wchar_t program_path[path_capacity];
wchar_t program_path_for_directory[directory_capacity];
wchar_t program_directory[directory_capacity];
wchar_t target_directory_buffer[path_capacity];

bool ends_within(const wchar_t* text, size_t capacity) {
    return wmemchr(text, L'\0', capacity) != nullptr;
}

} // namespace

const wchar_t* get_program_path() {
    if (program_path[0] == L'\0') {
        DWORD length = GetModuleFileNameW(nullptr, program_path, path_capacity);
        // A path cut short at the buffer's end would start some other file as argv[0].
        if (length == 0 || length >= path_capacity) {
            abort();
        }
    }
    return program_path;
}

const wchar_t* get_program_directory() {
    if (program_path_for_directory[0] == L'\0') {
        GetModuleFileNameW(nullptr, program_path_for_directory, directory_capacity);
        if (program_path_for_directory[0] != L'\0' &&
            !ends_within(program_path_for_directory, directory_capacity)) {
            abort();
        }
    }
    if (!ends_within(program_path_for_directory, directory_capacity)) {
        abort();
    }
    wcscpy(program_directory, program_path_for_directory);
    if (wchar_t* separator = wcsrchr(program_directory, L'\\')) {
        *separator = L'\0';
    }
    return program_directory;
}

wchar_t* target_directory() {
    return target_directory_buffer;
}

void make_target_directory_absolute() {
    wchar_t full[path_capacity];
    DWORD length = GetFullPathNameW(target_directory_buffer, path_capacity, full, nullptr);
    if (length == 0 || length >= path_capacity) {
        abort();
    }
    wmemcpy(target_directory_buffer, full, length + 1);
}

bool compose_target_path(wchar_t* path, const wchar_t* name) {
    size_t directory_length = wcslen(target_directory_buffer);
    size_t name_length = wcslen(name);
    if (directory_length + 1 + name_length + 1 > path_capacity) {
        return false;
    }
    wmemcpy(path, target_directory_buffer, directory_length);
    path[directory_length] = L'\\';
    wmemcpy(path + directory_length + 1, name, name_length + 1);
    return true;
}

} // namespace paths

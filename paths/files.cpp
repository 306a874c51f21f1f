/*
 * Makes, renames, deletes and inspects files through open handles, so that once a file is open its
 * name is not looked up again. A new file starts under a temporary name in the wanted folder; the
 * handle that created it is then passed on to be renamed to the final path or marked for deletion.
 * The checks read attributes, link count and final path from the handle and answer false when a
 * query fails. The only shared state is the counter behind the temporary names.
 */
#include "paths/files.h"

#include "paths/expand.h"

#include <cstddef>
#include <cwchar>

namespace paths {
namespace {

// Names of files being made, unique within this process; a name left by an earlier process
// of the same id is skipped.
LONG made_count = 0;
constexpr int name_attempts = 16;

} // namespace

bool name_beside(const wchar_t* path, wchar_t* name) {
    const wchar_t* separator = wcsrchr(path, L'\\');
    size_t folder_length = separator ? static_cast<size_t>(separator - path) + 1 : 0;
    constexpr size_t suffix_room = 40;
    // The longest name takes 9 + 8 + 1 + 8 + 4 = 30 units and its terminator, so 40 are enough.
    // Without a backslash in path the folder part is empty and the name is relative.
    if (folder_length + suffix_room > path_capacity) {
        return false;
    }
    wmemcpy(name, path, folder_length);
    swprintf(name + folder_length, suffix_room, L"~onefile-%lx-%lx.tmp",
             static_cast<unsigned long>(GetCurrentProcessId()),
             static_cast<unsigned long>(InterlockedIncrement(&made_count)));
    return true;
}

HANDLE create_file_beside(const wchar_t* path) {
    wchar_t name[path_capacity];
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        if (!name_beside(path, name)) {
            return INVALID_HANDLE_VALUE;
        }
        // CREATE_NEW refuses a name that is already taken instead of opening what is there. DELETE
        // access is what later lets this same handle rename or delete the file.
        HANDLE file = CreateFileW(name, GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Only a taken name is worth another number; any other error would recur, so it ends the
        // loop at once.
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            return file;
        }
    }
    return INVALID_HANDLE_VALUE;
}

bool move_open_file(HANDLE file, const wchar_t* path, bool replace) {
    size_t length = wcslen(path);
    if (length >= path_capacity) {
        return false;
    }
    // FILE_RENAME_INFO ends in the name; the buffer holds the longest path there is.
    union {
        FILE_RENAME_INFO info;
        unsigned char bytes[sizeof(FILE_RENAME_INFO) + path_capacity * sizeof(wchar_t)];
    } rename;
    ZeroMemory(&rename.info, sizeof rename.info);
    rename.info.ReplaceIfExists = replace;
    // Counted in bytes without the terminator: a path of 10 units gives 20.
    rename.info.FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    wmemcpy(rename.info.FileName, path, length + 1);
    return SetFileInformationByHandle(
               file, FileRenameInfo, &rename.info,
               static_cast<DWORD>(sizeof rename.info + length * sizeof(wchar_t))) != 0;
}

bool delete_open_file(HANDLE file) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

DWORD attributes_of(HANDLE file) {
    FILE_BASIC_INFO basic;
    return GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)
               ? basic.FileAttributes
               : INVALID_FILE_ATTRIBUTES;
}

bool has_one_name(HANDLE file) {
    FILE_STANDARD_INFO standard;
    return GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
           !standard.Directory && standard.NumberOfLinks == 1;
}

bool is_single_plain_file(HANDLE file) {
    // Two small queries rather than GetFileInformationByHandle (see attributes_of).
    DWORD attributes = attributes_of(file);
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
           has_one_name(file);
}

size_t final_path_of(HANDLE file, wchar_t* path) {
    DWORD length = GetFinalPathNameByHandleW(file, path, path_capacity,
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    return length < path_capacity ? length : 0;
}

bool is_reached_by(HANDLE file, const wchar_t* final_form) {
    wchar_t reached[final_capacity];
    size_t length = final_path_of(file, reached);
    // The system's own case folding, as the file system compares names.
    return length > 0 && CompareStringOrdinal(reached, static_cast<int>(length), final_form, -1,
                                              TRUE) == CSTR_EQUAL;
}

} // namespace paths

#include "splash/feedback.h"

#include "base/handles.h"
#include "paths/expand.h"
#include "paths/files.h"
#include "splash/window.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <windows.h>

namespace splash {
namespace {

wchar_t splash_feedback_path[paths::path_capacity];
bool splash_feedback_pending = false;
// The file this start made. A file system may give a new file the number of one just deleted
// (Linux under Wine does), so the file keeps a second name beside the first while the start
// runs, the anchor, which keeps its number from going to anything else: with the anchor, the
// file's identity alone tells it, however the application has written to it. Without one
// (a file system without hard links), its times and size 0 tell it too, as long as nothing
// was written to it.
BY_HANDLE_FILE_INFORMATION made_file;
wchar_t anchor_path[paths::path_capacity];
bool anchored = false;
bool made = false;
// The path the temporary folder's handle reached: with a file's own name after it, the final
// path of a file this start made there, whatever form (a short name, another case) the
// folder's path was given in.
wchar_t folder_final[paths::final_capacity];
size_t folder_final_length = 0;
// The text as last read, to tell a change.
char last_text[splash_text_bytes];
DWORD last_text_length = 0;

bool same_time(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// The file at a name, opened without following a link where the system can; null when it
// cannot be opened.
HANDLE open_at(const wchar_t* path, DWORD access) {
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Whether the open file was reached at path, a name in the temporary folder, itself: under Wine
// a link to a file opens as that file, and only the path tells.
bool is_reached_at(HANDLE file, const wchar_t* path) {
    const wchar_t* name = wcsrchr(path, L'\\');
    size_t length = name ? wcslen(name) : 0;
    if (folder_final_length == 0 || !name ||
        folder_final_length + length >= paths::final_capacity) {
        return false;
    }
    wchar_t expected[paths::final_capacity];
    wmemcpy(expected, folder_final, folder_final_length);
    wmemcpy(expected + folder_final_length, name, length + 1);
    return paths::is_reached_by(file, expected);
}

// The final path of the folder that holds path, into folder_final.
void find_folder_final(const wchar_t* path) {
    wchar_t folder[paths::path_capacity];
    const wchar_t* name = wcsrchr(path, L'\\');
    if (!name) {
        return;
    }
    wmemcpy(folder, path, name - path);
    folder[name - path] = L'\0';
    base::FileHandle handle(CreateFileW(
        folder, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    folder_final_length = handle ? paths::final_path_of(handle.get(), folder_final) : 0;
}

// Whether the file opened at path is the one this start made, reached by that path itself.
bool is_made_file_at(HANDLE file, const wchar_t* path) {
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileInformationByHandle(file, &information) &&
           information.dwVolumeSerialNumber == made_file.dwVolumeSerialNumber &&
           information.nFileIndexHigh == made_file.nFileIndexHigh &&
           information.nFileIndexLow == made_file.nFileIndexLow &&
           (anchored || (same_time(information.ftCreationTime, made_file.ftCreationTime) &&
                         same_time(information.ftLastWriteTime, made_file.ftLastWriteTime) &&
                         information.nFileSizeHigh == 0 && information.nFileSizeLow == 0)) &&
           is_reached_at(file, path);
}

// Deletes the made file's name at path, and nothing else that may stand there.
void remove_made_file(const wchar_t* path) {
    base::FileHandle file(open_at(path, DELETE | FILE_READ_ATTRIBUTES));
    if (file && is_made_file_at(file.get(), path)) {
        paths::delete_open_file(file.get());
    }
}

// Run at the end of the process: a file the application has not deleted is removed, so
// that none piles up in the temporary folder, and the anchor after it.
void remove_splash_feedback_file() {
    remove_made_file(splash_feedback_path);
    if (anchored) {
        remove_made_file(anchor_path);
    }
}

// A second name for the made file, checked to lead to it: the name at the feedback path may
// have changed since the file was put there.
void anchor_made_file() {
    if (!paths::name_beside(splash_feedback_path, anchor_path) ||
        !CreateHardLinkW(anchor_path, splash_feedback_path, nullptr)) {
        return;
    }
    anchored = true;
    base::FileHandle anchor(open_at(anchor_path, DELETE | FILE_READ_ATTRIBUTES));
    if (anchor && !is_made_file_at(anchor.get(), anchor_path)) {
        anchored = false;
        if (is_reached_at(anchor.get(), anchor_path)) {
            paths::delete_open_file(anchor.get());
        }
    }
    anchored = anchored && anchor;
}

// Reads the application's text from the made file, open for reading, and hands it to the
// window when it has changed.
void look_at_text(HANDLE file) {
    char bytes[splash_text_bytes];
    DWORD count = 0;
    if (!ReadFile(file, bytes, sizeof bytes, &count, nullptr) ||
        (count == last_text_length && memcmp(bytes, last_text, count) == 0)) {
        return;
    }
    memcpy(last_text, bytes, count);
    last_text_length = count;
    wchar_t text[splash_text_units];
    splash_text_of(bytes, count, text);
    show_splash_text(text);
}

} // namespace

void create_splash_feedback_file() {
    // The child computes the same name from the environment it inherits ({PID} is the
    // bootstrap's id through MORLIX_ONEFILE_PARENT) and deletes the file when ready.
    static constexpr auto spec =
        onefile::format::widen<wchar_t>(onefile::format::splash_feedback_spec);
    if (!paths::expand_path_spec(splash_feedback_path, spec.units, paths::path_capacity)) {
        return;
    }
    // Created empty and closed at once: the file's existence is the whole message, and the
    // text the application may write into it. The name is predictable and the folder shared
    // with everything the user runs, so the file is made new beside it and put in place of
    // whatever is there: a stale file of an earlier process with the same id, or a link,
    // which is replaced and never written through.
    find_folder_final(splash_feedback_path);
    {
        base::FileHandle file(paths::create_file_beside(splash_feedback_path));
        if (file) {
            made = paths::move_open_file(file.get(), splash_feedback_path) &&
                   GetFileInformationByHandle(file.get(), &made_file);
            if (!made) {
                paths::delete_open_file(file.get());
            }
        }
    }
    if (made) {
        anchor_made_file();
        atexit(remove_splash_feedback_file);
    }
    // Pending even when the file could not be made: the first poll then finds it gone
    // and ends the polling instead of waiting for a deletion that cannot come.
    splash_feedback_pending = true;
}

bool poll_splash_feedback() {
    if (!splash_feedback_pending) {
        return true;
    }
    // Only the file this start made counts, told by its identity: a file that another process
    // put at the name (a stale one of another user that could not be replaced, or one made
    // after the application deleted this start's) is not this start's file.
    if (made) {
        base::FileHandle file(open_at(
            splash_feedback_path, FILE_READ_ATTRIBUTES | (splash_text_shown() ? GENERIC_READ : 0)));
        if (file && is_made_file_at(file.get(), splash_feedback_path)) {
            if (splash_text_shown()) {
                look_at_text(file.get());
            }
            return false;
        }
    }
    dismiss_splash_window();
    splash_feedback_pending = false;
    return true;
}

unsigned long splash_text_of(const char* bytes, unsigned long count, wchar_t* text) {
    unsigned long line = 0;
    while (line < count && bytes[line] != '\r' && bytes[line] != '\n') {
        ++line;
    }
    // Without MB_ERR_INVALID_CHARS every invalid sequence becomes U+FFFD; a sequence cut at
    // the end of what was read is one too.
    int units = line == 0 ? 0
                          : MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(line), text,
                                                static_cast<int>(splash_text_units - 1));
    for (int i = 0; i < units; ++i) {
        if (text[i] < 0x20 || text[i] == 0x7F || (text[i] >= 0x80 && text[i] < 0xA0)) {
            text[i] = L' ';
        }
    }
    text[units] = L'\0';
    return static_cast<unsigned long>(units);
}

} // namespace splash

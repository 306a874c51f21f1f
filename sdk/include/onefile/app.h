#pragma once
// Header-only helper for applications started by a onefile bootstrap (Windows, C++17).
//
//   #include <onefile/app.h>
//   onefile::set_splash_text("Loading textures");
//   if (onefile::started_by_bootstrap()) onefile::dismiss_splash();
//
// The bootstrap shows its splash window until the application deletes an empty marker
// file in the temporary directory, named after the bootstrap's process id. The
// application inherits everything needed to find it through its environment.
#include <onefile/format.h>
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace onefile {

namespace detail {

inline std::optional<std::wstring> variable(const wchar_t* name) {
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    DWORD length = GetEnvironmentVariableW(name, value.data(), size);
    if (length == 0 || length >= size) {
        return std::nullopt;
    }
    value.resize(length);
    return value;
}

// The shared names are ASCII; the system wants them wide.
template <size_t N> std::optional<std::wstring> variable(const char (&name)[N]) {
    return variable(format::widen<wchar_t>(name).units);
}

inline bool all_digits(const std::wstring& text) {
    if (text.empty()) {
        return false;
    }
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            return false;
        }
    }
    return true;
}

} // namespace detail

// The bootstrap's process id as it published it, if this process was started by one.
inline std::optional<unsigned long> parent_process_id() {
    auto text = detail::variable(format::parent_variable);
    if (!text || !detail::all_digits(*text) || text->size() > 10) {
        return std::nullopt;
    }
    unsigned long long value = std::stoull(*text);
    if (value > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<unsigned long>(value);
}

// True when the environment says a bootstrap started this process.
inline bool started_by_bootstrap() {
    return parent_process_id().has_value() && detail::variable(format::directory_variable);
}

// The directory that holds the bootstrap executable itself (not the unpacked files).
inline std::optional<std::wstring> bootstrap_directory() {
    return detail::variable(format::directory_variable);
}

// The argv[0] the bootstrap was started with, exactly as typed (it may be relative or lack
// ".exe"); the application's own argv[0] is the bootstrap's full path.
inline std::optional<std::wstring> original_argv0() {
    return detail::variable(format::original_argv0_variable);
}

// Full path of the splash feedback file, computed as the bootstrap computes it: the same
// spec, expanded by the same walk, with the temporary directory (without its trailing
// backslashes) and the process id the bootstrap published.
inline std::optional<std::wstring> splash_feedback_path() {
    // The id goes in as the text the bootstrap published, as the bootstrap itself uses it.
    auto parent = detail::variable(format::parent_variable);
    if (!parent || !detail::all_digits(*parent)) {
        return std::nullopt;
    }
    std::wstring path;
    auto literal = [&](wchar_t unit) {
        path += unit;
        return true;
    };
    auto keyword = [&](format::Keyword keyword) {
        if (keyword == format::Keyword::pid) {
            path += *parent;
            return true;
        }
        wchar_t temp[MAX_PATH + 1];
        DWORD length = GetTempPathW(MAX_PATH + 1, temp);
        if (keyword != format::Keyword::temp || length == 0 || length > MAX_PATH) {
            return false;
        }
        path.append(temp, length);
        while (!path.empty() && path.back() == L'\\') {
            path.pop_back();
        }
        return true;
    };
    static constexpr auto spec = format::widen<wchar_t>(format::splash_feedback_spec);
    if (format::scan_path_spec(spec.units, literal, keyword).fault != format::SpecFault::none) {
        return std::nullopt;
    }
    return path;
}

// Takes the bootstrap's splash window down (within about 50 ms). Returns true when the
// file was deleted or was already gone; false when not started by a bootstrap.
inline bool dismiss_splash() {
    auto path = splash_feedback_path();
    if (!path) {
        return false;
    }
    return DeleteFileW(path->c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Shows one line of status text on the bootstrap's splash window, replacing the last one,
// when the executable was built with --splash-text-area (the bootstrap ignores it otherwise):
// the text, UTF-8, is written into the feedback file in place. The bootstrap reads the first
// 1024 bytes up to a line break, within about 50 ms. Returns false when not started by a
// bootstrap, or when the splash is already gone; the file is never made anew.
inline bool set_splash_text(std::string_view utf8) {
    auto path = splash_feedback_path();
    if (!path || utf8.size() > 0xFFFFFFFFu) {
        return false;
    }
    // Not through a link: whatever stands at the name must be the bootstrap's plain file.
    HANDLE file = CreateFileW(path->c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information;
    DWORD written = 0;
    // The text is written before the old one is cut off, so that a reader never finds the
    // file empty in between.
    bool done = GetFileInformationByHandle(file, &information) &&
                !(information.dwFileAttributes &
                  (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
                WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) &&
                written == utf8.size() && SetEndOfFile(file);
    CloseHandle(file);
    return done;
}

// The same for text in UTF-16.
inline bool set_splash_text(std::wstring_view text) {
    if (text.size() > 0x7FFFFFFF) {
        return false;
    }
    std::string utf8;
    const int size = static_cast<int>(text.size());
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    utf8.resize(static_cast<size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), bytes, nullptr, nullptr);
    return set_splash_text(std::string_view(utf8));
}

} // namespace onefile

#pragma once
// Header-only helper for applications started by a onefile bootstrap (Windows, C++17).
//
//   #include <onefile/app.h>
//   if (onefile::started_by_bootstrap()) onefile::dismiss_splash();
//
// The bootstrap shows its splash window until the application deletes an empty marker
// file in the temporary directory, named after the bootstrap's process id. The
// application inherits everything needed to find it through its environment.
#include <windows.h>

#include <optional>
#include <string>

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
    auto text = detail::variable(L"MORLIX_ONEFILE_PARENT");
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
    return parent_process_id().has_value() && detail::variable(L"MORLIX_ONEFILE_DIRECTORY");
}

// The directory that holds the bootstrap executable itself (not the unpacked files).
inline std::optional<std::wstring> bootstrap_directory() {
    return detail::variable(L"MORLIX_ONEFILE_DIRECTORY");
}

// The argv[0] the bootstrap was started with, exactly as typed (it may be relative or lack
// ".exe"); the application's own argv[0] is the bootstrap's full path.
inline std::optional<std::wstring> original_argv0() {
    return detail::variable(L"MORLIX_ORIGINAL_ARGV0");
}

// Full path of the splash feedback file, computed as the bootstrap computes it: the
// temporary directory without trailing backslashes, then onefile_<pid>_splash_feedback.tmp.
inline std::optional<std::wstring> splash_feedback_path() {
    // The id goes in as the text the bootstrap published, as the bootstrap itself uses it.
    auto parent = detail::variable(L"MORLIX_ONEFILE_PARENT");
    if (!parent || !detail::all_digits(*parent)) {
        return std::nullopt;
    }
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) {
        return std::nullopt;
    }
    std::wstring path(temp, length);
    while (!path.empty() && path.back() == L'\\') {
        path.pop_back();
    }
    return path + L"\\onefile_" + *parent + L"_splash_feedback.tmp";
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

} // namespace onefile

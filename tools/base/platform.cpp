/*
 * Gives Windows and Linux their own bodies for the same set of functions, chosen by _WIN32. Each
 * branch also defines the file-local helpers remove_name and open_new_file, on which the shared
 * create_file at the end is built; both must leave their reason in errno. create_file reports
 * failure by its return value, while a work folder that cannot be made ends in an exception.
 */
#include "tools/base/platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <random>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tools {

namespace fs = std::filesystem;

fs::path path_from_utf8(const std::string& text) {
    // The char8_t string tells std::filesystem that the bytes are UTF-8; a plain std::string would
    // be read in the native narrow encoding.
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string in_quotes(const fs::path& path) {
    std::string text(1, '"');
    text += utf8_text(path);
    text += '"';
    return text;
}

#ifdef _WIN32

std::FILE* open_file(const fs::path& path, const char* mode) {
    // The mode is widened through a path, which suits it because modes are plain ASCII.
    return ::_wfopen(path.c_str(), fs::path(mode).c_str());
}

namespace {

// DeleteFileW removes a symbolic link itself (Wine, which shows a link to a file as the
// file, removes the file it points to).
int remove_name(const fs::path& path) {
    return ::_wunlink(path.c_str());
}

// _O_EXCL creates with CREATE_NEW.
int open_new_file(const fs::path& path) {
    // Binary mode keeps the runtime from turning each "\n" written into "\r\n".
    return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

} // namespace

bool is_symbolic_link(const fs::path& path) {
    // A missing or unreadable path counts as no link. Every reparse point counts as one, junctions
    // included.
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool stderr_is_terminal() {
    return ::_isatty(::_fileno(stderr)) != 0;
}

int terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) {
        // Both edges are inclusive: 0 to 119 makes 120 columns.
        return info.srWindow.Right - info.srWindow.Left + 1;
    }
    return 80;
}

std::string environment_variable(const char* name) {
    const wchar_t* value = ::_wgetenv(fs::path(name).c_str());
    return value == nullptr ? std::string() : utf8_text(value);
}

fs::path program_folder() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        // A name that does not fit is cut and the buffer's size returned, so only a smaller length
        // proves that the name is whole. Otherwise the buffer doubles, from 260 to 520 and on.
        if (length < name.size()) {
            name.resize(length);
            return fs::path(name).parent_path();
        }
        name.resize(name.size() * 2);
    }
}

fs::path make_temporary_folder(const std::string& prefix) {
    const fs::path parent = fs::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random(seed());
    constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring name = fs::path(prefix).native();
        for (int i = 0; i < 8; ++i) {
            name += letters[random() % (sizeof letters - 1)];
        }
        std::error_code error;
        // A name already taken by a folder returns false without an error, and another is tried. A
        // real error ends the loop, since new letters would not cure it.
        if (fs::create_directory(parent / name, error)) {
            return parent / name;
        }
        if (error) {
            break;
        }
    }
    throw std::runtime_error("cannot create a work folder in " + utf8_text(parent));
}

int run_with_utf8_arguments(int argc, wchar_t** argv, int (*main_body)(int, char**)) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(utf8_text(argv[i]));
    }
    // Pointers are taken only once arguments is complete, because growing the vector can move the
    // strings and their characters.
    std::vector<char*> pointers;
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    // C programs may rely on argv[argc] being null.
    pointers.push_back(nullptr);
    return main_body(argc, pointers.data());
}

#else

std::FILE* open_file(const fs::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

namespace {

int remove_name(const fs::path& path) {
    return ::unlink(path.c_str());
}

int open_new_file(const fs::path& path) {
    // O_EXCL makes the call fail if anything has the name, a dangling link included. The umask
    // reduces the 0666, and O_CLOEXEC keeps the descriptor out of programs started later.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

} // namespace

bool is_symbolic_link(const fs::path& path) {
    std::error_code ignored;
    // symlink_status looks at the link itself, where status would follow it. An error counts as no
    // link.
    return fs::is_symlink(fs::symlink_status(path, ignored));
}

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) != 0;
}

int terminal_columns() {
    winsize size{};
    // A terminal can answer with a width of zero, which is treated as unknown.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

fs::path make_temporary_folder(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp writes the chosen letters over the X's, so pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a work folder in " +
                                 fs::temp_directory_path().string());
    }
    return pattern;
}

std::string environment_variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : value;
}

fs::path program_folder() {
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        throw std::runtime_error("cannot find the program's own file: " + error.message());
    }
    return program.parent_path();
}

#endif

int create_file(const fs::path& path, std::string& error) {
    // Must come before the removal, which would delete the link instead of refusing it.
    if (is_symbolic_link(path)) {
        error = "a symbolic link is in its place";
        return -1;
    }
    // A file that takes the name after it is removed is not opened: the creation fails.
    int descriptor = -1;
    // A name that was not there is as good as one removed. After any other failure no file is
    // opened, and errno still holds the reason for the message.
    if (remove_name(path) == 0 || errno == ENOENT) {
        descriptor = open_new_file(path);
    }
    if (descriptor < 0) {
        error = std::strerror(errno);
    }
    return descriptor;
}

} // namespace tools

#pragma once
// The toolkit's ground, below every other room: text and Windows names (names.h) and, here,
// the few places where the toolkit needs the operating system beyond the standard library,
// one function each, for Linux and Windows. Text is UTF-8 on both: the Windows programs
// convert their UTF-16 command line, and paths are made from text explicitly, since a
// Windows std::filesystem::path built from a narrow string assumes the C locale, not UTF-8
// (path::string() gives UTF-8 on both, so messages need nothing).
#include <cstdio>
#include <filesystem>
#include <string>

namespace tools {

std::filesystem::path path_from_utf8(const std::string& text);
std::string utf8_text(const std::filesystem::path& path);
// The name as messages show it: in quotation marks, so that an empty name and spaces at
// either end are seen.
std::string in_quotes(const std::filesystem::path& path);

// std::fopen for any path; nullptr and errno set on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// A new file to write: a file that has the name is removed first and the file created anew,
// never opened, since writing into it could go through a hard link to a file elsewhere; a
// symbolic link (a reparse point on Windows) that has the name is refused. A descriptor for
// ::write, or -1 with the reason in error.
int create_file(const std::filesystem::path& path, std::string& error);

bool is_symbolic_link(const std::filesystem::path& path);

bool stderr_is_terminal();
// Columns of the terminal on standard error; 80 when unknown.
int terminal_columns();

// Creates a new, empty folder named prefix followed by random characters in the
// temporary folder.
std::filesystem::path make_temporary_folder(const std::string& prefix);

// The value of an environment variable, empty when unset.
std::string environment_variable(const char* name);

// The body of a toolkit program, defined by each program; tool_main.cpp calls it with the
// arguments in UTF-8.
int run_tool(int argc, char** argv);

// The folder of the running program's file (on Linux with links resolved).
std::filesystem::path program_folder();

#ifdef _WIN32
// Runs main_body with the program's arguments in UTF-8.
int run_with_utf8_arguments(int argc, wchar_t** argv, int (*main_body)(int, char**));
#endif

} // namespace tools

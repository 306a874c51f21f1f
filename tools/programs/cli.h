#pragma once
// The toolkit's top: the two programs, onefile-pack and onefile-build. This room alone reads
// options, prints and chooses exit codes; the rooms below it throw and return. Here, the
// command-line plumbing that both programs share.
#include "tools/base/platform.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <functional>
#include <vector>

namespace tools {

// The exit codes of both programs, the same for every subcommand and platform.
inline constexpr int exit_success = 0;
// The work failed: the application folder's files, a damaged payload or executable, a
// write; nothing half-written is left at the output's name.
inline constexpr int exit_failure = 1;
// The command line is wrong: an option or its value, or a file or folder it names, is
// missing, of the wrong kind or unusable. Found before any work, so nothing was written.
inline constexpr int exit_usage = 2;
// The text that ends every --help.
extern const char exit_codes_help[];

// Parses the command line, runs check and then action. Any failure becomes one line on
// standard error, "<program>: error: <what>": exit_usage for the command line and for
// whatever check throws, exit_failure for what action throws. --help prints the help and
// exits with 0.
int run_command_line(CLI::App& app, int argc, char** argv, const std::function<void()>& check,
                     const std::function<void()>& action);

// --version: prints "<program> <version>", and " (commit <name>)" when the build knew it,
// and exits with 0.
void add_version_flag(CLI::App& app);

// Options that name files. Their text is UTF-8 on every host; a Windows
// std::filesystem::path would read a narrow string in the C locale instead.
// Target is a std::filesystem::path or an optional one.
template <typename Target>
CLI::Option* add_path_option(CLI::App* app, const std::string& name, Target& target,
                             const std::string& description) {
    return app->add_option_function<std::string>(
        name, [&target](const std::string& text) { target = path_from_utf8(text); }, description);
}
CLI::Option* add_path_option(CLI::App* app, const std::string& name,
                             std::vector<std::filesystem::path>& paths,
                             const std::string& description);
// The named file or folder must exist and be of that kind; the text is read as UTF-8. The
// messages are the same for every option of both programs: '--app-dir: no such folder "x"'.
extern const CLI::Validator existing_file;
extern const CLI::Validator existing_folder;

// --exclude PATTERN, repeatable, for the files of the application folder not to pack.
CLI::Option* add_exclude_option(CLI::App* app, std::vector<std::string>& patterns);

// What --icon takes.
extern const char icon_option_help[];

// Worker threads to use by default: every core.
unsigned all_cores();

} // namespace tools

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

// Parses the command line and runs action. Any failure becomes one line on standard
// error, "<program>: error: <what>", and exit code 1 (2 for a wrong command line); --help
// prints the help and exits with 0.
int run_command_line(CLI::App& app, int argc, char** argv, const std::function<void()>& action);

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
// CLI::ExistingFile and CLI::ExistingDirectory, reading their text as UTF-8.
extern const CLI::Validator existing_file;
extern const CLI::Validator existing_folder;

// Worker threads to use by default: every core.
unsigned all_cores();

} // namespace tools

#include "tools/programs/cli.h"

#include "tools/base/version.h"
#include "tools/programs/build_commit.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace tools {

int run_command_line(CLI::App& app, int argc, char** argv, const std::function<void()>& action) {
    const std::string program = app.get_name();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            return app.exit(error);
        }
        std::fprintf(stderr, "%s: error: %s (see %s --help)\n", program.c_str(), error.what(),
                     program.c_str());
        return 2;
    }
    try {
        action();
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: error: %s\n", program.c_str(), error.what());
        return 1;
    }
    return 0;
}

void add_version_flag(CLI::App& app) {
    std::string text = app.get_name() + " " + std::string(toolkit_version());
    if (!build_commit().empty()) {
        text += " (commit " + std::string(build_commit()) + ")";
    }
    app.set_version_flag("--version", text, "Print the version and exit");
}

CLI::Option* add_path_option(CLI::App* app, const std::string& name,
                             std::vector<std::filesystem::path>& paths,
                             const std::string& description) {
    return app->add_option_function<std::vector<std::string>>(
        name,
        [&paths](const std::vector<std::string>& texts) {
            paths.clear();
            for (const std::string& text : texts) {
                paths.push_back(path_from_utf8(text));
            }
        },
        description);
}

namespace {

CLI::Validator existence_check(bool folder) {
    const std::string kind = folder ? "Directory" : "File";
    return CLI::Validator(
        [folder, kind](std::string& text) -> std::string {
            std::error_code error;
            std::filesystem::file_status status =
                std::filesystem::status(path_from_utf8(text), error);
            if (!std::filesystem::exists(status)) {
                return kind + " does not exist: " + text;
            }
            if (std::filesystem::is_directory(status) != folder) {
                return kind + (folder ? " is actually a file: " : " is actually a directory: ") +
                       text;
            }
            return "";
        },
        folder ? "DIR" : "FILE");
}

} // namespace

const CLI::Validator existing_file = existence_check(false);
const CLI::Validator existing_folder = existence_check(true);

unsigned all_cores() {
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

} // namespace tools

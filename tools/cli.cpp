/*
 * Runs a program in two stages, parsing and then the action, each with its own handler because
 * their failures give different exit codes.
 */
#include "cli.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace tools {

int run_command_line(CLI::App& app, int argc, char** argv, const std::function<void()>& action) {
    const std::string program = app.get_name();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help by an exception too, with exit code 0; app.exit then prints the
        // help.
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
        // Output already written should come before the error line.
        std::fflush(stdout);
        std::fprintf(stderr, "%s: error: %s\n", program.c_str(), error.what());
        return 1;
    }
    return 0;
}

unsigned all_cores() {
    unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown.
    return cores == 0 ? 1 : cores;
}

} // namespace tools

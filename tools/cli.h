#pragma once
// Command-line plumbing shared by the toolkit's programs.
#include <CLI/CLI.hpp>
#include <functional>

namespace tools {

// Parses the command line and runs action. Any failure becomes one line on standard
// error, "<program>: error: <what>", and exit code 1 (2 for a wrong command line); --help
// prints the help and exits with 0.
int run_command_line(CLI::App& app, int argc, char** argv, const std::function<void()>& action);

// Worker threads to use by default: every core.
unsigned all_cores();

} // namespace tools

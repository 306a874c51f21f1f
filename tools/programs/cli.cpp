/*
 * Turns a command line into an exit code for both programs, and defines options they share. A
 * program registers its options on a CLI::App, bound to its own variables, then hands the app to
 * run_command_line with two callbacks. Parsing fills the variables, check tests them and action
 * does the work, in that order, each step running only when the one before it succeeded. The
 * variables are bound by reference and must outlive the parse.
 */
#include "tools/programs/cli.h"

#include "tools/base/version.h"
#include "tools/programs/build_commit.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace tools {

const char exit_codes_help[] =
    "Exit codes: 0 success; 1 the work failed (one line on standard error; nothing "
    "half-written is left); 2 the command line is wrong: an option, its value or a file it "
    "names (one line on standard error; nothing was written).";

int run_command_line(CLI::App& app, int argc, char** argv, const std::function<void()>& check,
                     const std::function<void()>& action) {
    const std::string program = app.get_name();
    // Flushing stdout first keeps output already printed ahead of the error line when both streams
    // go to the same place.
    const auto report = [&](const char* what, int code) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: error: %s\n", program.c_str(), what);
        return code;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 also throws for --help and --version, with exit code 0. app.exit prints their
        // text, so they must not reach the error line below.
        if (error.get_exit_code() == 0) {
            return app.exit(error);
        }
        std::string what = error.what();
        // CLI11 words a name in a build file that no option has for its INI files.
        constexpr std::string_view unknown_name = "INI was not able to parse ";
        // The rest of CLI11's message is the unknown name: "INI was not able to parse foo" becomes
        // --config: no option is named "foo".
        if (what.starts_with(unknown_name))
            what = "--config: no option is named \"" + what.substr(unknown_name.size()) + "\"";
        std::fprintf(stderr, "%s: error: %s (see %s --help)\n", program.c_str(), what.c_str(),
                     program.c_str());
        return exit_usage;
    }
    // A separate try block from the action's, because the same exception type must give exit_usage
    // here and exit_failure there.
    try {
        check();
    } catch (const std::exception& error) {
        return report(error.what(), exit_usage);
    }
    try {
        action();
    } catch (const std::exception& error) {
        return report(error.what(), exit_failure);
    }
    return exit_success;
}

void add_version_flag(CLI::App& app) {
    // The text is built now, not when the flag is met, so the app must already have its name.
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
            // The callback gets the texts as one list, so clearing first makes paths hold exactly
            // that list, without earlier contents.
            paths.clear();
            for (const std::string& text : texts) {
                paths.push_back(path_from_utf8(text));
            }
        },
        description);
}

namespace {

CLI::Validator existence_check(bool folder) {
    return CLI::Validator(
        [folder](std::string& text) -> std::string {
            std::error_code error;
            const auto path = path_from_utf8(text);
            // With an error_code, status does not throw. A path whose status cannot be determined
            // has no known type, so it is reported as missing.
            std::filesystem::file_status status = std::filesystem::status(path, error);
            if (!std::filesystem::exists(status)) {
                return (folder ? "no such folder " : "no such file ") + in_quotes(path);
            }
            if (std::filesystem::is_directory(status) != folder) {
                return in_quotes(path) +
                       (folder ? " is a file, not a folder" : " is a folder, not a file");
            }
            // CLI11 takes an empty string as a pass and any other text as the error message.
            return "";
        },
        folder ? "DIR" : "FILE");
}

} // namespace

const CLI::Validator existing_file = existence_check(false);
const CLI::Validator existing_folder = existence_check(true);

CLI::Option* add_exclude_option(CLI::App* app, std::vector<std::string>& patterns) {
    return app
        ->add_option("--exclude", patterns,
                     "Leave out the files and folders that match this pattern; repeat for more. "
                     "\"*\" stands for any characters but \"/\", \"?\" for one, \"**\" for any "
                     "folders; letters match either case. Without a \"/\" the pattern matches a "
                     "name at any depth (*.pdb), with one the path from the folder "
                     "(docs/drafts); a trailing \"/\" matches folders only, and a folder left "
                     "out is left out whole")
        ->type_name("PATTERN");
}

const char icon_option_help[] =
    "Icon image: a PNG file of any colour type (not interlaced) or an .ico file, square, at "
    "most 256 pixels, converted to the 8-bit RGBA PNG an executable holds; repeat for each "
    "size (default: the runtime's icon set of 16 to 256 pixels)";

unsigned all_cores() {
    // hardware_concurrency may return 0 when the count is unknown; the result here is at least 1.
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

} // namespace tools

// onefile-pack: writes payload containers from application folders and inspects payloads
// and the executables built around them.
#include "tools/archive/inspect.h"
#include "tools/archive/pack.h"
#include "tools/base/platform.h"
#include "tools/programs/cli.h"
#include "tools/programs/progress.h"

#include <iostream>
#include <zstd.h>

// Binds each option to a local variable, then lets run_command_line parse and call the two
// lambdas. They capture the locals by reference, which works because both run before this function
// returns.
int tools::run_tool(int argc, char** argv) {
    CLI::App app{"Writes and inspects the payloads that onefile-build links into one-file "
                 "Windows executables.",
                 "onefile-pack"};
    // Reads the name given to the constructor above, so --version prints onefile-pack first.
    tools::add_version_flag(app);
    // Exactly one subcommand must be given, so a single branch of the action below runs and the
    // subcommands can share variables.
    app.require_subcommand(1);
    // --quiet may follow the subcommand too.
    app.fallthrough();
    app.footer("Run onefile-pack SUBCOMMAND --help for the options of each subcommand.\n" +
               std::string(tools::exit_codes_help));
    // Read by create and verify only; list and extract behave the same with or without it.
    bool quiet = false;
    app.add_flag("-q,--quiet", quiet,
                 "Print nothing but errors: no progress bar, no summary line (list prints its "
                 "entries all the same)");

    // Holds the defaults until parsing overwrites them. Values that the help should show must be
    // in place before their options are registered.
    tools::PackOptions pack;
    pack.compression.threads = tools::all_cores();
    auto* create = app.add_subcommand("create", "Pack an application folder into a payload file.");
    // A name without dashes makes a positional argument. The validator runs during parsing, so a
    // missing folder ends with exit code 2 before the check below sees it.
    tools::add_path_option(create, "DIR", pack.app_dir, "Application folder to pack")
        ->required()
        ->check(tools::existing_folder);
    // Kept as plain text, since it means something only together with DIR. The check lambda tests
    // the two after parsing, when both are known.
    create
        ->add_option("--main", pack.main,
                     "The application's executable, relative to DIR (\"/\" or \"\\\" between "
                     "folders). It is stored first: the bootstrap starts it")
        ->required();
    tools::add_path_option(create, "-o,--output", pack.output, "Payload file to write")->required();
    // The upper bound comes from the zstd library in use, not from a constant. capture_default_str
    // shows in the help the level that pack holds at this moment.
    create
        ->add_option("-l,--level", pack.compression.level,
                     "zstd compression level; higher is smaller and slower")
        ->check(CLI::Range(1, ZSTD_maxCLevel()))
        ->capture_default_str();
    // The default depends on the machine, so the help gives it in words and capture_default_str is
    // not called. Zero is refused, as are values above 256.
    create
        ->add_option("-t,--threads", pack.compression.threads,
                     "zstd worker threads (default: one per core); the output does not "
                     "depend on it")
        ->check(CLI::Range(1u, 256u));
    create->add_flag("--follow-symlinks", pack.tree.follow_symlinks,
                     "Store the files and folders that symbolic links point to, under the "
                     "links' names (by default a symbolic link is refused)");
    tools::add_exclude_option(create, pack.tree.exclude);
    create->footer(
        "Every regular file below DIR is stored with its path relative to DIR; empty folders "
        "are not stored. The tree is refused, naming the first offending file, when a name "
        "has more than 1023 UTF-16 units, holds characters or components that Windows does "
        "not allow, equals another name without regard to case, or when a file cannot be "
        "read or is neither a regular file nor a folder. Files are stored in a fixed order "
        "(the main file, then folder by folder in byte order of the names), so the same tree "
        "gives the same bytes on every run. A progress bar is drawn on standard error when it "
        "is a terminal; a one-line summary goes to standard output.\n" +
        std::string(tools::exit_codes_help));

    // Shared by list, verify and extract, each of which binds its own FILE to it. Only the
    // subcommand that was given writes it.
    std::filesystem::path payload;
    std::filesystem::path folder;
    bool summary = false;
    auto* list = app.add_subcommand(
        "list", "Print one line per entry in archive order: <size> <checksum> <name>.");
    tools::add_path_option(list, "FILE", payload,
                           "Payload file, or an executable built by onefile-build")
        ->required();
    list->add_flag("--summary", summary,
                   "Before the entries, print what the executable was built with, one "
                   "\"name: value\" line each: the toolkit that wrote it, where it unpacks (target "
                   "spec), its product name "
                   "and versions, splash, entry index, subsystem, execution level and the other "
                   "behaviours, and last the onefile-build options that give them; no such line "
                   "starts with a digit, every entry line does");
    list->footer(tools::exit_codes_help);
    auto* verify = app.add_subcommand(
        "verify", "Check the container layout and every entry's name and checksum.");
    tools::add_path_option(verify, "FILE", payload,
                           "Payload file, or an executable built by onefile-build")
        ->required();
    verify->footer("Exit code 1 names the first bad entry or layout fault.\n" +
                   std::string(tools::exit_codes_help));
    auto* extract = app.add_subcommand(
        "extract", "Write the archived files below DIR, as a bootstrap would unpack them.");
    tools::add_path_option(extract, "FILE", payload,
                           "Payload file, or an executable built by onefile-build")
        ->required();
    // Has no existing_folder check, unlike DIR of create, because a missing folder is allowed
    // here.
    tools::add_path_option(extract, "DIR", folder, "Folder to write into; created when missing")
        ->required();
    extract->footer("Each file is written beside its name and renamed into place only when its "
                    "checksum matches; exit code 1 names the files that did not match, and "
                    "leaves whatever was at their names as it was.\n" +
                    std::string(tools::exit_codes_help));
    // Must come after the three FILE options are added: get_option throws for a name that the
    // subcommand does not have.
    for (CLI::App* inspection : {list, verify, extract})
        inspection->get_option("FILE")->check(tools::existing_file);

    // Covers what a validator on one option cannot see, the relation between several values. Only
    // create has such rules. The first problem found is thrown, and run_command_line turns it into
    // exit code 2; the same throw from the action would give 1.
    const auto check = [&] {
        if (create->parsed()) {
            if (auto problem = tools::main_option_problem(pack.app_dir, pack.main))
                throw std::runtime_error(*problem);
            if (auto problem = tools::output_problem(pack.output, pack.app_dir, {}))
                throw std::runtime_error(*problem);
        }
    };

    return tools::run_command_line(app, argc, argv, check, [&] {
        if (create->parsed()) {
            // The bar is erased by the time this returns, so the summary line below starts on a
            // clean terminal line.
            const tools::PackSummary packed = tools::pack_with_progress(pack, !quiet);
            if (!quiet)
                std::cout << tools::describe(packed) << '\n';
        } else if (list->parsed()) {
            // The image is summarized in full before any line is printed, so a failure there
            // leaves standard output empty. The entries follow in either case.
            if (summary) {
                tools::print_summary(tools::summarize_image(payload), std::cout);
            }
            tools::list_archive(payload, std::cout);
        } else if (verify->parsed()) {
            // This local hides the --summary flag of the same name inside this branch. With
            // --quiet the verification still runs and can still fail; only the OK line is dropped.
            tools::VerifySummary summary = tools::verify_archive(payload);
            if (!quiet)
                std::cout << "OK: " << summary.entries << " entries, " << summary.bytes
                          << " bytes of content, container of " << summary.container_length
                          << " bytes\n";
        } else if (extract->parsed()) {
            tools::extract_archive(payload, folder);
        }
    });
}

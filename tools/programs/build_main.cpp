// onefile-build: writes a one-file bootstrap executable around a payload from the
// runtime's template image, packing an application folder first when asked to.
#include "tools/archive/pack.h"
#include "tools/base/names.h"
#include "tools/base/platform.h"
#include "tools/compose/executable.h"
#include "tools/compose/target_folder.h"
#include "tools/image/version_resource.h"
#include "tools/programs/cli.h"
#include "tools/programs/progress.h"

#include <onefile/descriptor.h>

#include <cstdint>
#include <iostream>
#include <limits>
#include <zstd.h>

namespace {

namespace fs = std::filesystem;

// Removes the work folder when the build is done, unless it is to be kept.
class WorkFolder {
  public:
    explicit WorkFolder(bool keep)
        : path(tools::make_temporary_folder("onefile-build-")), keep(keep) {}
    // Runs as well when the build is left by an exception, so a failed build also clears its
    // folder. The overload with an error code keeps remove_all from throwing out of the
    // destructor; what cannot be removed stays behind.
    ~WorkFolder() {
        if (keep) {
            std::cerr << "onefile-build: work folder kept: " << tools::in_quotes(path) << '\n';
        } else {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    fs::path path;

  private:
    bool keep;
};

// The runtime beside an installed onefile-build: ../share/onefile from its own folder, found
// from where the program is, so that an install folder can be moved.
fs::path default_runtime_dir() {
    // The variable goes before the installed folder; an empty value counts as not set.
    if (std::string dir = tools::environment_variable("ONEFILE_RUNTIME_DIR"); !dir.empty()) {
        return tools::path_from_utf8(dir);
    }
    // Resolves the ".." in the text alone, without looking at the disk:
    // /opt/kit/bin/../share/onefile becomes /opt/kit/share/onefile.
    return (tools::program_folder() / ".." / "share" / "onefile").lexically_normal();
}

#ifdef _WIN32
// What a user of the Windows tools has: a release archive's folders side by side.
#define RUNTIME_ADVICE                                                                             \
    "keep the share\\onefile folder of the release beside the bin folder of onefile-build.exe, "   \
    "or give --runtime DIR or set ONEFILE_RUNTIME_DIR"
#else
// A macro and not a constant, because the check in run_tool joins it to another string literal at
// compile time.
#define RUNTIME_ADVICE                                                                             \
    "install the toolkit whole (a release archive or cmake --install), so that share/onefile "     \
    "lies beside the bin folder of onefile-build, or give --runtime DIR or set "                   \
    "ONEFILE_RUNTIME_DIR"
#endif

} // namespace

// Declares the options, then passes run_command_line the parser and two steps: check, which
// completes and tests the settings, and the build itself. Options and callbacks refer to this
// function's local variables, so these have to live until run_command_line returns. Rules for one
// option sit on the option; those that span several are in the parse-complete callback or in
// check.
int tools::run_tool(int argc, char** argv) {
    CLI::App app{"Writes a one-file Windows executable: the bootstrap runtime around a payload "
                 "that holds a whole application. Started, the executable unpacks the "
                 "application below its target folder and runs its main file.",
                 "onefile-build"};
    tools::add_version_flag(app);
    app.footer(
        "Examples:\n"
        "  onefile-build --app-dir dist/ --main app.exe --output app-onefile.exe\n"
        "  onefile-pack create --main app.exe --output app.payload dist/\n"
        "  onefile-build --payload app.payload --output app-onefile.exe --no-splash\n"
        "  onefile-build --app-dir dist/ --main tool.exe --output tool.exe --console "
        "--kill-child-on-exit\n"
        "  onefile-build --config onefile.toml\n"
        "The build is reproducible: the same inputs give the same bytes. Check a result with "
        "onefile-pack list|verify EXE. Every input is checked before anything is packed.\n" +
        std::string(tools::exit_codes_help));
    app.set_config("--config", "",
                   "Read options from this TOML file, one \"name = value\" line each (e.g. "
                   "app-dir = \"dist\", console = true, exclude = [\"*.pdb\"]); options on the "
                   "command line come first, and relative paths are taken from the current "
                   "folder")
        ->type_name("FILE")
        ->check(tools::existing_file);
    // A misspelt name in the file is a mistake, as it is on the command line.
    app.allow_config_extras(CLI::config_extras_mode::error);
    bool quiet = false;
    app.add_flag("-q,--quiet", quiet,
                 "Print nothing but errors and warnings: no progress bar, no summary lines");

    tools::ExecutableOptions build;
    tools::PackOptions pack;
    // Set before parsing, so it stands unless --threads overwrites it.
    pack.compression.threads = tools::all_cores();
    std::string target_spec = tools::auto_spec;
    bool keep_work = false;

    auto* input = app.add_option_group("Payload", "Give exactly one of --payload and --app-dir");
    tools::add_path_option(
        input, "--payload", build.payload,
        "Payload file written by onefile-pack create, placed byte for byte as given")
        ->check(tools::existing_file);
    // Kept in a variable because the packing options below declare that they need it.
    auto* app_dir =
        tools::add_path_option(input, "--app-dir", pack.app_dir,
                               "Application folder to pack, as onefile-pack create does")
            ->check(tools::existing_folder);
    // Exactly one option of the group: giving both --payload and --app-dir is refused, and so is
    // giving neither.
    input->require_option(1);
    auto* packing = app.add_option_group("Packing", "With --app-dir");
    packing
        ->add_option("--main", pack.main,
                     "The application's executable, relative to --app-dir; started by the "
                     "bootstrap")
        ->needs(app_dir);
    packing->add_option("-l,--level", pack.compression.level, "zstd compression level")
        ->check(CLI::Range(1, ZSTD_maxCLevel()))
        ->capture_default_str()
        ->needs(app_dir);
    // The default depends on the machine, so the help states it in words instead of capturing the
    // number as --level does.
    packing
        ->add_option("-t,--threads", pack.compression.threads,
                     "zstd worker threads (default: one per core)")
        ->check(CLI::Range(1u, 256u))
        ->needs(app_dir);
    packing
        ->add_flag("--follow-symlinks", pack.tree.follow_symlinks,
                   "Store what symbolic links point to instead of refusing them")
        ->needs(app_dir);
    tools::add_exclude_option(packing, pack.tree.exclude)->needs(app_dir);
    // Completes the pair: --main needs --app-dir and --app-dir needs --main. It has to come after
    // --main is added, since get_option throws for a name it does not know.
    app_dir->needs(packing->get_option("--main"));

    // Joins the names with commas for the help text: two names A and B give "A, B". Taking them
    // from the format's own table keeps the help in step with it.
    std::string keywords;
    for (const char* keyword : onefile::format::keyword_names) {
        keywords += (keywords.empty() ? "" : ", ") + std::string(keyword);
    }
    auto* image = app.add_option_group("Executable");
    tools::add_path_option(image, "-o,--output", build.output, "Executable to write")->required();

    image
        ->add_option("--target-spec", target_spec,
                     "Folder the application is unpacked into: \"auto\" (any case) gives each "
                     "application and release its own folder, "
                     "{CACHE_DIR}\\<product name or output name>\\<payload digest>; or an "
                     "absolute folder, beginning with {CACHE_DIR}, {HOME}, {TEMP}, "
                     "{PROGRAM_DIR}, a drive or a share, whose {KEYWORD} tokens (" +
                         keywords + ") are expanded when the executable starts")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& spec) {
                // An empty string means accepted. "auto" passes without a further test here,
                // because the folder it stands for is worked out, and tested, only when the
                // payload exists.
                return tools::is_auto_spec(spec) ? ""
                                                 : tools::target_spec_problem(spec).value_or("");
            },
            "SPEC"));
    // The range starts at 1, which leaves 0 to mean that the option was not given; the callback
    // after parsing relies on that.
    image
        ->add_option("--keep-releases", build.keep_releases,
                     "With --target-spec auto: once the application has started, remove the "
                     "folders of the product's older releases, keeping the N most recently "
                     "started (the running one among them); N is 1 or more")
        ->check(CLI::Range(1u, std::numeric_limits<std::uint32_t>::max()).description(""))
        ->type_name("N");
    auto* splash = tools::add_path_option(
                       image, "--splash", build.resources.splash,
                       "PNG image shown while the application is unpacked and starting, at most " +
                           std::to_string(tools::max_splash_width) + " x " +
                           std::to_string(tools::max_splash_height) +
                           " pixels (default: the runtime's image, 780 x 300; none with "
                           "--console)")
                       ->check(tools::existing_file);
    // The exclusion works both ways, so the order of the two options on the command line does not
    // matter.
    auto* no_splash =
        image->add_flag("--no-splash", build.resources.no_splash, "Show no splash window")
            ->excludes(splash);
    tools::add_splash_drawing_options(image, build.splash_drawing, no_splash);
    tools::add_path_option(image, "--icon", build.resources.icons, tools::icon_option_help)
        ->check(tools::existing_file);
    image->add_option("--assembly-name", build.resources.assembly_name,
                      "Assembly name in the application manifest (default: the product name, "
                      "else the output's name, with letters, digits, \".\", \"-\" and \"_\" "
                      "kept and \"_\" for any other character)");
    // A reference into build, so the text options below write straight to the settings that are
    // built from.
    auto& version = build.resources.version;
    // Only accepts or refuses the text; the parsed numbers are dropped, and check parses the text
    // again to store them.
    const auto version_check = CLI::Validator(
        [](std::string& text) {
            return tools::parse_file_version(text) ? "" : "not a version A.B.C.D (0 to 65535 each)";
        },
        "A.B.C.D");
    // Held as text until check; an empty one means not given and leaves the version unset.
    std::string file_version, product_version;
    auto* details = app.add_option_group(
        "Version resource", "Shown in Explorer's Details tab; none given: no version resource");
    details->add_option("--file-version", file_version, "File version")->check(version_check);
    details->add_option("--product-version", product_version, "Product version")
        ->check(version_check);
    details->add_option("--product-name", version.product_name,
                        "Product name (also names the folder of --target-spec auto)");
    details->add_option("--company-name", version.company_name, "Company name");
    details->add_option("--file-description", version.file_description, "File description");
    details->add_option("--legal-copyright", version.legal_copyright, "Copyright notice");
    details->add_option("--original-filename", version.original_filename,
                        "The file's original name");

    // Plain flags at first; check folds them into the bits of build.options.
    bool error_dialog = false, kill_child = false, sealed = false;
    auto* behaviour = app.add_option_group(
        "Behaviour", "How the executable runs; none given: a GUI program as before");
    behaviour->add_flag("--console", build.console,
                        "Make a console program (subsystem 3): from a terminal it shares the "
                        "terminal with the application and the shell waits for it; from "
                        "Explorer Windows gives it a console window. No splash window unless "
                        "--splash is given");
    behaviour->add_flag("--error-dialog", error_dialog,
                        "When a start fails and the message has no usable standard output or "
                        "error to go to, show it in a message box as well");
    behaviour->add_flag("--kill-child-on-exit", kill_child,
                        "Run the application in a job object that ends it, and every process it "
                        "starts, when the bootstrap ends for any reason (processes started with "
                        "CREATE_BREAKAWAY_FROM_JOB may leave the job)");
    auto* sealed_flag = behaviour->add_flag(
        "--sealed", sealed,
        "Seal every start: check each file of the release by its SHA-256 from the entry index, "
        "and hold the files and their folders, so that no other program can change, rename or "
        "delete them, until the application ends (it cannot change them either); implied by "
        "--execution-level requireAdministrator and highestAvailable");
    // IsMember compares exactly, so a level has to be spelled with its capitals.
    std::vector<std::string> levels(std::begin(tools::execution_levels),
                                    std::end(tools::execution_levels));
    behaviour
        ->add_option("--execution-level", build.resources.execution_level,
                     "requestedExecutionLevel in the application manifest (default: asInvoker): "
                     "requireAdministrator asks for elevation at every start")
        ->check(CLI::IsMember(levels));

    tools::add_path_option(image, "--runtime", build.runtime_dir,
                           "Bootstrap runtime folder: onefile-bootstrap.exe, resources/ "
                           "(default: $ONEFILE_RUNTIME_DIR, else ../share/onefile from the "
                           "folder of onefile-build)");
    bool no_index = false;
    // The exclusion covers only a --sealed that is given outright. Sealing implied by the
    // execution level is tested in the callback below.
    image
        ->add_flag("--no-index", no_index,
                   "Leave out the entry index: every start then decompresses the whole payload "
                   "(the index lets a start whose files are all current skip decompression)")
        ->excludes(sealed_flag);
    image->add_flag("--keep-work", keep_work, "Keep the work folder (the packed payload)");

    // Only the folders that auto makes are known to be releases of one product.
    app.parse_complete_callback([&] {
        if (build.keep_releases != 0 && !tools::is_auto_spec(target_spec) &&
            !tools::is_release_spec(target_spec)) {
            throw CLI::ValidationError("--keep-releases",
                                       "only with --target-spec auto, or a spec of the form it "
                                       "gives, {CACHE_DIR}\\NAME\\<12 hex digits>");
        }
        // A command-line tool wants no window over its terminal unless one is asked for.
        if (build.console && !build.resources.splash) {
            for (const char* drawing :
                 {"--splash-progress", "--splash-progress-area", "--splash-text-area",
                  "--splash-progress-color", "--splash-text-color"}) {
                // Settings for drawing a splash would have no effect here, so they are refused and
                // not silently dropped.
                if (app.count(drawing) != 0)
                    throw CLI::ValidationError(drawing, "--console shows no splash unless "
                                                        "--splash names one");
            }
            // From here on, --console without --splash is the same as --no-splash.
            build.resources.no_splash = true;
        }
        // An elevated executable is always sealed (see build_executable), and sealing needs
        // the index: said here, before anything is packed.
        const std::string& level = build.resources.execution_level;
        if (no_index && (level == "requireAdministrator" || level == "highestAvailable")) {
            throw CLI::ValidationError("--no-index", "an executable built --execution-level " +
                                                         level +
                                                         " is sealed, which needs the entry index");
        }
    });

    // Filled by check and moved out by the build step, so check has to run first and the build can
    // run only once.
    tools::ImageContents prepared;
    const auto check = [&] {
        // The option's validator has already accepted this text with the same parser, so the
        // result holds a value.
        if (!file_version.empty()) {
            version.file_version = tools::parse_file_version(file_version);
        }
        if (!product_version.empty()) {
            version.product_version = tools::parse_file_version(product_version);
        }
        build.entry_index = !no_index;
        // Each flag adds its own bit or 0: --error-dialog with --sealed gives those two bits and
        // leaves the third clear.
        build.options = (error_dialog ? onefile::format::option_error_dialog : 0) |
                        (kill_child ? onefile::format::option_kill_child_on_exit : 0) |
                        (sealed ? onefile::format::option_sealed : 0);
        // Only without --runtime are the environment variable and then the installed folder looked
        // at. This comes first because the resources folder and the template's path below are
        // built from runtime_dir.
        if (build.runtime_dir.empty()) {
            build.runtime_dir = default_runtime_dir();
        }
        if (auto problem = tools::runtime_problem(build.runtime_dir)) {
            throw std::runtime_error(*problem + "; " RUNTIME_ADVICE);
        }
        build.resources.defaults_dir = build.runtime_dir / "resources";
        // Pairs each input with the option behind it, for output_problem to hold against the
        // output. With --app-dir and one --icon the list has two entries, --icon and --runtime;
        // the application folder is passed separately. The template is listed even when the
        // runtime folder is the default one.
        std::vector<tools::NamedInput> inputs;
        if (!build.payload.empty())
            inputs.push_back({"--payload", build.payload});
        if (build.resources.splash)
            inputs.push_back({"--splash", *build.resources.splash});
        for (const fs::path& icon : build.resources.icons)
            inputs.push_back({"--icon", icon});
        inputs.push_back({"--runtime", build.runtime_dir / tools::bootstrap_template_name});
        if (auto problem = tools::output_problem(build.output, pack.app_dir, inputs)) {
            throw std::runtime_error(*problem);
        }
        // With --payload there is no folder to look into. With --app-dir the parser has already
        // made sure that --main was given.
        if (!pack.app_dir.empty()) {
            if (auto problem = tools::main_option_problem(pack.app_dir, pack.main)) {
                throw std::runtime_error(*problem);
            }
        }
        // Has to be settled before prepare_executable, which is handed build as it stands.
        if (build.resources.assembly_name.empty()) {
            build.resources.assembly_name =
                tools::default_assembly_name(version.product_name, build.output);
        }
        // Comes last, when the settings above are complete. Two are still open: build.target_spec,
        // and with --app-dir build.payload too; the build step sets them.
        prepared = tools::prepare_executable(build);
    };

    return tools::run_command_line(app, argc, argv, check, [&] {
        // Declared first so that it outlives the whole step: a packed payload lies in this folder
        // and is read until the executable is written. It is made with --payload too, and then
        // stays empty.
        WorkFolder work(keep_work);
        if (!pack.app_dir.empty()) {
            pack.output = work.path / "payload.bin";
            const tools::PackSummary packed = tools::pack_with_progress(pack, !quiet);
            if (!quiet)
                std::cout << "packed " << tools::describe(packed) << std::endl;
            // From here a packed folder and a given payload take the same path.
            build.payload = pack.output;
        }
        // Waits until now because the folder's name contains a digest of the payload, which has to
        // be complete on disk. For a product named Demo the spec has the form {CACHE_DIR}\Demo\<12
        // hex digits>.
        if (tools::is_auto_spec(target_spec)) {
            target_spec =
                tools::auto_target_spec(version.product_name, build.output, build.payload);
            // A spec given by the user was tested during parsing. This one is made from the
            // product's or the output's name, so it gets the same test here.
            if (std::optional<std::string> problem = tools::target_spec_problem(target_spec)) {
                throw std::runtime_error(*problem);
            }
            if (!quiet)
                std::cout << "target spec " << target_spec << std::endl;
        }
        build.target_spec = *tools::utf8_to_utf16(target_spec);
        tools::build_executable(build, std::move(prepared));
        if (!quiet)
            std::cout << "wrote " << build.output.string() << " (" << fs::file_size(build.output)
                      << " bytes)\n";
    });
}

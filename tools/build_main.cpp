// onefile-build: links a one-file bootstrap executable around a payload, packing an
// application folder first when asked to.
#include "cli.h"
#include "executable.h"
#include "names.h"
#include "pack.h"

#include <cstdlib>
#include <iostream>
#include <unistd.h>
#include <zstd.h>

namespace {

namespace fs = std::filesystem;

// Removes the work folder when the build is done, unless it is to be kept.
class WorkFolder {
  public:
    // Creates the folder at once or throws, so a constructed object always has a folder to remove.
    explicit WorkFolder(bool keep) : keep(keep) {
        std::string pattern = (fs::temp_directory_path() / "onefile-build-XXXXXX").string();
        // The X's are replaced in place, which is why path is set from pattern only after the
        // call.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a work folder in " +
                                     fs::temp_directory_path().string());
        }
        path = pattern;
    }
    // Also runs when the build throws, so --keep-work leaves the files of a failed build to look
    // at. Removal errors are ignored, because a destructor that throws during unwinding would end
    // the program.
    ~WorkFolder() {
        if (keep) {
            std::cerr << "onefile-build: work folder kept: " << path.string() << '\n';
        } else {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
    // A copy would remove the same folder a second time, perhaps while the other object still uses
    // it.
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    fs::path path;

  private:
    bool keep;
};

// An environment variable that is set but empty counts as unset, and the folder fixed at compile
// time is used.
fs::path default_runtime_dir() {
    if (const char* dir = std::getenv("ONEFILE_RUNTIME_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    return ONEFILE_DEFAULT_RUNTIME_DIR;
}

} // namespace

// The options are bound to local variables, which parsing fills in and the action at the end then
// reads. Everything must therefore be declared before run_command_line, and the values are final
// only inside the action.
int main(int argc, char** argv) {
    CLI::App app{"Links a one-file Windows executable: the bootstrap runtime around a payload "
                 "that holds a whole application. Started, the executable unpacks the "
                 "application below its target folder and runs its main file.",
                 "onefile-build"};
    app.footer(
        "Examples:\n"
        "  onefile-build --app-dir dist/ --main app.exe --output app-onefile.exe\n"
        "  onefile-pack create --main app.exe --output app.payload dist/\n"
        "  onefile-build --payload app.payload --output app-onefile.exe --no-splash\n"
        "The build is reproducible: the same inputs give the same bytes. Check a result with "
        "onefile-pack list|verify EXE.\n"
        "Exit codes: 0 success, 1 failure (one line on standard error), 2 wrong command line.");

    tools::ExecutableOptions build;
    tools::PackOptions pack;
    // Set before parsing, so that it stands unless --threads overwrites it.
    pack.compression.threads = tools::all_cores();
    std::string target_spec = tools::default_target_spec;
    bool keep_work = false;

    auto* input = app.add_option_group("Payload", "Give exactly one of --payload and --app-dir");
    input
        ->add_option("--payload", build.payload,
                     "Payload file written by onefile-pack create, linked byte for byte as given")
        ->check(CLI::ExistingFile);
    auto* app_dir = input
                        ->add_option("--app-dir", pack.app_dir,
                                     "Application folder to pack, as onefile-pack create does")
                        ->check(CLI::ExistingDirectory);
    // Exactly one option of this group: giving neither is as wrong as giving both.
    input->require_option(1);
    auto* packing = app.add_option_group("Packing", "With --app-dir");
    // needs(app_dir), here and on the other packing options, makes them an error beside --payload,
    // where they would have no effect.
    packing
        ->add_option("--main", pack.main,
                     "The application's executable, relative to --app-dir; started by the "
                     "bootstrap")
        ->needs(app_dir);
    // The upper limit is asked of the zstd library in use, and the default shown in the help is
    // the one PackOptions starts with.
    packing->add_option("-l,--level", pack.compression.level, "zstd compression level")
        ->check(CLI::Range(1, ZSTD_maxCLevel()))
        ->capture_default_str()
        ->needs(app_dir);
    packing
        ->add_option("-t,--threads", pack.compression.threads,
                     "zstd worker threads (default: one per core)")
        ->check(CLI::Range(1u, 256u))
        ->needs(app_dir);
    packing
        ->add_flag("--follow-symlinks", pack.tree.follow_symlinks,
                   "Store what symbolic links point to instead of refusing them")
        ->needs(app_dir);
    // The reverse of the need declared on --main, so the two come together or not at all. It
    // stands here because --main has to exist before it can be looked up.
    app_dir->needs(packing->get_option("--main"));

    auto* image = app.add_option_group("Executable");
    image->add_option("-o,--output", build.output, "Executable to write")->required();

    // The validator's result is an error message, and an empty one means the value is accepted;
    // hence nullopt becomes "". A bad spec is thus reported as a wrong command line, with exit
    // code 2.
    image
        ->add_option("--target-spec", target_spec,
                     "Folder the application is unpacked into, as a path spec whose {KEYWORD} "
                     "tokens (TEMP, PROGRAM, PROGRAM_BASE, PROGRAM_DIR, PID, HOME, CACHE_DIR, "
                     "RANDOM, TIME_US, TIME) are expanded when the executable starts")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& spec) { return tools::target_spec_problem(spec).value_or(""); },
            "SPEC"));
    auto* splash = image
                       ->add_option("--splash", build.resources.splash,
                                    "PNG image shown while the application is unpacked and "
                                    "starting (default: the runtime's splash image)")
                       ->check(CLI::ExistingFile);
    image->add_flag("--no-splash", build.resources.no_splash, "Show no splash window")
        ->excludes(splash);
    image
        ->add_option("--icon", build.resources.icons,
                     "PNG icon image; repeat for each size (default: the runtime's icon set)")
        ->check(CLI::ExistingFile);
    image->add_option("--assembly-name", build.resources.assembly_name,
                      "Assembly name in the application manifest (default: Farrowdin.Client)");
    image->add_option(
        "--runtime", build.runtime_dir,
        "Bootstrap runtime folder: libonefile_bootstrap.a, libzstd.a, libdeflate.a, resources/ "
        "(default: $ONEFILE_RUNTIME_DIR, else " ONEFILE_DEFAULT_RUNTIME_DIR ")");
    // The flag is negative while the option it controls is positive; the action inverts it.
    bool no_index = false;
    image->add_flag("--no-index", no_index,
                    "Leave out the entry index: every start then decompresses the whole payload "
                    "(the index lets a start whose files are all current skip decompression)");
    image->add_flag("--keep-work", keep_work,
                    "Keep the work folder (assembly, resources, link log)");

    // Runs only after a successful parse. What it throws becomes the error line and exit code 1.
    return tools::run_command_line(app, argc, argv, [&] {
        build.target_spec = *tools::utf8_to_utf16(target_spec);
        build.entry_index = !no_index;
        // --runtime comes first, then the environment variable, then the built-in folder.
        if (build.runtime_dir.empty()) {
            build.runtime_dir = default_runtime_dir();
        }
        // Must follow the choice of runtime_dir, from which it is derived.
        build.resources.defaults_dir = build.runtime_dir / "resources";
        // Lives until the action ends, because the packed payload lies in it and is read while the
        // executable is built.
        WorkFolder work(keep_work);
        // A filled app_dir shows which of the two inputs was given. The folder is packed into a
        // payload first, and from there both inputs take the same path.
        if (!pack.app_dir.empty()) {
            pack.output = work.path / "payload.bin";
            // Progress is shown only on a terminal, so that a redirected log does not collect it.
            pack.show_progress = ::isatty(STDERR_FILENO) != 0;
            // std::endl flushes, so this line is visible before the build of the executable
            // begins.
            std::cout << "packed " << tools::describe(tools::pack_tree(pack)) << std::endl;
            build.payload = pack.output;
        }
        tools::build_executable(build, work.path);
        std::cout << "wrote " << build.output.string() << " (" << fs::file_size(build.output)
                  << " bytes)\n";
    });
}

/*
 * Links a Windows executable around a payload with the MinGW compiler, run as a child process on a
 * POSIX host. build_executable checks its inputs, then writes an assembly file that includes the
 * payload and its entry index, a linker script and the compiled resources into the work folder.
 * The linker's result goes to a partial file, which is compared with the payload and only then
 * renamed to the output. Failures are thrown as exceptions with a message for the user.
 * target_spec_problem stands apart: build_executable does not call it, so a caller checks the spec
 * beforehand.
 */
#include "executable.h"

#include "index.h"

#include "image.h"
#include "names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX has the program declare this itself; the child is started with it and so inherits this
// process's environment.
extern char** environ;

namespace tools {
namespace {

namespace fs = std::filesystem;

// The bootstrap's target directory buffer holds 4096 units with its terminator.
constexpr std::size_t max_spec_units = 4095;
// Sections, headers and resources need room below the 4 GiB a PE image can span.
constexpr std::uint64_t max_payload_size = 0xF0000000;

// Upper case only, since is_keyword raises just the text it compares, not these entries.
constexpr std::array<std::string_view, 10> spec_keywords = {
    "TEMP", "PROGRAM",   "PROGRAM_BASE", "PROGRAM_DIR", "PID",
    "HOME", "CACHE_DIR", "RANDOM",       "TIME_US",     "TIME"};

// Appended to ld's default script: the payload after every other section.
constexpr char payload_last_script[] = R"(SECTIONS
{
  .payload BLOCK(__section_alignment__) : { KEEP (*(.payload)) }
}
INSERT AFTER .reloc;
)";

bool is_keyword(const std::string& text) {
    for (std::string_view keyword : spec_keywords) {
        // The sizes are compared first because std::equal reads as many characters from the
        // keyword as the text has. It also keeps "TIME" from matching "TIME_US". Case does not
        // matter: "temp" matches "TEMP".
        if (text.size() == keyword.size() &&
            std::equal(text.begin(), text.end(), keyword.begin(),
                       [](char a, char b) { return std::toupper((unsigned char)a) == b; })) {
            return true;
        }
    }
    return false;
}

// A string literal for the assembler: quotes, backslashes and non-printable bytes escaped.
std::string assembler_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char byte : text) {
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            // Always three octal digits, so that a digit following in the text is not read as part
            // of the escape: byte 0xC3 becomes \303.
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            out += escaped;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out + "\"";
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows
    // in the test below.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Emits the symbols the bootstrap links against. The length is stored apart from the bytes because
// the section may end in padding, which would make its own size too large.
void write_payload_assembly(const fs::path& path, const fs::path& payload, std::uint64_t size,
                            std::u16string_view target_spec, const std::optional<fs::path>& index) {
    std::ostringstream text;
    text << "# The attached payload and the constants that tie the bootstrap to it.\n"
         // Sections start on a page boundary; a stricter alignment here would only make
         // the assembler pad the section further.
         << "\t.section .payload,\"dr\"\n"
         << "\t.globl payload_bytes\n"
         << "payload_bytes:\n"
         << "\t.incbin " << assembler_string(payload.string()) << "\n\n"
         << "\t.section .rdata,\"dr\"\n"
         << "\t.p2align 3\n"
         << "\t.globl payload_length\n"
         << "payload_length:\n"
         << "\t.quad " << size << "\n"
         << "\t.p2align 1\n"
         << "\t.globl target_directory_spec\n"
         << "target_directory_spec:";
    // The spec is written as UTF-16 units in decimal with a closing zero, 16 to a line: "ab"
    // becomes .short 97, 98, 0.
    std::u16string units(target_spec);
    units += u'\0';
    for (std::size_t i = 0; i < units.size(); ++i) {
        text << (i % 16 == 0 ? "\n\t.short " : ", ") << static_cast<unsigned>(units[i]);
    }
    // Without an index the length is 0 and the bootstrap reads the whole stream.
    text << "\n\t.p2align 3\n"
         << "\t.globl payload_index_length\n"
         << "payload_index_length:\n"
         << "\t.quad " << (index ? fs::file_size(*index) : 0) << "\n"
         << "\t.globl payload_index_bytes\n"
         << "payload_index_bytes:\n";
    if (index) {
        text << "\t.incbin " << assembler_string(index->string()) << "\n";
    } else {
        // One byte gives the label storage of its own; the length of 0 above says that it is no
        // index.
        text << "\t.byte 0\n";
    }
    write_text(path, text.str());
}

std::string read_log_tail(const fs::path& log) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t shown = 4000;
    // Linker errors come last, so the end is kept: a log of 5000 bytes is shown as "..." and its
    // last 4000.
    if (text.size() > shown) {
        text = "...\n" + text.substr(text.size() - shown);
    }
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// Runs a program with its output into log; throws with the log's end when it fails.
void run_program(const std::vector<std::string>& arguments, const fs::path& log) {
    // The pointers borrow from arguments, which must stay unchanged until the spawn. No shell is
    // involved, so spaces and quotes in a path reach the program as they are.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added: stdout must already be the log when stderr is made a
    // copy of it. Sharing one open file keeps the two from overwriting each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child;
    int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself and does not report through errno.
    if (error != 0) {
        throw std::runtime_error("cannot run " + arguments[0] + ": " + std::strerror(error));
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so that case waits again.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a child
    // ended by a signal is reported by the signal's number.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string how = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status));
        throw std::runtime_error(arguments[0] + " failed (" + how + "):\n" + read_log_tail(log));
    }
}

// Derives the index from the payload itself, so that the two cannot disagree. A payload
// that cannot be walked to its terminator is linked as given, without an index.
std::optional<fs::path> write_entry_index(const fs::path& payload, const fs::path& index_file) {
    std::optional<std::string> index;
    // An empty file is not mapped and ends up without an index, like a payload that cannot be
    // walked.
    if (fs::file_size(payload) > 0) {
        MappedFile container(payload);
        index = derive_entry_index(container.bytes());
    }
    if (!index) {
        std::fprintf(stderr, "note: %s is not a complete archive; linked without an entry index\n",
                     payload.c_str());
        return std::nullopt;
    }
    write_text(index_file, *index);
    return index_file;
}

// Looks only for presence, before any work is done, and names the first part that is missing
// instead of leaving it to a linker error.
void check_runtime(const fs::path& runtime) {
    for (const char* part : {"libonefile_bootstrap.a", "libzstd.a", "libdeflate.a", "resources"}) {
        if (!fs::exists(runtime / part)) {
            throw std::runtime_error("runtime folder " + runtime.string() + " has no " + part +
                                     " (build the target runtime with scripts/build.sh, or "
                                     "pass --runtime)");
        }
    }
}

// The linked image must hold the payload alone in its last section, byte for byte, with
// no more than the assembler's padding after it. The payload is not required to be a
// well-formed container: crafted ones are linked as given.
void check_image(const fs::path& executable, const fs::path& payload) {
    MappedFile image(executable);
    MappedFile expected(payload);
    ImageHeader header = read_image_header(image.bytes());
    const ImageSection* last = nullptr;
    for (const ImageSection& section : header.sections) {
        // Last means the highest address, whatever the order of the section table. The pointer
        // refers into header.sections, so header must outlive it; it stays null for an image
        // without sections.
        if (last == nullptr || section.virtual_address > last->virtual_address) {
            last = &section;
        }
    }
    if (last == nullptr || last->name != payload_section_name) {
        throw std::runtime_error("the linker did not place the payload section last in " +
                                 executable.string());
    }
    std::span<const std::uint8_t> stored = section_bytes(image.bytes(), *last);
    std::span<const std::uint8_t> wanted = expected.bytes();
    // The first size test guards the subtraction and the comparison that follow, which would wrap
    // or read past the end. For a payload of 10 bytes, a section of 10 to 13 passes if the extra
    // bytes are zero, and one of 14 does not.
    if (stored.size() < wanted.size() || stored.size() - wanted.size() >= 4 ||
        !std::equal(wanted.begin(), wanted.end(), stored.begin()) ||
        !std::all_of(stored.begin() + wanted.size(), stored.end(),
                     [](std::uint8_t byte) { return byte == 0; })) {
        throw std::runtime_error("the payload section of " + executable.string() +
                                 " differs from " + payload.string());
    }
}

} // namespace

std::optional<std::string> target_spec_problem(const std::string& spec) {
    std::optional<std::u16string> units = utf8_to_utf16(spec);
    if (!units) {
        return "the target spec is not valid UTF-8";
    }
    if (units->empty()) {
        return "the target spec is empty";
    }
    // Counted in UTF-16 units, not bytes or characters, as the buffer is: a character outside the
    // basic plane takes two. 4095 units pass and 4096 do not.
    if (units->size() > max_spec_units) {
        return "the target spec has " + std::to_string(units->size()) +
               " UTF-16 units, more than " + std::to_string(max_spec_units);
    }
    if (units->find(u'\0') != std::u16string::npos) {
        return "the target spec holds a NUL character";
    }
    // The bootstrap's scanner: "{" starts a keyword afresh, "}" ends one.
    std::optional<std::string> keyword;
    // Going byte by byte is enough, as no byte of a multi-byte UTF-8 character equals a brace. The
    // optional tells "outside a keyword" from "an empty one so far": "{}" is refused as unknown,
    // and in "{A{TEMP}" the second brace drops the "A", so TEMP is what gets checked.
    for (char c : spec) {
        if (c == '{') {
            keyword = "";
        } else if (c == '}' && keyword) {
            if (!is_keyword(*keyword)) {
                return "the target spec names the unknown keyword {" + *keyword + "}";
            }
            keyword.reset();
        } else if (keyword) {
            *keyword += c;
        }
    }
    return std::nullopt;
}

// work_dir must exist and belong to this build alone, since the intermediate files have fixed
// names in it. The cheap checks come first, so a bad path or size is reported before anything is
// written.
void build_executable(const ExecutableOptions& options, const fs::path& work_dir) {
    check_runtime(options.runtime_dir);
    // A bare "app.exe" has an empty parent path; made absolute, it yields the current folder.
    fs::path output_folder = fs::absolute(options.output).parent_path();
    if (!fs::is_directory(output_folder)) {
        throw std::runtime_error("cannot write " + options.output.string() + ": no folder " +
                                 output_folder.string());
    }
    fs::path payload = fs::absolute(options.payload);
    std::error_code error;
    // The error_code form does not throw, so the message can name the payload along with the
    // system's reason.
    std::uint64_t size = fs::file_size(payload, error);
    if (error) {
        throw std::runtime_error("cannot read payload " + payload.string() + ": " +
                                 error.message());
    }
    if (size == 0) {
        throw std::runtime_error("payload " + payload.string() + " is empty");
    }
    // The limit is 4026531840 bytes, which leaves 256 MiB of the 4 GiB for everything else in the
    // image.
    if (size > max_payload_size) {
        throw std::runtime_error("payload " + payload.string() + " has " + std::to_string(size) +
                                 " bytes; a Windows executable image cannot hold more than " +
                                 std::to_string(max_payload_size));
    }

    std::optional<fs::path> index;
    if (options.entry_index) {
        index = write_entry_index(payload, work_dir / "index.bin");
    }
    fs::path assembly = work_dir / "payload.s";
    write_payload_assembly(assembly, payload, size, options.target_spec, index);
    fs::path script = work_dir / "payload-last.ld";
    write_text(script, payload_last_script);
    fs::path resources = compile_resources(options.resources, work_dir);

    // Beside the output, so that the rename stays within one file system: "app.exe" is linked as
    // "app.exe.partial".
    fs::path partial = options.output;
    partial += ".partial";
    const std::string runtime = options.runtime_dir.string();
    // Order matters: ld searches static libraries from left to right, so the bootstrap comes
    // before the libraries it draws on. The stack and heap values go through -Xlinker because -Wl
    // would split them at their comma. Without a timestamp, the link time does not make two builds
    // of the same input differ.
    std::vector<std::string> arguments = {
        mingw_compiler, "-municode", "-mwindows", "-static", "-s", "-o", partial.string(),
        assembly.string(), resources.string(),
        // The start-up code that calls wWinMain comes from a library scanned last.
        "-Wl,-u,wWinMain", "-L" + runtime, "-lonefile_bootstrap",
        (options.runtime_dir / "libzstd.a").string(),
        (options.runtime_dir / "libdeflate.a").string(), "-lz", "-lshlwapi", "-lshell32", "-lole32",
        "-lwindowscodecs", "-luuid", "-lgdi32", "-luser32",
        // Wine maps an image only when its file alignment matches the page size.
        "-Wl,--file-alignment,4096", "-Wl,--section-alignment,4096",
        "-Wl,--major-subsystem-version,5", "-Wl,--minor-subsystem-version,2",
        "-Wl,--major-os-version,4", "-Wl,--minor-os-version,0", "-Wl,--dynamicbase",
        "-Wl,--high-entropy-va", "-Wl,--nxcompat", "-Xlinker", "--stack", "-Xlinker",
        "0x968000,0x1000", "-Xlinker", "--heap", "-Xlinker", "0x100000,0x1000",
        "-Wl,--no-insert-timestamp", "-Wl,-T," + script.string()};
    try {
        run_program(arguments, work_dir / "link.log");
        // Must come before the rename, so that an image that fails the comparison never takes the
        // output's name.
        check_image(partial, payload);
        fs::rename(partial, options.output);
    } catch (...) {
        // An executable already at the output path is left as it was. Passing error keeps a failed
        // removal from throwing, so the caller gets the exception that stopped the build.
        fs::remove(partial, error);
        throw;
    }
}

} // namespace tools

#pragma once
// End-to-end test harness: crafts payloads byte by byte (damaged ones included), links real
// bootstraps around them with onefile-build, runs Windows programs under Wine through the
// test driver, and reads back what the probe child saw and what landed on disk.
//
// Byte strings are std::string throughout. Text given for Windows (paths, arguments,
// environment values, entry names) is UTF-8; unpaired surrogates may be written as their
// three-byte forms. Failures of the harness itself (a tool that cannot run, a missing
// report) are thrown as std::runtime_error, which GoogleTest reports as a test failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace harness {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- archive streams

struct Entry {
    // UTF-8, "\" between components; stored as UTF-16LE code units and a zero unit.
    std::string name;
    std::string content;
    // Exact code units to store instead of name (the zero unit is still appended).
    std::optional<std::u16string> raw_name;
    // Stored in place of the real size or entry checksum, for damaged archives.
    std::optional<uint64_t> size;
    std::optional<uint32_t> checksum;
};

// CRC-32 of the content, 0 stored as 1.
uint32_t entry_checksum(std::string_view content);
// Other content of the same length and the same CRC-32, as anyone can make it (CRC-32 is
// affine in the message bits): the byte at `changed` altered, the last four bytes chosen to
// restore the checksum. The content must be at least five bytes long and `changed` lie
// before its last four.
std::string forge_same_crc(std::string content, size_t changed);
std::string encode_entry(const Entry& entry);
// The entries, then the terminator unless left out.
std::string encode_archive(const std::vector<Entry>& entries, bool terminator = true);

// ---------------------------------------------------------------- zstd frames

struct FrameOptions {
    int level = 3;
    // ZSTD_c_windowLog; 0 leaves it to the library. Without a content size the window is
    // not shrunk to the input, so a frame of 27 declares 2^27 however small it is.
    int window_log = 0;
    // Whether the frame header carries the content size (a frame that does and whose
    // window covers it is written single-segment).
    bool content_size = true;
    bool checksum = false;
    // ZSTD_c_enableLongDistanceMatching: finds repeats across the whole window.
    bool long_distance = false;
    // ZSTD_c_targetCBlockSize; 0 is off.
    size_t target_block_size = 0;
    // Block layout: the input is fed in pieces ending at these offsets, each piece closed
    // with ZSTD_e_flush, so a block boundary falls at each offset (pieces above 131072
    // bytes are split further by the library).
    std::vector<size_t> flush_at;
    // The same at every multiple of this size (0: none).
    size_t flush_every = 0;
    // Replaces the window descriptor byte of a frame that has one (not single-segment).
    std::optional<uint8_t> window_descriptor;
};

std::string compress_frame(std::string_view content, const FrameOptions& options = {});

struct FrameHeader {
    bool single_segment = false;
    bool has_checksum = false;
    // From the window descriptor, or the content size of a single-segment frame.
    uint64_t window_size = 0;
    std::optional<uint64_t> content_size;
    size_t header_size = 0;
};

struct Block {
    // 0 raw, 1 RLE, 2 compressed.
    int type = 0;
    // The header's size field: output bytes for raw and RLE blocks, input bytes else.
    uint32_t size = 0;
    bool last = false;
};

// Parse a frame's header and block headers; std::runtime_error on a malformed frame.
FrameHeader frame_header(std::string_view frame);
std::vector<Block> frame_blocks(std::string_view frame);

// Runs Debian's zstd program over the content: "zstd <options> -c FILE" (or reading
// standard input when from_stdin, so that no content size is known) and returns the frame.
std::string zstd_cli(std::string_view content, const std::vector<std::string>& options,
                     bool from_stdin = false);

// ---------------------------------------------------------------- containers

struct ContainerOptions {
    // Magic and mode byte.
    std::string header = "QZY";
    // Filler and trailer after the frame.
    bool tail = true;
    // Trailer value instead of its own offset.
    std::optional<uint64_t> trailer;
};

std::string wrap_container(std::string_view frame, const ContainerOptions& options = {});
// encode_archive, compress_frame and wrap_container in one.
std::string make_container(const std::vector<Entry>& entries, const FrameOptions& frame = {});

// ---------------------------------------------------------------- bootstraps

// The folder that bootstraps built without a target spec of their own share: named on the
// command line, since the toolkit's default is a folder per application.
inline const std::string shared_target_spec = "{CACHE_DIR}\\Farrowdin\\client-1.10.140";

struct BuildOptions {
    // --target-spec; empty: shared_target_spec.
    std::string target_spec;
    std::optional<fs::path> splash;
    bool no_splash = false;
    std::vector<std::string> extra_arguments;
};

// Links a bootstrap around the container with onefile-build. Results are cached by content
// and options (and the toolkit's and runtime's file times) in /tmp: treat the returned
// file as read-only and copy it to rename or change it.
fs::path build_bootstrap(const std::string& container, const BuildOptions& options = {});

// ---------------------------------------------------------------- processes

// "Z:" and the absolute path with "\" separators.
std::string windows_path(const fs::path& path);
fs::path bin_dir();
fs::path target_build_dir();
fs::path driver_exe();
fs::path probe_exe();
// The Windows-side helpers of tests/support: onefile-console-driver and
// onefile-window-finder.
fs::path console_driver_exe();
fs::path window_finder_exe();
// The probe executable's bytes, for a payload's first entry.
const std::string& probe_bytes();

struct HostResult {
    // The exit status, or 128 + the signal number.
    int status = 0;
    std::string out;
    std::string err;
};

// Runs a Linux program (argv[0] found through PATH) with standard input from stdin_file
// (or /dev/null); throws when it has not ended within the time.
HostResult run_host(const std::vector<std::string>& argv, unsigned timeout_ms = 600000,
                    const fs::path& stdin_file = {});

struct EnvChange {
    std::string name;
    // No value removes the variable.
    std::optional<std::string> value;
};

struct Command {
    // The program, as a Unix path; handed to CreateProcessW as the application name.
    fs::path program;
    // argv[1..]; the command line is the quoted Windows path of the program and these.
    std::vector<std::string> arguments;
    // The exact command line instead (argv[0] included).
    std::optional<std::string> command_line;
    // Leave the application name out: the system finds the program from the command line.
    bool search = false;
    std::vector<EnvChange> environment;
    // Unix directory; default: the harness's own.
    std::optional<fs::path> cwd;
    unsigned timeout_ms = 120000;
    bool stdin_pipe = false;
    // Written into the standard input pipe (stdin_pipe) before its writing end is closed.
    std::string stdin_text;
    // The program gets no standard output or error handle at all, as from Explorer.
    bool no_stdout = false;
    bool no_stderr = false;
    // The program runs in no job of the driver's: what it leaves running keeps running.
    bool no_job = false;
    // The driver terminates the program (exit code 0x7E7E) once this Unix file exists.
    std::optional<fs::path> terminate_when;
};

struct RunResult {
    uint32_t exit_code = 0;
    // The process was ended by the time-out; exit_code is then ERROR_TIMEOUT (1460).
    bool timed_out = false;
    uint32_t process_id = 0;
    std::string out;
    std::string err;
};

// A Windows program running under Wine through the test driver. The destructor ends a
// program that is still running.
class WindowsProcess {
  public:
    explicit WindowsProcess(const Command& command);
    ~WindowsProcess();
    WindowsProcess(const WindowsProcess&) = delete;
    WindowsProcess& operator=(const WindowsProcess&) = delete;

    bool running();
    // Waits for the end (once) and collects the result.
    RunResult wait();

  private:
    fs::path work;
    fs::path program;
    pid_t wine = -1;
    int status = 0;
    unsigned host_timeout_ms = 0;
    bool ended = false;
};

// A start in which Wine ran nothing of the program: no result from the driver, or the
// system's internal error from CreateProcessW. run_windows makes such a start again.
struct LaunchHiccup : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// True when the whole output of a start is a bootstrap's report that Wine failed to start its
// child with ERROR_INTERNAL_ERROR, which Wine does now and then under load.
bool is_wine_launch_failure(const RunResult& result);

// Runs the command to its end. while_running, when given, is called with the process once
// it has been started, before the wait. A start in which Wine ran nothing of the program
// (LaunchHiccup) or failed to start a bootstrap's child (is_wine_launch_failure) is made
// again, up to attempts starts in all.
RunResult run_windows(const Command& command,
                      const std::function<void(WindowsProcess&)>& while_running = nullptr,
                      int attempts = 3);

// The processes of this machine, each with its command line (arguments separated by NUL).
struct RunningProcess {
    pid_t pid;
    std::string command_line;
};
std::vector<RunningProcess> running_processes();

// ---------------------------------------------------------------- the probe

struct ProbeReport {
    uint32_t pid = 0;
    uint32_t parent_pid = 0;
    std::string module_path;
    std::string command_line;
    std::string cwd;
    std::vector<std::string> argv;
    std::vector<std::string> shell_argv;
    // With PROBE_PARENT_MODULES=1: the modules loaded in the parent, file names in lower case.
    std::vector<std::string> parent_modules;
    // The environment block, in its order.
    std::vector<std::pair<std::string, std::string>> environment;
    std::string stdin_type, stdout_type, stderr_type;
    std::string splash_feedback_path;
    bool splash_feedback_present = false;
    std::optional<bool> splash_feedback_deleted;
    std::optional<bool> hold_file_opened;
    std::optional<bool> map_file_mapped;
    // With PROBE_CHECK_FILES: how often the files were checked, and those found other than
    // listed.
    unsigned long file_checks = 0;
    std::vector<std::string> file_mismatches;
    // With PROBE_RENAME: whether each rename worked.
    std::vector<bool> renamed;
    // With PROBE_LOAD and PROBE_WRITE_OWN: whether each DLL loaded, and each file of the
    // probe's own opened for writing.
    std::vector<bool> loaded;
    std::vector<bool> write_opened;

    // The variable's value (names compared ignoring ASCII case), nullopt when absent.
    std::optional<std::string> env(std::string_view name) const;
};

// Throws when the report is missing or malformed.
ProbeReport read_probe_report(const fs::path& report);
// {"PROBE_REPORT", Windows path of report}: the variable that makes the probe report.
EnvChange probe_report_variable(const fs::path& report);

// ---------------------------------------------------------------- files and trees

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content);

// Deterministic content: random bytes that do not compress, and text-like bytes that do.
std::string random_bytes(size_t size, uint64_t seed);
std::string text_bytes(size_t size, uint64_t seed);

// A directory tree: relative path with "/" separators → content. Empty directories appear
// as their path with a trailing "/" and empty content.
using Tree = std::map<std::string, std::string>;

Tree read_tree(const fs::path& root);
// What unpacking the entries gives: "\" becomes "/", a later entry replaces an earlier one.
Tree tree_of(const std::vector<Entry>& entries);
// Names every missing, unexpected and differing file (with the first differing offset).
testing::AssertionResult trees_equal(const Tree& expected, const Tree& actual);
testing::AssertionResult tree_matches(const fs::path& root, const Tree& expected);

// ---------------------------------------------------------------- temporary directories

// A fresh directory /tmp/onefile-<label>-XXXXXX, removed with its content at the end
// unless ONEFILE_KEEP_TEMP is set.
class TempDir {
  public:
    explicit TempDir(const std::string& label);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const {
        return dir;
    }

  private:
    fs::path dir;
};

// Fixture for tests that run bootstraps: a directory per test, emptied before and removed
// after it (kept when ONEFILE_KEEP_TEMP is set). Its path is fixed by the test's name, so
// the target spec and with it a bootstrap built for it stay the same from run to run.
class EndToEndTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    const fs::path& dir() const {
        return test_dir;
    }
    // Where the bootstraps of this test unpack to; not created in advance.
    fs::path target_dir() const {
        return test_dir / "target";
    }
    std::string target_spec() const {
        return windows_path(target_dir());
    }
    fs::path report_path() const {
        return test_dir / "report.txt";
    }
    // Builds for target_dir(); without the entry index when entry_index is false.
    BuildOptions build_options(bool entry_index = true) const;
    // A bootstrap for target_dir() around the entries with the probe put first as
    // "probe.exe".
    fs::path build_probe_bootstrap(std::vector<Entry> more_entries = {},
                                   const FrameOptions& frame = {});
    // Runs a program with the probe's report variable added to the run's environment.
    RunResult run_with_probe(Command command);

  private:
    fs::path test_dir;
};

} // namespace harness

/*
 * Turns lists of archive entries into bootstrap executables, runs them under Wine and reads back
 * what they printed and left on disk. Content passes through encode_archive, compress_frame and
 * wrap_container to build_bootstrap, which links it with onefile-build or reuses a cached result.
 * run_windows then has WindowsProcess write a request file and start the test driver, whose result
 * file becomes a RunResult. Errors are thrown as exceptions; LaunchHiccup marks a start that Wine
 * lost, which run_windows makes again. Intermediate files lie in a scratch directory of this
 * process, while the bootstrap cache is shared between processes and filled by renaming finished
 * files into place.
 */
#include "harness.h"

#include "tests/support/text.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <onefile/format.h>
#include <set>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program; spawn passes it on, so children inherit the
// environment of the tests.
extern char** environ;

namespace harness {
namespace {

namespace format = onefile::format;

// Throwing lets helpers that return a value give up in the middle, and [[noreturn]] spares their
// callers a dummy return after it.
[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// The presence of the variable decides, not its value: set to 0 or to nothing, it still keeps the
// files.
bool keep_temporary_files() {
    return std::getenv("ONEFILE_KEEP_TEMP") != nullptr;
}

// Writes each UTF-16 unit on its own, low byte first. Surrogates are not paired up or checked, so
// names that are no valid UTF-16 can be written as well.
void put_units(std::string& out, std::u16string_view units) {
    for (char16_t unit : units)
        format::append_le(out, unit, 2);
}

// Reads a little-endian number: the bytes 28 B5 2F FD give 0xFD2FB528. count may be at most 8,
// since a ninth byte would be shifted by the full width of the result.
uint64_t get_le(std::string_view bytes, size_t offset, size_t count) {
    if (offset + count > bytes.size())
        fail("frame ends inside a header field");
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value |= uint64_t(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    return value;
}

// Makes one path component of any text: "Suite/0.Name" becomes "Suite_0.Name". Different texts can
// end up alike, as "a/b" and "a_b" do.
std::string sanitized(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            c = '_';
    }
    return out;
}

// Two 64-bit FNV-1a sums with different bases: a cache key, not a security measure.
class Digest {
  public:
    // The length follows the bytes, so that the borders between pieces count: adding "ab" and then
    // "c" gives another digest than "a" and then "bc".
    Digest& add(std::string_view bytes) {
        for (unsigned char b : bytes) {
            first = (first ^ b) * 0x100000001b3ULL;
            second = (second ^ b) * 0x100000001b3ULL;
        }
        return add_length(bytes.size());
    }
    // Feeds the number as eight bytes, low byte first, so a length of 1 and a length of 256 differ
    // in which byte is set.
    Digest& add_length(uint64_t length) {
        for (int i = 0; i < 8; ++i) {
            first = (first ^ ((length >> (8 * i)) & 0xFF)) * 0x100000001b3ULL;
            second = (second ^ ((length >> (8 * i)) & 0xFF)) * 0x100000001b3ULL;
        }
        return *this;
    }
    std::string text() const {
        // Two sums of 16 hexadecimal digits each, and the terminating zero.
        char buffer[33];
        snprintf(buffer, sizeof buffer, "%016llx%016llx", static_cast<unsigned long long>(first),
                 static_cast<unsigned long long>(second));
        return buffer;
    }

  private:
    uint64_t first = 0xcbf29ce484222325ULL;
    uint64_t second = 0x84222325cbf29ce4ULL;
};

// Each piece goes in with its own length and the total comes last, so the digest of a file differs
// from that of the same bytes given to add in one call. Keys made by the two ways must not be
// mixed.
void add_file(Digest& digest, const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path.string());
    std::string buffer(1 << 20, '\0');
    uint64_t total = 0;
    // A read that comes up short fails the stream but still reports its bytes through gcount,
    // which keeps the loop going for the tail. A file of 2.5 MiB gives pieces of 1, 1 and 0.5 MiB;
    // the read after them yields nothing and ends the loop.
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        digest.add(std::string_view(buffer.data(), in.gcount()));
        total += in.gcount();
    }
    digest.add_length(total);
}

// Stands for a file by path, size and modification time instead of its content, which is quick for
// large tools. Touching a file without changing it therefore gives a new digest too.
void add_stamp(Digest& digest, const fs::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        fail("missing " + path.string() + " (build the project first: bash scripts/build.sh)");
    digest.add(path.string())
        .add_length(info.st_size)
        .add_length(info.st_mtim.tv_sec)
        .add_length(info.st_mtim.tv_nsec);
}

// ---------------------------------------------------------------- child processes

pid_t spawn(const std::vector<std::string>& argv, const fs::path& in, const fs::path& out,
            const fs::path& err) {
    // Collects the redirections that posix_spawn carries out in the child, so the descriptors of
    // the test process itself stay as they are.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without an input file the child reads from /dev/null and meets the end at once, instead of
    // waiting for input on the terminal of the tests.
    posix_spawn_file_actions_addopen(&actions, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY,
                                     0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The array points into the strings of argv, which outlive the call, and must end with a null
    // pointer. The cast is needed because the interface takes char* although it leaves the text
    // alone.
    std::vector<char*> pointers;
    for (const std::string& arg : argv)
        pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the result, not in errno. The p variant searches PATH, which names
    // without a slash such as "bash", "env" and "zstd" rely on.
    const int error =
        posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    // Released before the error is looked at, so that the exception below leaks nothing.
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        fail("cannot start " + argv[0] + ": " + strerror(error));
    return pid;
}

// A child ended by a signal gets the number a shell would show: 137 for SIGKILL, which is signal
// 9. No caller can take that for success.
int exit_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for the child; false when the time ran out first.
bool wait_child(pid_t pid, int& status, unsigned timeout_ms) {
    using clock = std::chrono::steady_clock;
    // Polls, since waitpid has no time limit. On true the child is reaped and status is filled in;
    // on false it is still running, and the caller has to end it with kill_child. Even with a
    // limit of 0 the child is asked about once.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    // Short waits at first let quick programs return quickly; doubling from 0.5 ms to a ceiling of
    // 20 ms keeps long runs from using up processor time.
    auto pause = std::chrono::microseconds(500);
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return true;
        // A result of 0 means the child still runs, and an interrupted call is simply repeated.
        if (done < 0 && errno != EINTR)
            fail(std::string("waitpid: ") + strerror(errno));
        if (clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

// The blocking wait reaps the child, so no zombie is left. The pid must belong to a child not
// reaped before: once reaped, its number may be given to another process.
void kill_child(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Joins the words without quoting, which will do for a message but not for running the command
// again.
std::string describe_command(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv)
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

// A directory for the harness's own intermediate files, removed when the process ends.
const fs::path& scratch_dir() {
    // Made at the first call and removed by the destructor of the static at a normal exit. A
    // process that is killed leaves the directory behind.
    static TempDir dir("harness");
    return dir.path();
}

// One counter serves all stems, and being atomic it gives threads different names: "out-1" may be
// followed by "err-2". Nothing is created at the path yet.
fs::path unique_scratch_path(const std::string& stem) {
    static std::atomic<unsigned> counter = 0;
    return scratch_dir() / (stem + "-" + std::to_string(++counter));
}

// ---------------------------------------------------------------- bootstraps

// Cached bootstraps, shared by every test process of this user. Entries unused for three
// days go when a process first looks.
const fs::path& cache_dir() {
    // The lambda runs once per process, so the pruning does too, however many bootstraps are asked
    // for.
    static const fs::path dir = [] {
        const fs::path dir =
            fs::temp_directory_path() / ("onefile-harness-cache-" + std::to_string(getuid()));
        fs::create_directories(dir);
        const auto old = fs::file_time_type::clock::now() - std::chrono::hours(72);
        // Other test processes may prune the same folder at the same moment, so an entry that
        // vanishes between listing and removal counts as no error.
        std::error_code ignored;
        for (const auto& item : fs::directory_iterator(dir, ignored))
            if (item.last_write_time(ignored) < old)
                fs::remove(item.path(), ignored);
        return dir;
    }();
    return dir;
}

fs::path runtime_dir() {
    return target_build_dir() / "runtime";
}

fs::path onefile_build_exe() {
    return bin_dir() / "onefile-build";
}

// What the links depend on besides their inputs.
const std::string& toolkit_stamp() {
    // Computed once per process: a toolkit rebuilt while the tests run is noticed by the next
    // process, not by this one.
    static const std::string stamp = [] {
        Digest digest;
        add_stamp(digest, onefile_build_exe());
        std::vector<fs::path> files;
        for (const auto& item : fs::recursive_directory_iterator(runtime_dir()))
            if (item.is_regular_file())
                files.push_back(item.path());
        // Directories are listed in no fixed order, and the digest depends on order. Without
        // sorting, the same toolkit could give different stamps and miss its own cache entries.
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files)
            add_stamp(digest, file);
        return digest.text();
    }();
    return stamp;
}

// Containers up to this size are kept in the cache; larger bootstraps are built afresh.
constexpr uint64_t cache_limit = 64 << 20;

// The part of onefile-build's command line that the options make.
std::vector<std::string> option_arguments(const BuildOptions& options) {
    // link_bootstrap runs the tool with this list and cache_entry hashes the same one, so an
    // option added here takes part in the cache key by itself.
    std::vector<std::string> arguments{"--runtime", runtime_dir().string(), "--target-spec",
                                       options.target_spec.empty() ? shared_target_spec
                                                                   : options.target_spec};
    if (options.splash)
        arguments.insert(arguments.end(), {"--splash", options.splash->string()});
    if (options.no_splash)
        arguments.push_back("--no-splash");
    arguments.insert(arguments.end(), options.extra_arguments.begin(),
                     options.extra_arguments.end());
    return arguments;
}

// Where the bootstrap for a payload of this digest and size is cached; empty for a payload
// too large to keep.
fs::path cache_entry(Digest digest, uint64_t size, const BuildOptions& options) {
    // The empty path tells build_bootstrap to skip the cache and link_bootstrap to choose a
    // scratch file.
    if (size > cache_limit)
        return {};
    // The arguments name the splash picture by path alone. Its content goes in as well, or a
    // changed picture under the same path would bring back the old bootstrap.
    if (options.splash)
        add_file(digest, *options.splash);
    for (const std::string& argument : option_arguments(options))
        digest.add(argument);
    // With the stamp in the key, a rebuilt tool or runtime makes new entries; the old ones are no
    // longer hit and age out.
    digest.add(toolkit_stamp());
    return cache_dir() / (digest.text() + ".exe");
}

// A hit counts as a use: entries unused for days are pruned.
bool cache_hit(const fs::path& entry) {
    // Setting the time looks the entry up and refreshes it in one step, because it fails when
    // there is no such file.
    std::error_code missing;
    fs::last_write_time(entry, fs::file_time_type::clock::now(), missing);
    return !missing;
}

// Runs onefile-build into output (a fresh scratch file when empty). The result reaches
// output only whole, so an interrupted build leaves no cache entry behind.
fs::path link_bootstrap(const std::vector<std::string>& source_arguments,
                        const BuildOptions& options, fs::path output) {
    if (output.empty())
        output = unique_scratch_path("bootstrap") += ".exe";
    // One name for every build, so that what the tool derives from it (the assembly name)
    // is the same for all.
    const fs::path partial = unique_scratch_path("partial") / "app.exe";
    // The folder name is unique for each build while the file in it is called app.exe every time.
    fs::create_directories(partial.parent_path());
    std::vector<std::string> argv{onefile_build_exe().string(), "--output", partial.string()};
    argv.insert(argv.end(), source_arguments.begin(), source_arguments.end());
    const std::vector<std::string> more = option_arguments(options);
    argv.insert(argv.end(), more.begin(), more.end());
    const HostResult built = run_host(argv);
    // The output of the tool goes into the message, since run_host removes the files that held it.
    if (built.status != 0)
        fail("onefile-build failed (status " + std::to_string(built.status) +
             "): " + describe_command(argv) + "\n" + built.out + built.err);
    // The cache may sit on another file system than the scratch folder.
    const fs::path part = output.string() + "." + std::to_string(getpid()) + ".part";
    // Copying first brings the file into the folder of the output, where the rename replaces the
    // name in one step: other processes see no entry or a whole one. The process id in the
    // temporary name keeps two processes apart that build the same entry at once; the later rename
    // wins.
    fs::copy_file(partial, part, fs::copy_options::overwrite_existing);
    fs::rename(part, output);
    fs::remove_all(partial.parent_path());
    return output;
}

std::string field(const std::multimap<std::string, std::string>& fields, const std::string& key,
                  const fs::path& source) {
    // For fields that must be there: a missing one is an error naming the file it was expected in.
    // When a key occurs more than once, the first value is taken.
    const auto it = fields.find(key);
    if (it == fields.end())
        fail("no " + key + " in " + source.string());
    return it->second;
}

// Comparing the sizes first keeps std::equal from reading past the end of b. The casts matter
// because tolower is undefined for negative values, which the bytes of UTF-8 text have where char
// is signed.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return tolower(static_cast<unsigned char>(x)) ==
                      tolower(static_cast<unsigned char>(y));
           });
}

// One step of the SplitMix64 generator. The caller's state moves on with each call, so one seed
// gives the same sequence on every run and machine.
uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

} // namespace

// ---------------------------------------------------------------- archive streams

uint32_t entry_checksum(std::string_view content) {
    // Starts from the initial value that zlib returns for a null buffer, which is also the CRC of
    // empty content.
    uLong crc = crc32(0, nullptr, 0);
    while (!content.empty()) {
        // zlib takes lengths as a 32-bit uInt. Pieces of at most 1 GiB keep the cast exact, and
        // passing the running CRC on gives the same sum as one call over everything.
        const uInt piece = static_cast<uInt>(std::min<size_t>(content.size(), 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(content.data()), piece);
        content.remove_prefix(piece);
    }
    return format::entry_checksum(static_cast<uint32_t>(crc));
}

// Changes one byte and then picks the last four bytes so that the entry checksum comes out as
// before. The size stays the same, so the result differs from the original in content alone.
std::string forge_same_crc(std::string content, size_t changed) {
    // The changed byte must lie before the four that are recomputed: with 10 bytes of content,
    // offsets 0 to 5 are allowed and 6 is refused.
    if (content.size() < 5 || changed + 4 >= content.size()) {
        throw std::runtime_error("forge_same_crc: content too short");
    }
    // Taken before the change, as this is the sum to come back to.
    const uint32_t wanted = entry_checksum(content);
    // XOR with a value other than zero changes the byte whatever it held.
    content[changed] = static_cast<char>(content[changed] ^ 0x5A);
    const size_t tail = content.size() - 4;
    // Stores value in the last four bytes, low byte first, and returns the CRC of the whole
    // content. The store stays in place, so the last call decides what the result ends with.
    auto crc_with_tail = [&](uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            content[tail + i] = static_cast<char>(value >> (8 * i));
        }
        return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                           static_cast<uInt>(content.size())));
    };
    // crc(tail) = A * tail + b over GF(2): b from a zero tail, column i from the tail's bit i.
    const uint32_t b = crc_with_tail(0);
    // XOR with b removes what the rest of the content contributes and leaves the effect of a
    // single bit of the tail.
    uint32_t columns[32];
    for (int i = 0; i < 32; ++i) {
        columns[i] = crc_with_tail(1u << i) ^ b;
    }
    // Solves A * tail = wanted ^ b by elimination, each row kept with the tail bits it mixes.
    uint32_t rows[32], mixes[32];
    // Throughout the elimination each row is the XOR of the columns whose bits are set in its mix:
    // a mix of binary 101 means columns[0] ^ columns[2]. Every change to a row must therefore be
    // made to its mix as well.
    for (int i = 0; i < 32; ++i) {
        rows[i] = columns[i];
        mixes[i] = 1u << i;
    }
    // The sum is solved for as a plain CRC, with a wanted checksum of 1 aimed at as CRC 0. The
    // comparison at the end goes through entry_checksum again and refuses an answer that does not
    // map back.
    uint32_t target = (wanted == 1 ? 0 : wanted) ^ b, solution = 0;
    // Rows below rank already serve as pivots for lower bits; the search for a pivot looks at the
    // others.
    for (int bit = 0, rank = 0; bit < 32; ++bit) {
        int pivot = rank;
        while (pivot < 32 && !(rows[pivot] >> bit & 1)) {
            ++pivot;
        }
        // No unused row can set this bit. rank stays where it is, and a target that still needs
        // the bit stays nonzero and is refused after the loop.
        if (pivot == 32) {
            continue;
        }
        std::swap(rows[pivot], rows[rank]);
        std::swap(mixes[pivot], mixes[rank]);
        // The bit is cleared from finished rows as well as open ones, so it remains in its pivot
        // row alone. Later pivot rows then no longer hold it, and bits of the target that are
        // settled stay settled.
        for (int other = 0; other < 32; ++other) {
            if (other != rank && (rows[other] >> bit & 1)) {
                rows[other] ^= rows[rank];
                mixes[other] ^= mixes[rank];
            }
        }
        // Taking the pivot row into the solution clears this bit of the target; at the end a
        // target of zero means that solution reaches it exactly.
        if (target >> bit & 1) {
            solution ^= mixes[rank];
            target ^= rows[rank];
        }
        ++rank;
    }
    // Puts the answer into the content, where the trial calls had left other tails.
    crc_with_tail(solution);
    if (target != 0 || entry_checksum(content) != wanted) {
        throw std::runtime_error("forge_same_crc: no solution");
    }
    return content;
}

// Lays an entry out as its UTF-16 name, a zero unit, the size, the checksum and the content, so
// the name "a" begins with the bytes 61 00 00 00. A size or checksum given in the entry replaces
// the derived one, which lets a header contradict its content.
std::string encode_entry(const Entry& entry) {
    std::string out;
    // A raw name goes out unit for unit, which allows names that UTF-8 text could not express.
    put_units(out, entry.raw_name ? *entry.raw_name
                                  : test_support::utf16_from_utf8<char16_t>(entry.name));
    put_units(out, std::u16string(1, u'\0'));
    format::append_le(out, entry.size.value_or(entry.content.size()), format::size_field_bytes);
    format::append_le(out, entry.checksum.value_or(entry_checksum(entry.content)),
                      format::checksum_field_bytes);
    out += entry.content;
    return out;
}

std::string encode_archive(const std::vector<Entry>& entries, bool terminator) {
    std::string out;
    for (const Entry& entry : entries)
        out += encode_entry(entry);
    // The end is marked by a zero unit where the next name would begin. Without it the result is
    // the start of a longer archive, and its size is the offset at which the next entry would lie.
    if (terminator)
        out += std::string(2, '\0');
    return out;
}

// ---------------------------------------------------------------- zstd frames

std::string compress_frame(std::string_view content, const FrameOptions& options) {
    // The pointer frees the context on every way out, also when check throws.
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    auto check = [](size_t result) {
        if (ZSTD_isError(result))
            fail(std::string("zstd: ") + ZSTD_getErrorName(result));
        return result;
    };
    check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, options.level));
    // Zero leaves the window to the library, which chooses it from the level and, when it knows
    // it, the size.
    if (options.window_log != 0)
        check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, options.window_log));
    check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, options.content_size));
    check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, options.checksum));
    check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching,
                                 options.long_distance ? ZSTD_ps_enable : ZSTD_ps_disable));
    if (options.target_block_size != 0)
        check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_targetCBlockSize,
                                     static_cast<int>(options.target_block_size)));
    // In streaming use the library learns the size from this call, in time for the frame header.
    // Exactly this many bytes must then follow, or ending the frame fails.
    if (options.content_size)
        check(ZSTD_CCtx_setPledgedSrcSize(context.get(), content.size()));

    // The set sorts the offsets and drops duplicates, and feeding needs them in ascending order.
    // Offsets at either end would split nothing and are left out: 100 bytes with flush_at {0, 40,
    // 100} and flush_every 40 give the boundaries 40 and 80.
    std::set<size_t> boundaries;
    for (size_t offset : options.flush_at)
        if (offset > 0 && offset < content.size())
            boundaries.insert(offset);
    for (size_t offset = options.flush_every; options.flush_every != 0 && offset < content.size();
         offset += options.flush_every)
        boundaries.insert(offset);

    std::string frame;
    std::string buffer(ZSTD_CStreamOutSize(), '\0');
    auto feed = [&](std::string_view piece, ZSTD_EndDirective mode) {
        ZSTD_inBuffer input{piece.data(), piece.size(), 0};
        for (;;) {
            ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
            const size_t left = check(ZSTD_compressStream2(context.get(), &output, &input, mode));
            frame.append(buffer.data(), output.pos);
            // With ZSTD_e_continue the library may hold data back, so it is enough that the input
            // is taken. A flush or an end is complete when nothing is left to write, which can
            // take several rounds of the buffer.
            if (input.pos == input.size && (mode == ZSTD_e_continue || left == 0))
                return;
        }
    };
    size_t position = 0;
    for (size_t boundary : boundaries) {
        // A flush closes the current block, so the byte at the boundary is the first one of a new
        // block.
        feed(content.substr(position, boundary - position), ZSTD_e_flush);
        position = boundary;
    }
    // Without a content size the input goes in before the end is announced: announcing it
    // with the input would tell the library the size and shrink the window to it.
    if (!options.content_size) {
        feed(content.substr(position), ZSTD_e_continue);
        // The closing call below then gets an empty piece and just ends the frame.
        position = content.size();
    }
    feed(content.substr(position), ZSTD_e_end);

    // Byte 5 follows the four magic bytes and the frame header descriptor. Replacing it changes
    // the window the frame claims to need, while the blocks stay as they were compressed.
    if (options.window_descriptor) {
        if (frame_header(frame).single_segment)
            fail("a single-segment frame has no window descriptor to replace");
        frame[5] = static_cast<char>(*options.window_descriptor);
    }
    return frame;
}

FrameHeader frame_header(std::string_view frame) {
    if (get_le(frame, 0, 4) != 0xFD2FB528)
        fail("not a zstd frame");
    const auto descriptor = static_cast<unsigned char>(frame[4]);
    FrameHeader header;
    // The descriptor holds the single-segment flag in bit 5, the checksum flag in bit 2, the code
    // for the dictionary id's size in the two low bits and that for the content size in the two
    // high bits.
    header.single_segment = (descriptor >> 5) & 1;
    header.has_checksum = (descriptor >> 2) & 1;
    size_t position = 5;
    if (!header.single_segment) {
        const auto window = static_cast<unsigned char>(get_le(frame, position++, 1));
        // The upper five bits are an exponent and the lower three add eighths of the base: 0x51
        // gives a base of 1 MiB and one eighth more, 1,179,648 bytes.
        const uint64_t base = uint64_t(1) << (10 + (window >> 3));
        header.window_size = base + (base / 8) * (window & 7);
    }
    const size_t dictionary_sizes[] = {0, 1, 2, 4};
    position += dictionary_sizes[descriptor & 3];
    // Code 0 means no size field, except in a single-segment frame, where it means one byte.
    const size_t content_sizes[] = {size_t(header.single_segment ? 1 : 0), 2, 4, 8};
    const size_t content_size_bytes = content_sizes[descriptor >> 6];
    if (content_size_bytes != 0) {
        header.content_size = get_le(frame, position, content_size_bytes);
        // The two-byte form stores the size less 256, so a stored 44 stands for 300 bytes.
        if (content_size_bytes == 2)
            *header.content_size += 256;
    }
    position += content_size_bytes;
    // Such a frame has no window descriptor; its content as a whole is the window.
    if (header.single_segment)
        header.window_size = header.content_size.value_or(0);
    // The first block starts here, which is where frame_blocks begins its walk.
    header.header_size = position;
    return header;
}

// Walks from header to header without decoding anything, and stops at the block marked as last. A
// checksum after that block is not looked at.
std::vector<Block> frame_blocks(std::string_view frame) {
    size_t position = frame_header(frame).header_size;
    std::vector<Block> blocks;
    do {
        // Bit 0 marks the last block, the next two bits are the type and the rest is the size: the
        // bytes 45 00 00 are a last block of type 2 with 8 bytes.
        const uint64_t bits = get_le(frame, position, 3);
        Block block{static_cast<int>((bits >> 1) & 3), static_cast<uint32_t>(bits >> 3),
                    (bits & 1) != 0};
        if (block.type == 3)
            fail("reserved block type");
        // Type 1 repeats a single byte, so its size counts the bytes produced and not those
        // stored: a run of 1000 takes 4 bytes of the frame with its header.
        position += 3 + (block.type == 1 ? 1 : block.size);
        if (position > frame.size())
            fail("frame ends inside a block");
        blocks.push_back(block);
    } while (!blocks.back().last);
    return blocks;
}

std::string zstd_cli(std::string_view content, const std::vector<std::string>& options,
                     bool from_stdin) {
    // Holds the input for the command line tool and goes away on return as well as on failure.
    TempDir dir("zstd");
    const fs::path input = dir.path() / "archive";
    write_file(input, content);
    std::vector<std::string> argv{"zstd", "-q", "-c"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!from_stdin)
        argv.push_back(input.string());
    // Ten minutes leave room for slow levels on large input. From standard input the tool is not
    // told a file name, which is the difference between the two ways.
    const HostResult result = run_host(argv, 600000, from_stdin ? input : fs::path());
    if (result.status != 0)
        fail(describe_command(argv) + " failed: " + result.err);
    return result.out;
}

// ---------------------------------------------------------------- containers

std::string wrap_container(std::string_view frame, const ContainerOptions& options) {
    // The trailer holds its own offset in the container: header, frame and filler added up. The
    // header counts with the size from the format, even if the options supply one of another
    // length. Without a tail the container ends directly after the frame.
    std::string out = options.header;
    out += frame;
    if (options.tail) {
        out += std::string(format::container_filler_size, '\0');
        const uint64_t trailer_offset =
            format::container_header_size + frame.size() + format::container_filler_size;
        format::append_le(out, options.trailer.value_or(trailer_offset), 8);
    }
    return out;
}

std::string make_container(const std::vector<Entry>& entries, const FrameOptions& frame) {
    return wrap_container(compress_frame(encode_archive(entries), frame));
}

// ---------------------------------------------------------------- bootstraps

fs::path build_bootstrap(const std::string& container, const BuildOptions& options) {
    // The same container, options and toolkit give the same key, so one link serves many tests.
    // The path returned may be the shared cache entry: a test that alters the image has to work on
    // a copy, or later tests get the altered file.
    Digest digest;
    const fs::path cached = cache_entry(digest.add(container), container.size(), options);
    if (!cached.empty() && cache_hit(cached))
        return cached;
    const fs::path payload = unique_scratch_path("payload");
    write_file(payload, container);
    const fs::path built = link_bootstrap({"--payload", payload.string()}, options, cached);
    fs::remove(payload);
    return built;
}

// ---------------------------------------------------------------- processes

std::string windows_path(const fs::path& path) {
    // Wine maps the drive Z: to the root directory by default, so /tmp/a becomes Z:\tmp\a. Dots in
    // the path are resolved by text alone, without following symbolic links.
    std::string text = fs::absolute(path).lexically_normal().string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return "Z:" + text;
}

fs::path bin_dir() {
    return ONEFILE_BIN_DIR;
}

fs::path target_build_dir() {
    const fs::path configured = ONEFILE_TARGET_BUILD_DIR;
    // An empty setting falls back to the build folder inside the source tree.
    return configured.empty() ? fs::path(ONEFILE_SOURCE_DIR) / "build" / "target" : configured;
}

fs::path driver_exe() {
    return target_build_dir() / "tests" / "support" / "onefile-test-driver.exe";
}

fs::path console_driver_exe() {
    return target_build_dir() / "tests" / "support" / "onefile-console-driver.exe";
}

fs::path window_finder_exe() {
    return target_build_dir() / "tests" / "support" / "onefile-window-finder.exe";
}

fs::path probe_exe() {
    return target_build_dir() / "tests" / "support" / "onefile-probe.exe";
}

const std::string& probe_bytes() {
    // Read at the first call and kept for the whole process, so the reference stays valid, and all
    // tests of the process pack the same bytes.
    static const std::string bytes = read_file(probe_exe());
    return bytes;
}

HostResult run_host(const std::vector<std::string>& argv, unsigned timeout_ms,
                    const fs::path& stdin_file) {
    // Output goes to files and not to pipes, so a child that prints a lot cannot block on a full
    // pipe while this process merely waits for its end.
    const fs::path out = unique_scratch_path("out");
    const fs::path err = unique_scratch_path("err");
    const pid_t pid = spawn(argv, stdin_file, out, err);
    int status = 0;
    // After the limit the child is killed and reaped before the exception leaves. Processes that
    // the child started itself are not touched.
    if (!wait_child(pid, status, timeout_ms)) {
        kill_child(pid);
        fail(describe_command(argv) + " did not end within " + std::to_string(timeout_ms) + " ms");
    }
    HostResult result{exit_status(status), read_file(out), read_file(err)};
    fs::remove(out);
    fs::remove(err);
    return result;
}

// Returns as soon as the driver is started. The start is the last step, so a constructor that
// throws earlier leaves no process behind for a destructor that would not run.
WindowsProcess::WindowsProcess(const Command& command) {
    if (!std::getenv("WINEPREFIX") || !std::getenv("DISPLAY"))
        fail("WINEPREFIX and DISPLAY are not set: run the tests through scripts/test.sh, or "
             "`source scripts/wine-env.sh; wine_env_start $PWD` first");
    if (!fs::exists(driver_exe()))
        fail("missing " + driver_exe().string() +
             " (build the project first: bash scripts/build.sh)");
    work = unique_scratch_path("run");
    fs::create_directories(work);
    program = command.program;

    using test_support::format_field;
    std::string request;
    // With search set, the program is named by the command line alone.
    if (!command.search)
        request += format_field("application", windows_path(command.program));
    // The program's own path is the first argument, as Windows programs expect. A command line
    // given in the command replaces the whole of it, the path included.
    std::vector<std::string> argv{windows_path(command.program)};
    argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
    request += format_field("command_line",
                            command.command_line.value_or(test_support::join_command_line(argv)));
    if (command.cwd)
        request += format_field("cwd", windows_path(*command.cwd));
    // A change without a value removes the variable instead of setting it to an empty text.
    for (const EnvChange& change : command.environment) {
        request += change.value ? format_field("set", change.name + "=" + *change.value)
                                : format_field("unset", change.name);
    }
    request += format_field("stdin", command.stdin_pipe ? "pipe" : "null");
    if (!command.stdin_text.empty())
        request += format_field("stdin_text", command.stdin_text);
    if (command.no_stdout)
        request += format_field("no_stdout", "1");
    if (command.no_stderr)
        request += format_field("no_stderr", "1");
    if (command.no_job)
        request += format_field("job", "none");
    if (command.terminate_when)
        request += format_field("terminate_when", windows_path(*command.terminate_when));
    request += format_field("timeout_ms", std::to_string(command.timeout_ms));
    request += format_field("stdout", windows_path(work / "stdout"));
    request += format_field("stderr", windows_path(work / "stderr"));
    request += format_field("result", windows_path(work / "result"));
    request += format_field("progress", windows_path(work / "progress"));
    // The request has to be complete on disk before the driver starts, as its path is all that the
    // driver is given.
    write_file(work / "request", request);

    // Wine itself gets a minute more than the program before it counts as hung.
    host_timeout_ms = command.timeout_ms + 60000;
    // Wine takes its own settings (WINEDLLOVERRIDES and the like) from the Unix environment a
    // process starts with, which a Windows parent does not change: those go there too.
    std::vector<std::string> wine_argv{"env"};
    for (const EnvChange& change : command.environment)
        if (change.name.starts_with("WINE") && change.value)
            wine_argv.push_back(change.name + "=" + *change.value);
    // env sets the variables and then replaces itself with wine, so the pid that spawn returns is
    // that of Wine's own process and can be waited for and killed directly.
    wine_argv.insert(wine_argv.end(),
                     {"wine", driver_exe().string(), windows_path(work / "request")});
    wine = spawn(wine_argv, {}, work / "driver.out", work / "driver.err");
}

WindowsProcess::~WindowsProcess() {
    // The driver writes into the work folder, so it has to be gone before the folder is removed. A
    // process already reaped is skipped, since its pid may be in use again.
    if (!ended)
        kill_child(wine);
    std::error_code ignored;
    if (!keep_temporary_files())
        fs::remove_all(work, ignored);
}

bool WindowsProcess::running() {
    // A successful waitpid reaps the process and fills in status for good. ended records that,
    // because a second wait for the same pid would fail; wait relies on it after a loop over
    // running.
    if (!ended && waitpid(wine, &status, WNOHANG) == wine)
        ended = true;
    return !ended;
}

namespace {

// Whole content, also of /proc files (which report no size); empty when there is no file.
// Read through istream::read, which turns a failed read into a failed stream: a process
// that ends while its /proc files are read fails the read (the stream buffer would throw).
std::string read_file_or_empty(const fs::path& path) {
    // A file that cannot be opened leaves the stream failed, so the loop below does not run and
    // the result is empty.
    std::ifstream in(path, std::ios::binary);
    std::string content;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        content.append(buffer, in.gcount());
    return content;
}

// The Wine processes still there, with their state, for the report of a driver that hung.
std::string wine_processes() {
    std::string listing;
    for (RunningProcess& process : running_processes()) {
        // The kernel separates the words of a command line with zero bytes, which would garble the
        // report.
        std::replace(process.command_line.begin(), process.command_line.end(), '\0', ' ');
        if (process.command_line.find(".exe") == std::string::npos &&
            process.command_line.find("wine") == std::string::npos)
            continue;
        const std::string stat =
            read_file_or_empty("/proc/" + std::to_string(process.pid) + "/stat");
        // The state letter comes after the program name in parentheses, and the name may hold
        // parentheses itself. Searching from the end finds the right one: in "12 (a) b) S 1" the
        // letter is S, two characters further on.
        const size_t state = stat.rfind(')');
        listing += "  " + std::to_string(process.pid) + " " +
                   (state == std::string::npos ? "?" : stat.substr(state + 2, 1)) + " " +
                   process.command_line + "\n";
    }
    return listing;
}

} // namespace

RunResult WindowsProcess::wait() {
    if (!ended && !wait_child(wine, status, host_timeout_ms)) {
        // Listed before the kill, which would change the picture.
        const std::string processes = wine_processes();
        kill_child(wine);
        ended = true;
        // The progress file tells two cases apart: with no entry nothing was started and the run
        // can be made again, while a driver that got further is a real failure and is not retried.
        const std::string progress = read_file_or_empty(work / "progress");
        // The driver notes that it runs before it starts anything.
        if (progress.empty())
            throw LaunchHiccup("the test driver under Wine never ran");
        fail("the test driver under Wine did not end; it got to:\n" + progress +
             "Wine processes then:\n" + processes + "see " + work.string());
    }
    ended = true;
    // A driver that ended without a result file is treated as a failed launch too, with its own
    // output in the message.
    const fs::path result_file = work / "result";
    if (!fs::exists(result_file))
        throw LaunchHiccup("the test driver wrote no result (status " +
                           std::to_string(exit_status(status)) +
                           "): " + read_file(work / "driver.out") + read_file(work / "driver.err"));
    const auto fields = test_support::parse_fields(read_file(result_file));
    if (!fields)
        fail("malformed driver result in " + result_file.string());
    std::multimap<std::string, std::string> values;
    for (const auto& [key, value] : *fields)
        values.emplace(key, value);
    if (field(values, "started", result_file) != "1") {
        const std::string error = field(values, "error", result_file);
        const std::string message = "the test driver could not start the program: error " + error +
                                    "; request:\n" + read_file(work / "request");
        // 1359 is ERROR_INTERNAL_ERROR, the passing failure that run_windows retries. Other errors
        // are reported at once, as repeating the start would hide them.
        if (error == "1359")
            throw LaunchHiccup(message);
        fail(message);
    }
    RunResult result;
    // Exit codes use the full 32 bits: an access violation, 0xC0000005, is 3221225477 and would
    // not fit an int.
    result.exit_code = static_cast<uint32_t>(std::stoul(field(values, "exit_code", result_file)));
    result.timed_out = field(values, "timed_out", result_file) == "1";
    result.process_id = static_cast<uint32_t>(std::stoul(field(values, "process_id", result_file)));
    result.out = read_file(work / "stdout");
    result.err = read_file(work / "stderr");
    // This is just a note and fails nothing, but such a process may have kept the output from
    // being complete.
    if (field(values, "output_held", result_file) == "1")
        fprintf(stderr,
                "note: a process outside the job of %s held its output open after it ended\n",
                windows_path(program).c_str());
    return result;
}

// Recognises a bootstrap whose own start of its child met error 1359. The whole text is compared,
// so any other message or further output keeps the result as it is.
bool is_wine_launch_failure(const RunResult& result) {
    return result.exit_code == 2 && result.out.empty() &&
           result.err == "Error, couldn't launch child ([Error 1359] Internal error.)\r\n";
}

// Each attempt builds a new WindowsProcess and calls while_running afresh, so the callback must
// cope with being run again. What an earlier attempt left outside its work folder stays. attempts
// counts all tries and must be at least 1; the last one hands out its result or exception as it
// is.
RunResult run_windows(const Command& command,
                      const std::function<void(WindowsProcess&)>& while_running, int attempts) {
    // Under load, and right after test processes have been killed outright, Wine now and
    // then fails to start a program at all (ERROR_INTERNAL_ERROR, or a driver that never
    // runs), whether the driver starts it or a bootstrap starts its child; nothing of the
    // program under test has run then, so the start is simply made again.
    for (int attempt = 1;; ++attempt) {
        try {
            WindowsProcess process(command);
            if (while_running)
                while_running(process);
            RunResult result = process.wait();
            if (attempt == attempts || !is_wine_launch_failure(result))
                return result;
        } catch (const LaunchHiccup&) {
            if (attempt == attempts)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

std::vector<RunningProcess> running_processes() {
    std::vector<RunningProcess> found;
    for (const auto& item : fs::directory_iterator("/proc")) {
        const std::string name = item.path().filename().string();
        // Processes are the entries of /proc whose names are all digits. The others, such as
        // "meminfo", are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process that ends during the listing may still appear, with an empty command line. The
        // words of a command line are separated by zero bytes here.
        found.push_back(
            {static_cast<pid_t>(std::stoi(name)), read_file_or_empty(item.path() / "cmdline")});
    }
    return found;
}

// ---------------------------------------------------------------- the probe

std::optional<std::string> ProbeReport::env(std::string_view name) const {
    // Windows ignores case in variable names, so "Path" is found as "PATH". The first match
    // counts.
    for (const auto& [key, value] : environment)
        if (iequal(key, name))
            return value;
    return std::nullopt;
}

ProbeReport read_probe_report(const fs::path& path) {
    if (!fs::exists(path))
        fail("the probe wrote no report at " + path.string());
    const auto fields = test_support::parse_fields(read_file(path));
    if (!fields)
        fail("malformed probe report " + path.string());
    std::multimap<std::string, std::string> values;
    ProbeReport report;
    // Keys that may repeat are gathered into lists in the order of the report; the remaining ones
    // are looked up by name below.
    for (const auto& [key, value] : *fields) {
        if (key == "argv") {
            report.argv.push_back(value);
        } else if (key == "shell_argv") {
            report.shell_argv.push_back(value);
        } else if (key == "parent_module") {
            report.parent_modules.push_back(value);
        } else if (key == "file_mismatch") {
            report.file_mismatches.push_back(value);
        } else if (key == "renamed") {
            report.renamed.push_back(value == "1");
        } else if (key == "loaded") {
            report.loaded.push_back(value == "1");
        } else if (key == "write_opened") {
            report.write_opened.push_back(value == "1");
        } else if (key == "env") {
            // The search starts at the second character because Windows keeps variables whose
            // names begin with an equals sign: "=C:=C:\dir" is the name "=C:" with the value
            // "C:\dir".
            const size_t equals = value.find('=', 1);
            report.environment.emplace_back(value.substr(0, equals),
                                            equals == std::string::npos ? ""
                                                                        : value.substr(equals + 1));
        } else {
            values.emplace(key, value);
        }
    }
    report.pid = static_cast<uint32_t>(std::stoul(field(values, "pid", path)));
    report.parent_pid = static_cast<uint32_t>(std::stoul(field(values, "parent_pid", path)));
    report.module_path = field(values, "module_path", path);
    report.command_line = field(values, "command_line", path);
    report.cwd = field(values, "cwd", path);
    // The probe reports the counts apart from the arguments, so a report that lost a line or
    // gained one is refused here.
    if (std::to_string(report.argv.size()) != field(values, "argc", path) ||
        std::to_string(report.shell_argv.size()) != field(values, "shell_argc", path))
        fail("argument count differs from the arguments listed in " + path.string());
    report.stdin_type = field(values, "stdin", path);
    report.stdout_type = field(values, "stdout", path);
    report.stderr_type = field(values, "stderr", path);
    report.splash_feedback_path = field(values, "splash_feedback_path", path);
    report.splash_feedback_present = field(values, "splash_feedback_present", path) == "1";
    // These fields need not be in a report; without them the members keep their defaults.
    if (values.count("splash_feedback_deleted"))
        report.splash_feedback_deleted = field(values, "splash_feedback_deleted", path) == "1";
    if (values.count("hold_file_opened"))
        report.hold_file_opened = field(values, "hold_file_opened", path) == "1";
    if (values.count("map_file_mapped"))
        report.map_file_mapped = field(values, "map_file_mapped", path) == "1";
    if (values.count("checks"))
        report.file_checks = std::stoul(field(values, "checks", path));
    return report;
}

// The probe runs as a Windows program, so it gets the path in the Windows form.
EnvChange probe_report_variable(const fs::path& report) {
    return {"PROBE_REPORT", windows_path(report)};
}

// ---------------------------------------------------------------- files and trees

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path.string());
    std::string content;
    // The size is taken from the file system beforehand. Files under /proc report none, which is
    // why read_file_or_empty reads in pieces instead.
    content.resize(fs::file_size(path));
    in.read(content.data(), content.size());
    return content;
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), content.size());
    // One check covers opening, writing and flushing, since a stream that has failed stays failed.
    // The folder of the file must exist already.
    if (!out.flush())
        fail("cannot write " + path.string());
}

std::string random_bytes(size_t size, uint64_t seed) {
    std::string out(size, '\0');
    // Eight bytes come from each step and the last step gives what is left: 10 bytes are made of 8
    // and 2. A shorter result with the same seed is thus the beginning of a longer one.
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t value = splitmix(seed);
        std::memcpy(out.data() + i, &value, std::min<size_t>(8, size - i));
    }
    return out;
}

std::string text_bytes(size_t size, uint64_t seed) {
    static const char* const words[] = {"alpha", "bravo",  "charlie", "delta",  "echo",
                                        "fox",   "golf",   "hotel",   "india",  "juliet",
                                        "kilo",  "lima",   "mike",    "nov",    "oscar",
                                        "papa",  "quebec", "romeo",   "sierra", "tango"};
    std::string out;
    // The longest word with its separator has 8 characters, so the text overshoots by fewer than
    // 16 and needs no second allocation.
    out.reserve(size + 16);
    while (out.size() < size) {
        const uint64_t value = splitmix(seed);
        out += words[value % std::size(words)];
        out += value % 11 == 0 ? '\n' : ' ';
    }
    // Cuts to the exact size, in the middle of a word if need be.
    out.resize(size);
    return out;
}

Tree read_tree(const fs::path& root) {
    Tree tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string relative = item.path().lexically_relative(root).generic_string();
        if (item.is_directory()) {
            // A folder is listed just when it is empty, with a slash after its name; the paths of
            // files imply the others. An unexpected empty folder thereby shows up as a difference.
            if (fs::is_empty(item.path()))
                tree[relative + "/"] = "";
        } else {
            tree[relative] = read_file(item.path());
        }
    }
    return tree;
}

Tree tree_of(const std::vector<Entry>& entries) {
    Tree tree;
    for (const Entry& entry : entries) {
        std::string name =
            entry.raw_name ? test_support::utf8_from_utf16<char16_t>(*entry.raw_name) : entry.name;
        std::replace(name.begin(), name.end(), '\\', '/');
        // Windows finds an existing file whatever the case of the name it is given.
        const auto same = std::find_if(tree.begin(), tree.end(),
                                       [&](const auto& item) { return iequal(item.first, name); });
        // A later entry replaces the content under the spelling that came first: "A.txt" followed
        // by "a.txt" gives one file "A.txt" with the content of the second.
        tree[same == tree.end() ? name : same->first] = entry.content;
    }
    return tree;
}

testing::AssertionResult trees_equal(const Tree& expected, const Tree& actual) {
    std::vector<std::string> problems;
    for (const auto& [name, content] : expected) {
        const auto found = actual.find(name);
        if (found == actual.end()) {
            problems.push_back("missing: " + name);
        } else if (found->second != content) {
            // When one content is the beginning of the other, the offset reported is the length of
            // the shorter one.
            const auto mismatch = std::mismatch(content.begin(), content.end(),
                                                found->second.begin(), found->second.end());
            problems.push_back("differs: " + name + " (" + std::to_string(content.size()) +
                               " bytes expected, " + std::to_string(found->second.size()) +
                               " found, first difference at offset " +
                               std::to_string(mismatch.first - content.begin()) + ")");
        }
    }
    // The second pass finds what the first cannot see: names on disk that nobody expected.
    for (const auto& [name, content] : actual)
        if (!expected.count(name))
            problems.push_back("unexpected: " + name);
    if (problems.empty())
        return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure();
    // A tree that is wrong as a whole would flood the log, so 20 problems are printed and the rest
    // counted.
    const size_t shown = std::min<size_t>(problems.size(), 20);
    for (size_t i = 0; i < shown; ++i)
        failure << problems[i] << "\n";
    if (shown < problems.size())
        failure << "... and " << problems.size() - shown << " more\n";
    return failure;
}

testing::AssertionResult tree_matches(const fs::path& root, const Tree& expected) {
    // Listing a missing folder would throw; this turns it into an ordinary assertion failure.
    if (!fs::is_directory(root))
        return testing::AssertionFailure() << root << " is no directory";
    return trees_equal(expected, read_tree(root));
}

// ---------------------------------------------------------------- temporary directories

TempDir::TempDir(const std::string& label) {
    std::string pattern =
        (fs::temp_directory_path() / ("onefile-" + sanitized(label) + "-XXXXXX")).string();
    // mkdtemp creates the directory and writes the name it chose over the X characters, so pattern
    // holds the real path afterwards.
    if (!mkdtemp(pattern.data()))
        fail("mkdtemp: " + std::string(strerror(errno)));
    dir = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!keep_temporary_files())
        fs::remove_all(dir, ignored);
}

void EndToEndTest::SetUp() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The user id and a digest of the source path keep users and separate source trees apart.
    // Otherwise the path is the same on each run, so two runs of one test from the same tree must
    // not overlap.
    const std::string root = "onefile-e2e-" + std::to_string(getuid()) + "-" +
                             Digest().add(ONEFILE_SOURCE_DIR).text().substr(0, 8);
    test_dir = fs::temp_directory_path() / root /
               sanitized(std::string(info->test_suite_name()) + "." + info->name());
    // Since the name is reused, a run that was killed or kept its files may have left some here;
    // the test has to start with an empty folder.
    fs::remove_all(test_dir);
    fs::create_directories(test_dir);
}

void EndToEndTest::TearDown() {
    std::error_code ignored;
    if (!keep_temporary_files())
        fs::remove_all(test_dir, ignored);
}

BuildOptions EndToEndTest::build_options(bool entry_index) const {
    BuildOptions options;
    options.target_spec = target_spec();
    if (!entry_index)
        options.extra_arguments.push_back("--no-index");
    return options;
}

fs::path EndToEndTest::build_probe_bootstrap(std::vector<Entry> more_entries,
                                             const FrameOptions& frame) {
    // The probe goes in front of the other entries, so it is the first file of the archive
    // whatever the test adds.
    more_entries.insert(more_entries.begin(), Entry{"probe.exe", probe_bytes()});
    return build_bootstrap(make_container(more_entries, frame), build_options());
}

RunResult EndToEndTest::run_with_probe(Command command) {
    // With the old report gone, one found afterwards was written by this run, and a program that
    // did not start is not mistaken for one that did.
    fs::remove(report_path());
    command.environment.push_back(probe_report_variable(report_path()));
    return run_windows(command);
}

} // namespace harness

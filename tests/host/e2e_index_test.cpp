// The entry index, end to end: executables built with and without it behave alike on
// every later start (files on disk, exit codes, messages), while the payload stays byte
// for byte what onefile-pack wrote.
#include "harness.h"

#include "tools/archive/index.h"
#include "tools/base/digest.h"
#include "tools/image/image.h"
#include <onefile/format.h>
#include <onefile/xxhash64.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace harness;

// The order and names matter to the damages table: z-last.pak must stay last for last_stale, and
// plugin.dll must stay between other entries for middle_stale. Callers put probe.exe in front. The
// two empty entries cover files that have no content to compare.
std::vector<Entry> sample_entries() {
    return {{"empty.txt", ""},
            {"bin\\engine.dll", random_bytes(300000, 1)},
            {"bin\\deep\\plugin.dll", text_bytes(50000, 2)},
            {"data\\also-empty", ""},
            {"data\\level1.pak", random_bytes(200000, 3)},
            {"data\\z-last.pak", text_bytes(400000, 4)}};
}

// What the second start of one build printed, returned and left on disk. The times map first holds
// write times in nanoseconds and ends up holding 1 for an untouched file and 0 for a changed one.
struct Start {
    uint32_t exit_code;
    std::string out;
    std::string err;
    Tree tree;
    std::map<std::string, int64_t> times;
};

// Nanoseconds since the epoch, so 1.5 seconds gives 1500000000, or -1 if the file cannot be
// examined. The seconds are widened before the multiplication, which would overflow 32 bits.
int64_t write_time(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return -1;
    }
    return static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

// One way to disturb an unpacked folder. The name becomes part of the test's name, so it must be
// unique and keep to letters, digits and underscores. The function is a plain pointer, so its
// lambda cannot capture anything.
struct Damage {
    const char* name;
    // Applied to the target folder after the first start.
    void (*apply)(const fs::path& target);
};

// Paths here use forward slashes because the host edits the files, while the entries carry
// backslashes. The stale plugin.dll keeps its 50000 bytes, so its size alone does not give it
// away; the other stale files change length. The all_current row is the undisturbed case.
const Damage damages[] = {
    {"all_current", [](const fs::path&) {}},
    {"first_stale", [](const fs::path& t) { write_file(t / "probe.exe", "not the probe"); }},
    {"middle_stale",
     [](const fs::path& t) { write_file(t / "bin/deep/plugin.dll", text_bytes(50000, 9)); }},
    {"last_stale", [](const fs::path& t) { write_file(t / "data/z-last.pak", "short"); }},
    {"file_missing", [](const fs::path& t) { fs::remove(t / "data/level1.pak"); }},
    {"directory_missing", [](const fs::path& t) { fs::remove_all(t / "bin"); }},
    {"empty_files_filled",
     [](const fs::path& t) {
         // Disturbs both empty entries in opposite ways: one gains a byte, the other disappears.
         write_file(t / "empty.txt", "x");
         fs::remove(t / "data/also-empty");
     }},
    {"directory_where_a_file_goes",
     [](const fs::path& t) {
         // The file has to go first, as a directory cannot be created over it. The start may fail
         // on this row; the test asks only that both builds end alike.
         fs::remove(t / "data/level1.pak");
         fs::create_directories(t / "data/level1.pak");
     }},
};

void PrintTo(const Damage& damage, std::ostream* out) {
    *out << damage.name;
}

class EntryIndex : public EndToEndTest {
  protected:
    // Two starts of the same application built one way: the first unpacks into an empty
    // folder, the second after the damage.
    Start second_start(const std::vector<Entry>& entries, bool with_index, const Damage& damage) {
        // Each build gets its own folder, so neither start can find files that the other unpacked.
        fs::path target = dir() / (with_index ? "indexed" : "plain");
        BuildOptions options = build_options();
        options.target_spec = windows_path(target);
        if (!with_index) {
            options.extra_arguments.push_back("--no-index");
        }
        std::vector<Entry> all = {{"probe.exe", probe_bytes()}};
        all.insert(all.end(), entries.begin(), entries.end());
        fs::path exe = build_bootstrap(make_container(all), options);

        Command command{exe, {"one", "two words"}};
        // The probe is told to exit with 42, a code that shows it really ran, which 0 would not.
        command.environment = {{"PROBE_EXIT_CODE", "0x2a"},
                               {"MORLIX_SPLASH_SCREEN", "off"},
                               {"PROBE_DISMISS_SPLASH", "1"}};
        RunResult first = run_windows(command);
        EXPECT_EQ(first.exit_code, 0x2au) << first.err;
        damage.apply(target);
        Start start;
        // The times are read after the damage and before the second start. Read any earlier, the
        // damage itself would count as a rewrite. A file that the damage removed gets no time here
        // and is covered by the tree comparison.
        for (const auto& [name, content] : read_tree(target)) {
            start.times[name] = write_time(target / name);
        }
        RunResult second = run_windows(command);
        start.exit_code = second.exit_code;
        start.out = second.out;
        start.err = second.err;
        // Messages name the target folder, which differs between the two builds.
        for (std::string* text : {&start.out, &start.err}) {
            // Each pass searches from the beginning again. The loop ends because the replacement
            // does not contain the folder's path.
            for (size_t at; (at = text->find(windows_path(target))) != std::string::npos;) {
                text->replace(at, windows_path(target).size(), "<target>");
            }
        }
        start.tree = read_tree(target);
        for (auto& [name, time] : start.times) {
            // The two builds run at different moments, so raw times could never match; only
            // whether a file was touched can be compared. A file that has vanished since yields -1
            // and so counts as changed.
            time = write_time(target / name) == time ? 1 : 0; // 1: left untouched
        }
        return start;
    }
};

// EntryIndex already has a GoogleTest fixture as its base, so only the parameter interface is
// added. Kept apart, EntryIndex still serves the tests that take no parameter.
class EntryIndexDamage : public EntryIndex, public testing::WithParamInterface<Damage> {};

TEST_P(EntryIndexDamage, SecondStartIsTheSameWithAndWithoutTheIndex) {
    const std::vector<Entry> entries = sample_entries();
    Start indexed = second_start(entries, true, GetParam());
    Start plain = second_start(entries, false, GetParam());
    EXPECT_EQ(indexed.exit_code, plain.exit_code);
    EXPECT_EQ(indexed.out, plain.out);
    EXPECT_EQ(indexed.err, plain.err);
    EXPECT_TRUE(trees_equal(plain.tree, indexed.tree));
    EXPECT_EQ(indexed.times, plain.times) << "the same files are rewritten";
    // Two builds could agree and both be wrong, so once the probe has run, the files are also held
    // against the packed entries. A start that failed has no such promise to keep.
    if (indexed.exit_code == 0x2a) {
        std::vector<Entry> all = {{"probe.exe", probe_bytes()}};
        all.insert(all.end(), entries.begin(), entries.end());
        Tree expected = tree_of(all);
        // The report is not a packed entry, so its content is taken from the run itself.
        expected["report.txt"] = indexed.tree["report.txt"];
        EXPECT_TRUE(trees_equal(expected, indexed.tree));
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, EntryIndexDamage, testing::ValuesIn(damages),
                         [](const auto& info) { return std::string(info.param.name); });

// Two names that Windows resolves to one file: the later entry rewrites what the earlier
// one wrote on every start, so a checksum made ahead of time for the later entry is stale
// by its turn. Three starts in a row leave the same files with and without the index.
TEST_F(EntryIndex, NamesForOneFileGiveTheSameStartsWithAndWithoutTheIndex) {
    const struct {
        const char* label;
        std::string first;
        std::string second;
    } pairs[] = {
        {"trailing dot", "x", "x."},
        {"trailing space", "y", "y "},
        {"forward slash", "d\\z", "d/z"},
    };
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.label);
        // An unrelated entry separates the pair, so the two names are not handled back to back.
        // The contents differ in length as well as in bytes, which tells the two writers apart.
        const std::vector<Entry> all = {{"probe.exe", probe_bytes()},
                                        {pair.first, "AAAA"},
                                        {"other.txt", "between"},
                                        {pair.second, "BBBBBBBB"}};
        const std::string container = make_container(all);
        // Indexed by with_index: 0 holds the starts without the index, 1 those with it.
        std::vector<Tree> starts[2];
        for (bool with_index : {true, false}) {
            const fs::path target =
                dir() / (std::string(pair.label) + (with_index ? " indexed" : " plain"));
            BuildOptions options = build_options();
            options.target_spec = windows_path(target);
            if (!with_index) {
                options.extra_arguments.push_back("--no-index");
            }
            Command command{build_bootstrap(container, options), {}};
            command.environment = {{"MORLIX_SPLASH_SCREEN", "off"}, {"PROBE_DISMISS_SPLASH", "1"}};
            // Nothing is changed between the starts, so any rewriting comes from the two names
            // alone.
            for (int start = 0; start < 3; ++start) {
                const RunResult run = run_windows(command);
                EXPECT_EQ(run.exit_code, 0u) << run.err;
                Tree tree = read_tree(target);
                // Dropped because it is not a packed file and would upset the count of three
                // below.
                tree.erase("report.txt");
                starts[with_index].push_back(tree);
            }
        }
        for (int start = 0; start < 3; ++start) {
            SCOPED_TRACE("start " + std::to_string(start + 1));
            EXPECT_TRUE(trees_equal(starts[false][start], starts[true][start]));
            // Four entries leave three files, since the pair shares one. A count of four would
            // mean that the names did not meet and the case proved nothing.
            EXPECT_EQ(starts[true][start].size(), 3u);
            for (const auto& [name, content] : starts[true][start]) {
                EXPECT_NE(content, "AAAA") << name << ": the later entry's content is kept";
            }
        }
    }
}

TEST_F(EntryIndex, PayloadIsUnchangedAndTheIndexDescribesIt) {
    std::vector<Entry> all = {{"probe.exe", probe_bytes()}};
    for (const Entry& entry : sample_entries()) {
        all.push_back(entry);
    }
    const std::string container = make_container(all);
    BuildOptions with = build_options();
    BuildOptions without = build_options();
    without.extra_arguments.push_back("--no-index");
    // Derived from the container alone, so the result can be looked for byte for byte in the built
    // executables.
    auto index = tools::derive_entry_index(
        {reinterpret_cast<const uint8_t*>(container.data()), container.size()});
    ASSERT_TRUE(index.has_value());
    for (const BuildOptions* options : {&with, &without}) {
        tools::MappedFile image(build_bootstrap(container, *options));
        tools::PayloadLocation payload = tools::locate_payload(image.bytes());
        ASSERT_TRUE(payload.in_executable);
        EXPECT_EQ(std::string(payload.container.begin(), payload.container.end()), container);
        const std::string bytes(image.bytes().begin(), image.bytes().end());
        // The comparison of addresses is true only for the build with the index, so this demands
        // the index there and its absence in the other.
        EXPECT_EQ(bytes.find(*index) != std::string::npos, options == &with);
    }
    // The index lists every entry in archive order with its size, stored checksum and digest.
    EXPECT_EQ(static_cast<uint8_t>((*index)[4]), onefile::format::index_version);
    // Records start at byte 24 and vary in length with the name, so they can only be walked in
    // order. Each holds a two-byte name length, the name, eight bytes of size, four of checksum
    // and the digest.
    size_t at = 24;
    for (const Entry& entry : all) {
        uint16_t length =
            static_cast<uint8_t>((*index)[at]) | static_cast<uint8_t>((*index)[at + 1]) << 8;
        EXPECT_EQ(length, entry.name.size()) << entry.name;
        // The length counts two-byte units, so probe.exe gives 9 and moves on by 20 bytes. It
        // equals the size of the entry's name here because the names are plain ASCII.
        at += 2 + 2 * length;
        uint64_t size = 0;
        // The lowest byte is stored first, so the loop starts from the highest: 300000 is stored
        // as E0 93 04 and zeros. The cast to uint8_t keeps a byte above 7F from spreading its sign
        // bit.
        for (int i = 7; i >= 0; --i) {
            size = size << 8 | static_cast<uint8_t>((*index)[at + i]);
        }
        EXPECT_EQ(size, entry.content.size()) << entry.name;
        uint32_t checksum = 0;
        for (int i = 3; i >= 0; --i) {
            checksum = checksum << 8 | static_cast<uint8_t>((*index)[at + 8 + i]);
        }
        EXPECT_EQ(checksum, entry_checksum(entry.content)) << entry.name;
        tools::Digest digest;
        // The position still points at the size, so the checksum lies 8 bytes on and the digest
        // 12.
        std::copy_n(index->begin() + at + 12, digest.size(), digest.begin());
        EXPECT_EQ(digest, tools::sha256(entry.content.data(), entry.content.size())) << entry.name;
        at += 12 + digest.size();
    }
    // Eight bytes must remain after the last record, which also rules out surplus records or
    // padding.
    EXPECT_EQ(at + 8, index->size()) << "the binding ends the index";

    // A container that cannot be walked to its terminator gets no index.
    std::string cut = container.substr(0, container.size() / 2);
    EXPECT_FALSE(
        tools::derive_entry_index({reinterpret_cast<const uint8_t*>(cut.data()), cut.size()})
            .has_value());
}

} // namespace

namespace {

// The binding's hash is XXH64: zstd stores the low 32 bits of XXH64 (seed 0) of a frame's
// content as the frame's checksum.
TEST(EntryIndexHash, IsXxh64AsZstdComputesIt) {
    // The published XXH64 value for empty input checks all 64 bits; the comparisons with zstd
    // below reach only the low half.
    EXPECT_EQ(onefile::xxh64("", 0, 0), 0xEF46DB3751D8E999ull);
    // The sizes lie around 4, 8 and 32 bytes, where XXH64 switches between its stripe loop and its
    // handling of the tail.
    for (size_t size : {1, 3, 4, 7, 8, 9, 31, 32, 33, 63, 64, 65, 1000, 100003}) {
        const std::string content = harness::random_bytes(size, size);
        const std::string frame = harness::zstd_cli(content, {"-q", "--check"});
        uint32_t stored = 0;
        for (int i = 3; i >= 0; --i) {
            // The checksum is the last four bytes of the frame, lowest byte first.
            stored = stored << 8 | static_cast<uint8_t>(frame[frame.size() - 4 + i]);
        }
        EXPECT_EQ(static_cast<uint32_t>(onefile::xxh64(content.data(), content.size(), 0)), stored)
            << size;
    }
}

} // namespace

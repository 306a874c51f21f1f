// The harness checked on its own: crafted archives and frames byte by byte, containers,
// trees, and Windows programs run under Wine through the test driver (the probe alone, no
// bootstrap involved).
#include "harness.h"

#include <zstd.h>

#include <gtest/gtest.h>

namespace {

using namespace harness;

// The output size comes from the frame header. A frame without a recorded size gets a 16 MiB
// buffer (1 << 24), far above the 393221 bytes of the largest content compressed here.
std::string decompress(std::string_view frame) {
    const auto size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    std::string out(size == ZSTD_CONTENTSIZE_UNKNOWN ? 1 << 24 : size, '\0');
    const size_t produced = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    EXPECT_FALSE(ZSTD_isError(produced)) << ZSTD_getErrorName(produced);
    // On failure the returned value is an error code in the form of a huge size, so it must not
    // reach resize; the caller gets an empty string and its comparison fails as well.
    out.resize(ZSTD_isError(produced) ? 0 : produced);
    return out;
}

TEST(HarnessArchive, EntryLayoutIsByteExact) {
    // The literal contains NUL bytes, so its length is given: 8 bytes of UTF-16 name with
    // terminator, 8 of size, 4 of CRC-32 and 3 of content make 23.
    const std::string expected("a\0\\\0b\0\0\0"
                               "\3\0\0\0\0\0\0\0"
                               "\xc2\x41\x24\x35"
                               "abc",
                               23);
    EXPECT_EQ(encode_entry({"a\\b", "abc"}), expected);
    // An archive ends with two zero bytes, which read as an entry with an empty name. Passing
    // false leaves them out, and an archive without entries consists of nothing else.
    EXPECT_EQ(encode_archive({{"a\\b", "abc"}}), expected + std::string(2, '\0'));
    EXPECT_EQ(encode_archive({{"a\\b", "abc"}}, false), expected);
    EXPECT_EQ(encode_archive({}), std::string(2, '\0'));
}

TEST(HarnessArchive, ChecksumsAndOverrides) {
    // The CRC-32 of no bytes is 0, and a computed 0 is stored as 1. The four-byte input below
    // reaches the same rule with content that is not empty.
    EXPECT_EQ(entry_checksum(""), 1u);
    EXPECT_EQ(entry_checksum("123456789"), 0xCBF43926u);
    // Four bytes whose CRC-32 is 0.
    EXPECT_EQ(entry_checksum(std::string("\x9d\x0a\xd9\x6d", 4)), 1u);

    // Each override goes into the entry as given: a lone surrogate that no valid UTF-8 name could
    // produce, size 99 (0x63) for four bytes of content, and checksum 0, which is not raised to 1
    // here.
    Entry entry{"x", "data"};
    entry.raw_name = std::u16string{0xD800, u'y'};
    entry.size = 99;
    entry.checksum = 0;
    EXPECT_EQ(encode_entry(entry), std::string("\x00\xd8y\0\0\0"
                                               "\x63\0\0\0\0\0\0\0"
                                               "\0\0\0\0"
                                               "data",
                                               22));
}

TEST(HarnessFrames, OptionsShapeTheHeader) {
    const std::string content = text_bytes(300000, 1);
    struct Case {
        const char* what;
        FrameOptions options;
        bool single_segment;
        std::optional<uint64_t> content_size;
        uint64_t window_size;
        bool checksum;
    };
    // The frame is a single segment when the size is recorded and the window holds the whole
    // content: 2^19 is above 300000, 2^17 is not. Its window size is then the content size. In
    // descriptor 0x89 the upper five bits are 17 and the lower three are 1, which means 2^(10+17)
    // plus one eighth of that, 2^24.
    const Case cases[] = {
        {"window 2^27 without size",
         {.window_log = 27, .content_size = false},
         false,
         std::nullopt,
         1ull << 27,
         false},
        {"window 2^17 with size",
         {.window_log = 17, .checksum = true},
         false,
         300000,
         1ull << 17,
         true},
        {"single segment", {.window_log = 19}, true, 300000, 300000, false},
        {"descriptor replaced",
         {.window_log = 27, .content_size = false, .window_descriptor = 0x89},
         false,
         std::nullopt,
         (1ull << 27) + (1ull << 24),
         false},
    };
    for (const Case& c : cases) {
        const std::string frame = compress_frame(content, c.options);
        const FrameHeader header = frame_header(frame);
        EXPECT_EQ(header.single_segment, c.single_segment) << c.what;
        EXPECT_EQ(header.content_size, c.content_size) << c.what;
        EXPECT_EQ(header.window_size, c.window_size) << c.what;
        EXPECT_EQ(header.has_checksum, c.checksum) << c.what;
        // A replaced descriptor declares a window other than the one used for compression, so that
        // frame is checked by its header alone.
        if (!c.options.window_descriptor)
            EXPECT_EQ(decompress(frame), content) << c.what;
    }
}

TEST(HarnessFrames, FlushPointsEndBlocks) {
    // Random bytes do not compress: every block is stored raw, so its size is its output.
    const std::string content = random_bytes(3 * 131072 + 5, 2);
    // flush_at holds offsets in the content, and flush_every counts from the start of the content,
    // not from the previous flush.
    const std::string frame = compress_frame(
        content, {.content_size = false, .flush_at = {1000, 1001}, .flush_every = 131072});
    std::vector<uint32_t> sizes;
    for (const Block& block : frame_blocks(frame)) {
        EXPECT_EQ(block.type, 0);
        sizes.push_back(block.size);
    }
    // Flushes at 1000 and 1001 give blocks of 1000 and 1. The next flush is due at 131072, which
    // leaves 130071. Two full steps follow, and the last 5 bytes end the frame.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{1000, 1, 130071, 131072, 131072, 5}));
    EXPECT_TRUE(frame_blocks(frame).back().last);
    EXPECT_EQ(decompress(frame), content);
}

TEST(HarnessFrames, ZstdProgramFrames) {
    const std::string content = text_bytes(200000, 3);
    const std::string from_file = zstd_cli(content, {"-5", "--no-check"});
    EXPECT_EQ(frame_header(from_file).content_size, content.size());
    EXPECT_FALSE(frame_header(from_file).has_checksum);
    EXPECT_EQ(decompress(from_file), content);
    // Read from a pipe, the content has no size known in advance, so the header cannot record one.
    // The checksum is there because --no-check is not passed this time.
    const std::string from_pipe = zstd_cli(content, {"-1"}, true);
    EXPECT_EQ(frame_header(from_pipe).content_size, std::nullopt);
    EXPECT_TRUE(frame_header(from_pipe).has_checksum);
    EXPECT_EQ(decompress(from_pipe), content);
}

TEST(HarnessContainers, LayoutAndDamage) {
    const std::string frame = compress_frame(encode_archive({{"f", "x"}}));
    const std::string container = wrap_container(frame);
    // Thirteen bytes surround the frame: 3 of header, 2 zero bytes and an 8-byte trailer. The test
    // stops here on another size, because the substr calls below depend on it.
    ASSERT_EQ(container.size(), frame.size() + 13);
    EXPECT_EQ(container.substr(0, 3), "QZY");
    EXPECT_EQ(container.substr(3, frame.size()), frame);
    std::string tail(2, '\0');
    // The trailer is little-endian and equals its own offset in the container: a 20-byte frame
    // gives 3 + 20 + 2 = 25, and the trailer starts at byte 25.
    for (uint64_t value = frame.size() + 5, i = 0; i < 8; ++i)
        tail += static_cast<char>(value >> (8 * i));
    EXPECT_EQ(container.substr(3 + frame.size()), tail);
    EXPECT_EQ(make_container({{"f", "x"}}), container);

    EXPECT_EQ(wrap_container(frame, {.header = "QZX", .tail = false}), "QZX" + frame);
    // With an empty frame the trailer starts at offset 5, after the header and the two zero bytes.
    EXPECT_EQ(wrap_container("", {.trailer = 0x0102}).substr(5),
              std::string("\x02\x01\0\0\0\0\0\0", 8));
}

TEST(HarnessTrees, ComparisonNamesEveryDifference) {
    TempDir dir("tree");
    fs::create_directories(dir.path() / "sub" / "empty");
    write_file(dir.path() / "sub" / "a.txt", "one");
    write_file(dir.path() / "b.bin", "two");
    const Tree tree = read_tree(dir.path());
    // Keys are relative paths with forward slashes. A directory is listed, with a slash at its
    // end, when it is empty; sub itself shows up through its contents alone.
    EXPECT_EQ(tree, (Tree{{"b.bin", "two"}, {"sub/a.txt", "one"}, {"sub/empty/", ""}}));

    // Two names that differ in case are one file, as on Windows: the later content "one" replaces
    // "old" under the key sub/a.txt. That makes this file equal on both sides, so the message must
    // not name it.
    const Tree expected =
        tree_of({{"sub\\a.txt", "old"}, {"b.bin", "tw0"}, {"SUB\\A.TXT", "one"}, {"gone", ""}});
    EXPECT_EQ(expected, (Tree{{"b.bin", "tw0"}, {"gone", ""}, {"sub/a.txt", "one"}}));
    const auto result = trees_equal(expected, tree);
    ASSERT_FALSE(result);
    const std::string message = result.message();
    EXPECT_NE(message.find("missing: gone"), std::string::npos) << message;
    EXPECT_NE(message.find("unexpected: sub/empty/"), std::string::npos) << message;
    EXPECT_NE(message.find("differs: b.bin (3 bytes expected, 3 found, first difference at "
                           "offset 2)"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("sub/a.txt"), std::string::npos) << message;
    EXPECT_TRUE(tree_matches(dir.path(), tree));
}

TEST(HarnessPaths, WindowsPathOfUnixPath) {
    EXPECT_EQ(windows_path("/tmp/a b/c.exe"), "Z:\\tmp\\a b\\c.exe");
    // The parent step is resolved and the slash at the end is kept, as a backslash.
    EXPECT_EQ(windows_path("/tmp/x/../y/"), "Z:\\tmp\\y\\");
}

class HarnessWineRun : public EndToEndTest {};

TEST_F(HarnessWineRun, ExitCodesAndOutputPassThrough) {
    // A Linux exit status carries 8 bits, so the large codes show that the full 32 bits arrive by
    // another way. 259 is STILL_ACTIVE, which a poll of the exit code would take for a running
    // process.
    for (const uint32_t code : {0u, 1u, 259u, 0x80000000u, 0xFFFFFFFFu}) {
        const RunResult result =
            run_windows({.program = probe_exe(),
                         .environment = {{"PROBE_EXIT_CODE", std::to_string(code)},
                                         {"PROBE_STDOUT", "out\n"},
                                         {"PROBE_STDERR", "\xc3\xa9rr"}}});
        EXPECT_EQ(result.exit_code, code);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.out, "out\n");
        EXPECT_EQ(result.err, "\xc3\xa9rr");
    }
}

TEST_F(HarnessWineRun, ArgumentsEnvironmentAndDirectoryReachTheProgram) {
    setenv("HARNESS_TEST_INHERITED", "from linux", 1);
    setenv("HARNESS_TEST_REMOVED", "x", 1);
    // These are the hard cases of Windows quoting: an empty argument, a space, a quotation mark, a
    // backslash before the closing quote, text outside ASCII and a line break.
    const std::vector<std::string> arguments{"",       "a b",          "q\"uote",
                                             "tail\\", "\xe4\xb8\xad", "two\nlines"};
    const RunResult result =
        run_with_probe({.program = probe_exe(),
                        .arguments = arguments,
                        .environment = {{"HARNESS_TEST_SET", "v=1"}, {"HARNESS_TEST_REMOVED", {}}},
                        .cwd = dir(),
                        .stdin_pipe = true});
    // Both variables leave the test process before the first check, so an early end of the test
    // cannot hand them on to later tests.
    unsetenv("HARNESS_TEST_INHERITED");
    unsetenv("HARNESS_TEST_REMOVED");
    EXPECT_EQ(result.exit_code, 0u);
    const ProbeReport report = read_probe_report(report_path());
    std::vector<std::string> argv{windows_path(probe_exe())};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(report.argv, argv);
    EXPECT_EQ(report.shell_argv, argv);
    EXPECT_EQ(report.pid, result.process_id);
    // The lookup uses another case than the variable was set with, since Windows ignores case in
    // environment names.
    EXPECT_EQ(report.env("harness_test_set"), "v=1");
    EXPECT_EQ(report.env("HARNESS_TEST_INHERITED"), "from linux");
    // A variable given without a value is removed for the program. It has to be absent, not
    // present and empty.
    EXPECT_EQ(report.env("HARNESS_TEST_REMOVED"), std::nullopt);
    EXPECT_EQ(report.cwd, windows_path(dir()));
    EXPECT_EQ(report.module_path, windows_path(probe_exe()));
    EXPECT_EQ(report.stdin_type, "pipe");
    EXPECT_EQ(report.stdout_type, "pipe");
}

TEST_F(HarnessWineRun, RawCommandLineAndSearch) {
    // The line must arrive unchanged, with its two spaces. Split by the Windows rules, \"x\" and y
    // join into one argument, and the backslash makes the next quotation mark literal: xy\".
    const std::string line = "onefile-probe  \"x\"y\\\" z";
    const RunResult result = run_with_probe({.program = probe_exe(),
                                             .command_line = line,
                                             .search = true,
                                             .cwd = probe_exe().parent_path()});
    EXPECT_EQ(result.exit_code, 0u);
    const ProbeReport report = read_probe_report(report_path());
    EXPECT_EQ(report.command_line, line);
    EXPECT_EQ(report.module_path, windows_path(probe_exe()));
    EXPECT_EQ(report.shell_argv, (std::vector<std::string>{"onefile-probe", "xy\"", "z"}));
}

TEST_F(HarnessWineRun, TimeOutAndRunningInTheBackground) {
    const RunResult timed_out = run_windows(
        {.program = probe_exe(), .environment = {{"PROBE_SLEEP_MS", "600000"}}, .timeout_ms = 500});
    EXPECT_TRUE(timed_out.timed_out);
    // 1460 is the Windows code ERROR_TIMEOUT; it stands in for the exit code of a program that was
    // stopped at its limit.
    EXPECT_EQ(timed_out.exit_code, 1460u);

    const fs::path release = dir() / "release";
    WindowsProcess process({.program = probe_exe(),
                            .environment = {{"PROBE_WAIT_FOR", windows_path(release)},
                                            {"PROBE_EXIT_CODE", "42"},
                                            probe_report_variable(report_path())}});
    // The report shows that the probe has started and has reached its own code. Asking whether it
    // runs before that would say little about the program.
    while (!fs::exists(report_path()))
        usleep(10000);
    EXPECT_TRUE(process.running());
    write_file(release, "");
    EXPECT_EQ(process.wait().exit_code, 42u);
    EXPECT_FALSE(process.running());
}

} // namespace

namespace {

// The forged content is what a sealed start must tell from the real one, and a start that
// checks CRC-32 only cannot: it must differ, keep the length and keep the checksum.
TEST(Harness, ForgedContentKeepsLengthAndCrcButNotTheBytes) {
    // Five bytes is the least that can work: CRC-32 maps four-byte contents one to one, so no two
    // of them share a checksum.
    for (size_t size : {5, 6, 64, 1000, 65537}) {
        const std::string content = harness::random_bytes(size, size);
        const std::string forged = harness::forge_same_crc(content, 0);
        EXPECT_EQ(forged.size(), content.size()) << size;
        EXPECT_NE(forged, content) << size;
        EXPECT_EQ(harness::entry_checksum(forged), harness::entry_checksum(content)) << size;
    }
}

} // namespace

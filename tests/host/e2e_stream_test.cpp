// The payload stream reader end to end: real bootstraps around crafted and damaged
// containers, run under Wine. A refused payload must end with its one-line message and
// exit code 2; an accepted one must unpack byte for byte and start the probe.
#include "harness.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace harness;

// puts writes through the runtime's text mode, which turns the newline into CR LF.
const std::string header_error = "Error, couldn't find attached data header.\r\n";
const std::string decode_error = "Error, couldn't decode attached data.\r\n";

// What the probe exits with, so that a run that reached the child is told from any other.
constexpr uint32_t probe_code = 0x5EED;

// Unpacked byte for byte: names with separators, non-ASCII, empty and CRC-0 content, data
// that does not compress (several output windows of it) and text that does.
std::vector<Entry> sample_entries() {
    return {
        {"probe.exe", probe_bytes()},
        {"readme.txt", text_bytes(100000, 11)},
        {"bin\\data.bin", random_bytes(700000, 12)},
        {"bin\\empty.dat", ""},
        {"bin\\crc-zero.bin", std::string("\x9d\x0a\xd9\x6d", 4)},
        {"share\\deep\\er\\text.log", text_bytes(3000000, 13)},
        {"\xc3\xa9t\xc3\xa9\\\xe4\xb8\xad.txt", "unicode name"},
    };
}

class StreamTest : public EndToEndTest {
  protected:
    RunResult run(const std::string& container) {
        const fs::path exe = build_bootstrap(container, build_options());
        return run_with_probe(
            {.program = exe, .environment = {{"PROBE_EXIT_CODE", std::to_string(probe_code)}}});
    }

    // The bootstrap started the probe from the target directory and ended with its code.
    void expect_probe_ran(const RunResult& result) {
        EXPECT_EQ(result.exit_code, probe_code) << result.out << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_probe_report(report_path()).module_path,
                  windows_path(target_dir() / "probe.exe"));
    }
};

// ---------------------------------------------------------------- refused payloads

enum class Left { nothing, every_entry, unchecked };

struct Damage {
    const char* name;
    std::function<std::string()> container;
    const std::string* message;
    // What the target directory holds afterwards.
    Left left;
};

void PrintTo(const Damage& damage, std::ostream* out) {
    *out << damage.name;
}

const std::vector<Entry>& small_entries() {
    static const std::vector<Entry> entries{{"a.txt", text_bytes(1000, 21)},
                                            {"dir\\b.bin", random_bytes(300000, 22)}};
    return entries;
}

std::string small_frame(const FrameOptions& options = {}) {
    return compress_frame(encode_archive(small_entries()), options);
}

std::string with_header(const std::string& header) {
    return wrap_container(small_frame(), {.header = header});
}

// A frame without content size keeps its window descriptor, which is then replaced.
std::string with_window_descriptor(uint8_t descriptor) {
    return wrap_container(
        small_frame({.window_log = 27, .content_size = false, .window_descriptor = descriptor}));
}

// The header's dictionary field set to a one-byte identifier.
std::string with_dictionary_id() {
    std::string frame = small_frame({.content_size = false});
    frame[4] = static_cast<char>(frame[4] | 1);
    frame.insert(6, 1, '\x07');
    return wrap_container(frame);
}

std::string without_terminator(bool tail) {
    return wrap_container(compress_frame(encode_archive(small_entries(), false)), {.tail = tail});
}

std::string cut_frame(size_t keep) {
    return wrap_container(small_frame().substr(0, keep), {.tail = false});
}

const Damage damages[] = {
    {"ModeByteX", [] { return with_header("QZX"); }, &header_error, Left::nothing},
    {"ModeByteLowerCase", [] { return with_header("QZy"); }, &header_error, Left::nothing},
    {"MagicWrong", [] { return with_header("QXY"); }, &header_error, Left::nothing},
    {"MagicSwapped", [] { return with_header("ZQY"); }, &header_error, Left::nothing},
    {"MagicAndModeZero", [] { return with_header(std::string(3, '\0')); }, &header_error,
     Left::nothing},
    {"NothingAfterHeader", [] { return std::string("QZY"); }, &decode_error, Left::nothing},
    {"CutInsideFrameHeader", [] { return cut_frame(3); }, &decode_error, Left::nothing},
    {"CutInsideData", [] { return cut_frame(small_frame().size() / 2); }, &decode_error,
     Left::unchecked},
    {"CutBeforeLastByte", [] { return cut_frame(small_frame().size() - 1); }, &decode_error,
     Left::unchecked},
    {"EndsBeforeTerminator", [] { return without_terminator(true); }, &decode_error,
     Left::every_entry},
    {"EndsBeforeTerminatorNoTail", [] { return without_terminator(false); }, &decode_error,
     Left::every_entry},
    {"EndsInsideContent",
     [] {
         return make_container({small_entries()[0], {"short.bin", "abc", {}, 1000, {}}});
     },
     &decode_error, Left::unchecked},
    {"WindowAboveLimit", [] { return with_window_descriptor(0x89); }, &decode_error, Left::nothing},
    {"WindowOf2GiB", [] { return with_window_descriptor(0xA8); }, &decode_error, Left::nothing},
    {"NamesADictionary", with_dictionary_id, &decode_error, Left::nothing},
    {"NotAFrame", [] { return wrap_container(random_bytes(5000, 23)); }, &decode_error,
     Left::nothing},
};

class StreamRefused : public StreamTest, public testing::WithParamInterface<Damage> {};

TEST_P(StreamRefused, StopsWithItsMessage) {
    const Damage& damage = GetParam();
    const RunResult result = run(damage.container());
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, *damage.message);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(report_path())) << "the probe was started";
    switch (damage.left) {
    case Left::nothing:
        EXPECT_FALSE(fs::exists(target_dir()));
        break;
    case Left::every_entry:
        EXPECT_TRUE(tree_matches(target_dir(), tree_of(small_entries())));
        break;
    case Left::unchecked:
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, StreamRefused, testing::ValuesIn(damages),
                         [](const auto& info) { return std::string(info.param.name); });

// The premises of the damaged frames above: each really is what its name says.
TEST(StreamDamageShapes, AreWhatTheyClaim) {
    EXPECT_EQ(frame_header(with_window_descriptor(0x89).substr(3)).window_size,
              (1ull << 27) + (1ull << 24));
    EXPECT_EQ(frame_header(with_window_descriptor(0x88).substr(3)).window_size, 1ull << 27);
    // Descriptor, window descriptor, one-byte dictionary identifier, no content size.
    EXPECT_EQ(frame_header(with_dictionary_id().substr(3)).header_size, 7u);
    EXPECT_GT(small_frame().size() / 2, frame_header(small_frame()).header_size);
}

// ---------------------------------------------------------------- accepted frames

struct Accepted {
    const char* name;
    std::function<std::string(const std::string& archive)> frame;
    ContainerOptions container = {};
};

std::string ours(const std::string& archive, const FrameOptions& options) {
    return compress_frame(archive, options);
}

constexpr size_t window_size = 131072;

// The reader asks for whole windows, so each decompression call starts at a multiple of
// the window. Here the last block starts 1000 bytes before such a boundary and ends after
// it, and the frame's content checksum is cut off (no tail either): the call that takes in
// the last block fills the window and uses up the input while the decoder still holds the
// block's rest, terminator included. Only another call can deliver it. (A complete frame
// cannot show this: the library keeps its last byte back until all output is taken.)
std::string output_pending_after_input(const std::string& archive) {
    const size_t edge = archive.size() / window_size * window_size;
    EXPECT_GT(archive.size() % window_size, 0u);
    EXPECT_LE(archive.size() - edge + 1000, window_size);
    std::string frame = ours(
        archive, {.level = 1, .content_size = false, .checksum = true, .flush_at = {edge - 1000}});
    frame.resize(frame.size() - 4);
    return frame;
}

const Accepted accepted[] = {
    {"Window2Pow27",
     [](const auto& a) { return ours(a, {.window_log = 27, .content_size = false}); }},
    {"SingleSegment", [](const auto& a) { return ours(a, {.window_log = 23}); }},
    {"Checksum", [](const auto& a) { return ours(a, {.checksum = true}); }},
    {"NoTail", [](const auto& a) { return ours(a, {}); }, {.tail = false}},
    {"FullWindowBlocks",
     [](const auto& a) {
         return ours(a, {.level = 1, .content_size = false, .flush_every = 131072});
     },
     {.tail = false}},
    {"OutputPendingAfterInput", output_pending_after_input, {.tail = false}},
    {"TinyBlocks", [](const auto& a) { return ours(a, {.flush_every = 1000}); }},
    {"TargetBlockSize", [](const auto& a) { return ours(a, {.target_block_size = 1340}); }},
    {"ZstdLevel1", [](const auto& a) { return zstd_cli(a, {"-1"}); }},
    {"ZstdLevel3NoCheck",
     [](const auto& a) {
         return zstd_cli(a, {"-3", "--no-check"});
     }},
    {"ZstdLevel9NoContentSize",
     [](const auto& a) {
         return zstd_cli(a, {"-9", "--no-content-size"});
     }},
    {"ZstdLevel19", [](const auto& a) { return zstd_cli(a, {"-19"}); }},
    {"ZstdLong27", [](const auto& a) { return zstd_cli(a, {"--long=27"}); }},
    {"ZstdTwoThreads",
     [](const auto& a) {
         return zstd_cli(a, {"-1", "-T2"});
     }},
    {"ZstdFromPipe", [](const auto& a) { return zstd_cli(a, {"-3"}, true); }},
    {"ZstdLongThreadsNoCheckNoSize",
     [](const auto& a) {
         return zstd_cli(a, {"-5", "--long=27", "-T2", "--no-check", "--no-content-size"});
     }},
};

void PrintTo(const Accepted& accepted, std::ostream* out) {
    *out << accepted.name;
}

class StreamAccepted : public StreamTest, public testing::WithParamInterface<Accepted> {};

TEST_P(StreamAccepted, UnpacksByteForByte) {
    const std::vector<Entry> entries = sample_entries();
    const RunResult result =
        run(wrap_container(GetParam().frame(encode_archive(entries)), GetParam().container));
    expect_probe_ran(result);
    EXPECT_TRUE(tree_matches(target_dir(), tree_of(entries)));
}

INSTANTIATE_TEST_SUITE_P(Frames, StreamAccepted, testing::ValuesIn(accepted),
                         [](const auto& info) { return std::string(info.param.name); });

// The frames above have the shapes their names promise.
TEST(StreamAcceptedShapes, HaveTheirShapes) {
    const std::string archive = encode_archive(sample_entries());
    auto header = [&](const char* name) {
        for (const Accepted& a : accepted)
            if (std::string(a.name) == name)
                return frame_header(a.frame(archive));
        throw std::runtime_error(name);
    };
    EXPECT_EQ(header("Window2Pow27").window_size, 1ull << 27);
    EXPECT_FALSE(header("Window2Pow27").single_segment);
    EXPECT_TRUE(header("SingleSegment").single_segment);
    EXPECT_TRUE(header("Checksum").has_checksum);
    const std::string pending = output_pending_after_input(archive);
    const std::vector<Block> blocks = frame_blocks(pending);
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks.back().type, 2) << "the last block should be compressed";
    EXPECT_TRUE(frame_header(pending).has_checksum);
    EXPECT_EQ(header("ZstdLevel9NoContentSize").content_size, std::nullopt);
    EXPECT_EQ(header("ZstdFromPipe").content_size, std::nullopt);
    EXPECT_EQ(header("ZstdLevel1").content_size, archive.size());
    EXPECT_FALSE(header("ZstdLevel3NoCheck").has_checksum);
    EXPECT_TRUE(header("ZstdLevel1").has_checksum);
}

// ---------------------------------------------------------------- the window limit

// An archive stream of exactly the given length: the probe, then one file that fills the
// rest with 1 MiB of text repeated, which compresses to little across the whole window.
std::vector<Entry> entries_of_length(uint64_t length) {
    const std::string block = text_bytes(1 << 20, 31);
    Entry big{"big.bin", ""};
    const uint64_t overhead = encode_archive({{"probe.exe", probe_bytes()}, big}).size();
    big.content.reserve(length - overhead);
    while (big.content.size() < length - overhead)
        big.content += block.substr(0, length - overhead - big.content.size());
    return {{"probe.exe", probe_bytes()}, big};
}

constexpr uint64_t window_limit = (1ull << 27) + 1;

class StreamWindowLimit : public StreamTest {};

TEST_F(StreamWindowLimit, SingleSegmentFrameOfTheLimitIsRead) {
    const std::vector<Entry> entries = entries_of_length(window_limit);
    const std::string archive = encode_archive(entries);
    ASSERT_EQ(archive.size(), window_limit);
    const std::string frame = compress_frame(archive, {.level = 1, .window_log = 28});
    ASSERT_TRUE(frame_header(frame).single_segment);
    ASSERT_EQ(frame_header(frame).window_size, window_limit);
    expect_probe_ran(run(wrap_container(frame)));
    EXPECT_TRUE(tree_matches(target_dir(), tree_of(entries)));
}

TEST_F(StreamWindowLimit, SingleSegmentFrameOneByteLongerIsRefused) {
    const std::string frame = compress_frame(encode_archive(entries_of_length(window_limit + 1)),
                                             {.level = 1, .window_log = 28});
    ASSERT_TRUE(frame_header(frame).single_segment);
    ASSERT_EQ(frame_header(frame).window_size, window_limit + 1);
    const RunResult result = run(wrap_container(frame));
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, decode_error);
    EXPECT_FALSE(fs::exists(target_dir()));
}

// A frame whose window of 2^27 bytes is used: the big file ends with a repeat of its
// beginning from a distance just below the window.
TEST_F(StreamWindowLimit, FullWindowOf2Pow27IsRead) {
    const std::string head = random_bytes((1 << 26) + 12345, 32);
    const std::string middle = text_bytes((1 << 27) - head.size() - 1000, 33);
    const std::vector<Entry> entries{{"probe.exe", probe_bytes()},
                                     {"far.bin", head + middle + head}};
    const std::string frame = compress_frame(
        encode_archive(entries),
        {.level = 1, .window_log = 27, .content_size = false, .long_distance = true});
    ASSERT_EQ(frame_header(frame).window_size, 1ull << 27);
    ASSERT_LT(frame.size(), entries[1].content.size() * 3 / 4) << "the repeat was not found";
    expect_probe_ran(run(wrap_container(frame)));
    EXPECT_TRUE(tree_matches(target_dir(), tree_of(entries)));
}

} // namespace

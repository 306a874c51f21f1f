// Starts that write many files: an indexed start decompresses on one thread while another
// writes, and what it reports and leaves behind must be what a start that writes the files
// one after another gives, which the build without an index does. Both run every case.
#include "fault_common.h"

namespace {

using namespace fault;

class WriteOrderTest : public EndToEndTest, public testing::WithParamInterface<Variant> {
  protected:
    CaseDir case_with(const std::string& image) {
        CaseDir c{dir() / "case"};
        fs::create_directories(c.dir);
        write_file(c.exe(), image);
        return c;
    }

    std::string link(const std::string& container) {
        return read_file(build_bootstrap(container, beside_program_build(GetParam())));
    }
};

// A folder stands where a file goes, so its open for writing fails; the last entry lies in
// a block that cannot be decoded. The decoder runs ahead of the writer and meets the damage
// while the failed open is still under way or not yet reported: the open failure must
// still be the one reported, and nothing after it written.
TEST_P(WriteOrderTest, OpenFailureIsReportedThoughDecodingFailsFurtherOn) {
    const std::vector<Entry> entries = {
        {"probe.exe", probe_bytes()},
        {"first.bin", random_bytes(10000, 41)},
        {"blocked\\here.bin", random_bytes(3000, 42)},
        // Far enough that decoding up to the blocked file never reaches the damaged block,
        // whatever the size of the probe before it: the reader decodes 128 KiB at a time.
        {"after\\one.bin", random_bytes(300000, 43)},
        {"after\\two.txt", text_bytes(3000, 44)},
        {"late.bin", random_bytes(20000, 45)},
    };
    // A block starts at the last entry, and is the frame's last: its header is turned into
    // one of the reserved type. The damage lies far from both ends of the payload, so the
    // entry index stays bound to it.
    const std::vector<Entry> before_late(entries.begin(), entries.end() - 1);
    const size_t late_offset = encode_archive(before_late, false).size();
    const std::string container = make_container(entries, {.flush_at = {late_offset}});
    const std::string frame = container.substr(3);
    const FrameHeader header = frame_header(frame);
    const std::vector<Block> blocks = frame_blocks(frame);
    size_t at = header.header_size;
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        at += 3 + (blocks[i].type == 1 ? 1 : blocks[i].size);
    ASSERT_TRUE(blocks.back().last);
    ASSERT_GT(at, 4096u);
    std::string damaged = container;
    damaged[3 + at] = static_cast<char>(damaged[3 + at] | 0x06);
    ASSERT_EQ(predict_unpack(damaged).end, Prediction::End::decode_error);

    const CaseDir c = case_with(with_payload(link(container), damaged));
    fs::create_directories(c.target() / "blocked/here.bin");
    const RunResult run = run_windows(probe_command(c, {no_splash}));

    EXPECT_EQ(run.exit_code, 2u) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, open_error(windows_path(c.target()) + "\\blocked\\here.bin"));
    EXPECT_FALSE(fs::exists(c.report())) << "the probe was started";
    // The files before the failed one, the folder in its way, and nothing after it: no
    // file, and no folder made for one.
    Tree expected = tree_of({entries.begin(), entries.begin() + 2});
    expected["blocked/here.bin/"] = "";
    EXPECT_TRUE(tree_matches(c.target(), expected));
}

// More files than the writer takes at once and a file larger than all the content it holds
// at once: every byte arrives, on a first start and on a repair of files at both ends.
TEST_P(WriteOrderTest, ManyFilesAndOneLargerThanTheWritersMemoryArriveWhole) {
    std::vector<Entry> entries = {{"probe.exe", probe_bytes()}};
    for (int i = 0; i < 150; ++i) {
        const std::string folder = "pkg" + std::to_string(i % 7) + "\\sub" + std::to_string(i % 3);
        entries.push_back({folder + "\\module" + std::to_string(i) + ".py",
                           i % 10 == 0 ? "" : text_bytes(500 + 97 * i, 100 + i)});
    }
    entries.push_back({"data\\large.bin", random_bytes(40 << 20, 99)});
    entries.push_back({"zz-last.txt", text_bytes(3000, 98)});
    const CaseDir c = case_with(link(make_container(entries)));

    const RunResult first = run_windows(probe_command(c, {no_splash}));
    EXPECT_EQ(first.exit_code, probe_code) << first.out << first.err;
    EXPECT_TRUE(tree_matches(c.target(), tree_of(entries)));

    write_file(c.target() / "pkg0/sub0/module21.py", "stale");
    fs::remove(c.target() / "zz-last.txt");
    write_file(c.target() / "data/large.bin", random_bytes(40 << 20, 97));
    const RunResult repair = run_windows(probe_command(c, {no_splash}));
    EXPECT_EQ(repair.exit_code, probe_code) << repair.out << repair.err;
    EXPECT_TRUE(tree_matches(c.target(), tree_of(entries)));
}

INSTANTIATE_TEST_SUITE_P(fault, WriteOrderTest, testing::ValuesIn(variants()), variant_name);

} // namespace

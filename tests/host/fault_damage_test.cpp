// Damaged payloads: header and frame-header bytes changed one at a time, random bit flips in
// the frame, containers cut short, impossible names and sizes. Every run must end with the
// header or decode error (exit code 2) or with a correct tree and the child's exit code:
// never a crash, a hang, or a file outside the target directory. The reference model of
// fault_common.h says to the byte which of these each run must give and what it leaves.
//
// Each case runs in a folder of its own. Damage that keeps the payload's length is patched
// into a copy of one linked image (the entry index stays bound to a payload damaged away from
// its ends, so an indexed start meets the damage while it writes in the background);
// containers of another length are linked each.
#include "fault_common.h"

#include <functional>
#include <random>

namespace {

using namespace fault;

const std::vector<Entry>& entries() {
    static const std::vector<Entry> all{
        {"probe.exe", probe_bytes()},
        {"a.txt", text_bytes(5000, 31)},
        {"dir\\b.bin", random_bytes(40000, 32)},
        {"dir\\sub\\c.txt", text_bytes(200000, 33)},
        {"empty.dat", ""},
        {"z.bin", random_bytes(70000, 34)},
    };
    return all;
}

// With a content checksum the decoder itself notices altered content at the frame's end.
const FrameOptions checked_frame{.content_size = true, .checksum = true};
// As onefile-pack writes frames: window 2^27, no content size, no checksum.
const FrameOptions toolkit_frame{.window_log = 27, .content_size = false};

struct Case {
    std::string label;
    std::string container;
    // What an undamaged container would have unpacked.
    Tree intended = tree_of(entries());
};

// The damages that change a byte: distinct from the original and from each other.
std::vector<uint8_t> replacements(uint8_t original) {
    std::set<uint8_t> values{uint8_t(original ^ 0x01), uint8_t(original ^ 0x80),
                             uint8_t(original ^ 0xFF), uint8_t(original == 0 ? 0x7F : 0x00)};
    return {values.begin(), values.end()};
}

std::string hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

class DamageTest : public EndToEndTest, public testing::WithParamInterface<Variant> {
  protected:
    const Variant& variant = GetParam();

    fs::path link(const std::string& container) {
        return build_bootstrap(container, beside_program_build(variant));
    }

    // Cases whose containers all have the length of `base`, patched into one image.
    void run_patched(const std::string& base, const std::vector<Case>& cases, Summary& summary) {
        const std::string image = read_file(link(base));
        run_cases(
            cases,
            [&](const Case& c, const CaseDir& dir) {
                write_file(dir.exe(), with_payload(image, c.container));
            },
            summary);
    }

    void run_linked(const std::vector<Case>& cases, Summary& summary) {
        run_cases(
            cases,
            [&](const Case& c, const CaseDir& dir) {
                fs::copy_file(link(c.container), dir.exe(), fs::copy_options::overwrite_existing);
            },
            summary);
    }

  private:
    void run_cases(const std::vector<Case>& cases,
                   const std::function<void(const Case&, const CaseDir&)>& place,
                   Summary& summary) {
        // A batch at a time keeps the copies of the image on disk few.
        constexpr size_t batch = 24;
        for (size_t first = 0; first < cases.size(); first += batch) {
            const size_t end = std::min(cases.size(), first + batch);
            std::vector<CaseDir> dirs;
            std::vector<Command> commands;
            for (size_t i = first; i < end; ++i) {
                CaseDir dir{this->dir() / ("case" + std::to_string(i))};
                fs::create_directories(dir.dir);
                place(cases[i], dir);
                dirs.push_back(dir);
                commands.push_back(probe_command(dir, {no_splash}));
            }
            const std::vector<RunResult> results = run_batch(commands);
            for (size_t i = first; i < end; ++i) {
                summary.count(judge(cases[i], dirs[i - first], results[i - first]));
                fs::remove_all(dirs[i - first].dir);
                fs::remove(dirs[i - first].report());
            }
        }
    }

    // Checks one run against the model; returns the outcome's label for the summary.
    std::string judge(const Case& c, const CaseDir& dir, const RunResult& run) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(run.timed_out) << "the bootstrap hung";
        EXPECT_TRUE(nothing_outside_target(dir));
        const Prediction prediction = predict_unpack(c.container);
        const Tree actual = tree_or_empty(dir.target());
        const int failures_before = failures();
        auto outcome = [&](const std::string& label) {
            return failures() == failures_before ? label : "unexpected";
        };

        if (prediction.end == Prediction::End::header_error) {
            EXPECT_EQ(run.exit_code, 2u);
            EXPECT_EQ(run.out, header_error);
            EXPECT_EQ(run.err, "");
            EXPECT_FALSE(fs::exists(dir.target())) << "written before the header was checked";
            return outcome("header error");
        }

        const bool plain = plain_names(prediction);
        const bool intact =
            prediction.end == Prediction::End::complete && predicted_tree(prediction) == c.intended;
        if (!plain) {
            // Damage turned a name into one that Windows may refuse: the run ends with the
            // model's end, or earlier with the open error for a path below the target.
            const std::string prefix =
                "Error, failed to open '" + windows_path(dir.target()) + "\\";
            const bool open_refused = run.exit_code == 2 && run.out.empty() &&
                                      run.err.starts_with(prefix) &&
                                      run.err.ends_with("' for writing.\r\n");
            if (open_refused)
                return outcome("open error for a damaged name");
        }
        if (prediction.end == Prediction::End::decode_error) {
            EXPECT_EQ(run.exit_code, 2u) << run.out << run.err;
            EXPECT_EQ(run.out, decode_error);
            EXPECT_EQ(run.err, "");
            if (plain)
                EXPECT_TRUE(trees_equal(predicted_tree(prediction), actual));
            return outcome("decode error");
        }
        if (plain)
            EXPECT_TRUE(trees_equal(predicted_tree(prediction), actual));
        EXPECT_EQ(run.exit_code, probe_code) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(fs::exists(dir.report())) << "the probe did not run";
        return outcome(intact ? "intact" : "altered content unpacked as the stream holds it");
    }

    static int failures() {
        const testing::TestResult* result =
            testing::UnitTest::GetInstance()->current_test_info()->result();
        int count = 0;
        for (int i = 0; i < result->total_part_count(); ++i)
            count += result->GetTestPartResult(i).failed();
        return count;
    }
};

// The large campaigns run with the default build only: once a patched payload no longer
// matches the entry index, the stream is read exactly as in a build without one.
class DamageCampaignTest : public DamageTest {};

std::string container_of(const FrameOptions& frame) {
    return make_container(entries(), frame);
}

TEST_P(DamageTest, PayloadHeaderBytes) {
    Summary summary("payload header: each of its 3 bytes changed", variant.name);
    const std::string base = container_of(checked_frame);
    std::vector<Case> cases;
    for (size_t position = 0; position < 3; ++position) {
        for (uint8_t value : replacements(base[position])) {
            std::string damaged = base;
            damaged[position] = static_cast<char>(value);
            cases.push_back({"byte " + std::to_string(position) + " = " + hex(value), damaged});
        }
    }
    run_patched(base, cases, summary);
}

// The frame header and the first block header, byte by byte, in both kinds of frame.
TEST_P(DamageCampaignTest, FrameHeaderBytes) {
    Summary summary("frame header and first block header: each byte changed", variant.name);
    for (const auto& [label, options] :
         {std::pair{"checked frame", checked_frame}, std::pair{"toolkit frame", toolkit_frame}}) {
        const std::string base = container_of(options);
        const size_t header = frame_header(base.substr(3)).header_size + 3;
        std::vector<Case> cases;
        for (size_t position = 3; position < 3 + header; ++position) {
            for (uint8_t value : replacements(base[position])) {
                std::string damaged = base;
                damaged[position] = static_cast<char>(value);
                cases.push_back(
                    {std::string(label) + ": byte " + std::to_string(position) + " = " + hex(value),
                     damaged});
            }
        }
        run_patched(base, cases, summary);
    }
}

// Flips anywhere in a checked frame; in a toolkit frame, whose decoder cannot notice altered
// content, only flips that do not hand a damaged probe to the launch are tried (such a child
// could end in any way at all).
TEST_P(DamageCampaignTest, RandomBitFlipsInFrame) {
    Summary summary("random single-bit flips in the frame", variant.name);
    const uint64_t seed = std::getenv("ONEFILE_FAULT_SEED")
                              ? std::strtoull(std::getenv("ONEFILE_FAULT_SEED"), nullptr, 0)
                              : 0xF1195;
    SCOPED_TRACE("seed " + hex(seed) + " (set ONEFILE_FAULT_SEED to repeat another)");
    std::mt19937_64 random(seed);
    constexpr size_t flips_per_frame = 60;
    unsigned skipped = 0;
    for (const auto& [label, options] :
         {std::pair{"checked frame", checked_frame}, std::pair{"toolkit frame", toolkit_frame}}) {
        const std::string base = container_of(options);
        const size_t frame_end = base.size() - 10;
        std::vector<Case> cases;
        while (cases.size() < flips_per_frame) {
            const size_t position = 3 + random() % (frame_end - 3);
            const unsigned bit = random() % 8;
            std::string damaged = base;
            damaged[position] = static_cast<char>(damaged[position] ^ (1 << bit));
            const Prediction prediction = predict_unpack(damaged);
            if (prediction.end == Prediction::End::complete &&
                (prediction.files.empty() || prediction.files[0].second != probe_bytes())) {
                ++skipped;
                continue;
            }
            cases.push_back({std::string(label) + ": bit " + std::to_string(bit) + " of byte " +
                                 std::to_string(position),
                             damaged});
        }
        run_patched(base, cases, summary);
    }
    summary.note("seed " + hex(seed) + "; " + std::to_string(skipped) +
                 " drawn flips skipped: they would launch a damaged probe");
}

// The filler and the trailer after the frame are never read.
TEST_P(DamageTest, TailBytes) {
    Summary summary("filler and trailer after the frame: each byte changed", variant.name);
    const std::string base = container_of(toolkit_frame);
    std::vector<Case> cases;
    for (size_t position = base.size() - 10; position < base.size(); ++position) {
        std::string damaged = base;
        damaged[position] = static_cast<char>(damaged[position] ^ 0xA5);
        cases.push_back({"byte " + std::to_string(position), damaged});
    }
    run_patched(base, cases, summary);
}

// A frame of raw blocks of 131072 bytes and less, and an RLE block of the stream's last
// three bytes (which must be alike) at its end. Its header announces a checksum, but the
// frame ends before it, as in a container cut there.
std::string frame_cut_before_checksum(std::string_view stream) {
    std::string frame("\x28\xb5\x2f\xfd\x04", 5);
    frame += static_cast<char>((27 - 10) << 3);
    auto block = [&](bool last, int type, size_t size) {
        const uint32_t header = uint32_t(size << 3) | uint32_t(type << 1) | (last ? 1 : 0);
        frame.append({static_cast<char>(header), static_cast<char>(header >> 8),
                      static_cast<char>(header >> 16)});
    };
    const size_t raw_end = stream.size() - 3;
    for (size_t at = 0; at < raw_end; at += 131072) {
        const size_t size = std::min<size_t>(131072, raw_end - at);
        block(false, 0, size);
        frame.append(stream.substr(at, size));
    }
    block(true, 1, 3);
    frame += stream[raw_end];
    return frame;
}

// The probe padded so that its content ends with a zero byte exactly where an output window
// of the reader ends (the entry's header takes 32 bytes).
Entry probe_to_window_end() {
    const size_t end = (32 + probe_bytes().size() + 1 + 131071) / 131072 * 131072;
    return {"probe.exe", probe_bytes() + std::string(end - 32 - probe_bytes().size() - 1, 'p') +
                             std::string(1, '\0')};
}

// Containers cut short: inside the payload header, the frame header, the data and the
// checksum, and with only the tail missing. (An empty payload cannot be linked at all.)
TEST_P(DamageTest, Truncation) {
    Summary summary("container cut short (linked at its new length)", variant.name);
    const std::string base = container_of(checked_frame);
    const size_t frame_end = base.size() - 10;
    std::set<size_t> cuts{
        1, 2, 3, 4, 7, 8, 12, 15, frame_end - 4, frame_end - 1, frame_end, frame_end + 2};
    for (size_t i = 1; i <= 12; ++i)
        cuts.insert(15 + (frame_end - 20) * i / 13);
    std::vector<Case> cases;
    for (size_t cut : cuts)
        cases.push_back({"cut at " + std::to_string(cut) + " of " + std::to_string(base.size()),
                         base.substr(0, cut)});
    // Cut before its checksum, a frame leaves no input byte back that would show that the
    // decoder still holds output: here the terminator, after a content piece that ends
    // exactly where the reader's output window ends.
    const std::vector<Entry> held{probe_to_window_end()};
    cases.push_back({"frame cut before its checksum, the terminator still in the decoder",
                     "QZY" + frame_cut_before_checksum(encode_archive(held)), tree_of(held)});
    run_linked(cases, summary);
}

// Names and sizes that no writer produces.
TEST_P(DamageTest, ImpossibleNamesAndSizes) {
    Summary summary("over-long names, sizes beyond the stream", variant.name);
    const Entry probe{"probe.exe", probe_bytes()};
    // 1023 units in components that Windows accepts.
    std::string longest;
    while (longest.size() < 1023)
        longest += longest.size() % 200 == 199 ? '\\' : 'n';
    const std::string longer = std::string(1024, 'n');
    auto archive = [](const std::vector<Entry>& list, bool terminator = true) {
        return wrap_container(compress_frame(encode_archive(list, terminator), toolkit_frame));
    };
    const std::string content = text_bytes(100000, 35);
    const Entry at_limit{longest, "at the limit"};
    const std::vector<Case> cases{
        {"name of 1023 units", archive({probe, at_limit}), tree_of({probe, at_limit})},
        {"name of 1024 units", archive({probe, {longer, "never written"}})},
        {"name of 1024 units, stream ends inside it",
         wrap_container(compress_frame(encode_archive({probe}, false) + std::string(2048, 'n'),
                                       toolkit_frame))},
        {"size one byte larger than the content",
         archive({probe, {"big.txt", content, {}, content.size() + 1, {}}})},
        {"size 2^40", archive({probe, {"big.txt", content, {}, uint64_t(1) << 40, {}}})},
        {"size 2^64 - 1", archive({probe, {"big.txt", content, {}, ~uint64_t(0), {}}})},
        {"size larger, no terminator",
         archive({probe, {"big.txt", content, {}, content.size() + 100, {}}}, false)},
        {"size smaller than the content",
         archive({probe, {"small.txt", content, {}, content.size() / 2, {}}})},
    };
    run_linked(cases, summary);
}

INSTANTIATE_TEST_SUITE_P(fault, DamageTest, testing::ValuesIn(variants()), variant_name);
INSTANTIATE_TEST_SUITE_P(fault, DamageCampaignTest, testing::Values(variants().front()),
                         variant_name);

} // namespace

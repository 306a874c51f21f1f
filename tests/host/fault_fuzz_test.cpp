// A bounded coverage-guided campaign against the payload stream reader and the unpacker's
// archive walk (fuzz/stream_fuzz.cpp, built with clang's libFuzzer and sanitizers by
// fuzz/run.sh). The campaign fails on any crash, sanitizer report, leak or disagreement with
// the reference decode; its input is then kept in build/fuzz/artifacts.
#include "fault_common.h"

#include <regex>

namespace {

using namespace fault;

// The parameter is the campaign's length in seconds.
class StreamFuzz : public testing::TestWithParam<unsigned> {};

std::optional<uint64_t> statistic(const std::string& output, const std::string& name) {
    const std::regex line("stat::" + name + ": *([0-9]+)");
    std::smatch match;
    if (!std::regex_search(output, match, line))
        return std::nullopt;
    return std::stoull(match[1]);
}

TEST_P(StreamFuzz, BoundedCampaign) {
    Summary summary("stream reader and archive walk under libFuzzer (" +
                        std::to_string(GetParam()) + " s, ASan and UBSan)",
                    "host");
    const fs::path script = fs::path(ONEFILE_SOURCE_DIR) / "fuzz" / "run.sh";
    const HostResult run =
        run_host({"bash", script.string(), std::to_string(GetParam())}, (GetParam() + 600) * 1000);
    EXPECT_EQ(run.status, 0) << run.out
                             << run.err.substr(run.err.size() > 6000 ? run.err.size() - 6000 : 0);
    const auto executed = statistic(run.err, "number_of_executed_units");
    ASSERT_TRUE(executed) << "no final statistics from the fuzzer:\n" << run.err;
    EXPECT_GT(*executed, 0u);
    summary.count(run.status == 0 ? "no crash, leak or mismatch" : "failed", *executed);
    if (const auto added = statistic(run.err, "new_units_added"))
        summary.note(std::to_string(*added) + " inputs added to the corpus");
}

INSTANTIATE_TEST_SUITE_P(fault, StreamFuzz, testing::Values(40u));

} // namespace

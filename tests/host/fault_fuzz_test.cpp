// Bounded coverage-guided campaigns, side by side (fuzz/run.sh builds the targets with clang's
// libFuzzer and sanitizers): the payload stream reader and the unpacker's archive walk
// (fuzz/stream_fuzz.cpp), and the toolkit's readers of executables and payloads
// (fuzz/image_fuzz.cpp). A campaign fails on any crash, sanitizer report, leak or
// disagreement its target checks for; its input is then kept in
// build/fuzz/campaigns/TARGET/artifacts.
#include "fault_common.h"

#include <regex>

namespace {

using namespace fault;

struct Campaign {
    const char* target;
    const char* fault;
};

const Campaign campaigns[] = {
    {"stream_fuzz", "stream reader and archive walk under libFuzzer"},
    {"image_fuzz", "toolkit's readers of executables and payloads under libFuzzer"},
};

// The parameter is the campaigns' length in seconds.
class Fuzz : public testing::TestWithParam<unsigned> {};

std::optional<uint64_t> statistic(const std::string& output, const std::string& name) {
    const std::regex line("stat::" + name + ": *([0-9]+)");
    std::smatch match;
    if (!std::regex_search(output, match, line))
        return std::nullopt;
    return std::stoull(match[1]);
}

// What run.sh printed of one campaign: the lines after "== TARGET ==" up to the next such.
std::string campaign_output(const std::string& output, const std::string& target) {
    const std::string header = "== " + target + " ==\n";
    const size_t start = output.find(header);
    if (start == std::string::npos)
        return "";
    const size_t end = output.find("\n== ", start + header.size());
    return output.substr(start + header.size(), end == std::string::npos
                                                    ? std::string::npos
                                                    : end + 1 - start - header.size());
}

TEST_P(Fuzz, BoundedCampaignsSideBySide) {
    const std::string seconds = std::to_string(GetParam());
    std::vector<std::string> command = {
        "bash", (fs::path(ONEFILE_SOURCE_DIR) / "fuzz" / "run.sh").string(), seconds};
    std::vector<std::unique_ptr<Summary>> summaries;
    for (const Campaign& campaign : campaigns) {
        command.push_back(campaign.target);
        summaries.push_back(std::make_unique<Summary>(
            std::string(campaign.fault) + " (" + seconds + " s, ASan and UBSan)", "host"));
    }
    const HostResult run = run_host(command, (GetParam() + 600) * 1000);
    EXPECT_EQ(run.status, 0) << run.err
                             << run.out.substr(run.out.size() > 12000 ? run.out.size() - 12000 : 0);
    for (size_t i = 0; i < std::size(campaigns); ++i) {
        SCOPED_TRACE(campaigns[i].target);
        const std::string output = campaign_output(run.out, campaigns[i].target);
        const auto executed = statistic(output, "number_of_executed_units");
        ASSERT_TRUE(executed) << "no final statistics from the fuzzer:\n" << output;
        EXPECT_GT(*executed, 0u);
        // libFuzzer ends a campaign that found nothing with "Done N runs in S second(s)".
        const bool clean = output.find("\nDone ") != std::string::npos;
        EXPECT_TRUE(clean) << output;
        summaries[i]->count(clean ? "no crash, leak or mismatch" : "failed", *executed);
        if (const auto added = statistic(output, "new_units_added"))
            summaries[i]->note(std::to_string(*added) + " inputs added to the corpus");
    }
}

INSTANTIATE_TEST_SUITE_P(fault, Fuzz, testing::Values(40u));

} // namespace

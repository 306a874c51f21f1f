// Starts that meet: several first starts at once on an empty target directory, and a start
// while an earlier start's application is still running from the target directory and
// holds its files. Concurrent writers let readers and writers in and write the same bytes,
// so all starts must succeed with a byte-exact tree; a file in use can only be
// rewritten when it is not current, and then the start fails with the open error, leaving
// every other file as it was.
#include "fault_common.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

using namespace fault;

const std::vector<Entry>& entries() {
    static const std::vector<Entry> all{
        {"probe.exe", probe_bytes()},
        {"lib\\core.dll", random_bytes(3'000'000, 51)},
        {"lib\\empty.dat", ""},
        {"data\\table.bin", text_bytes(4'000'000, 52)},
        {"data\\b.bin", random_bytes(1'500'000, 53)},
        {"readme.txt", text_bytes(20'000, 54)},
    };
    return all;
}

class ConcurrentTest : public EndToEndTest, public testing::WithParamInterface<Variant> {
  protected:
    fs::path link(const std::vector<Entry>& list) {
        return build_bootstrap(make_container(list), beside_program_build(GetParam()));
    }

    // The probe's report for one of several instances sharing a case folder.
    fs::path report_of(const CaseDir& c, size_t instance) const {
        return c.dir.parent_path() /
               (c.dir.filename().string() + "-" + std::to_string(instance) + ".report");
    }

    // The entries for the probe's PROBE_CHECK_FILES: each start's application checks that
    // every file is byte-exact, again and again for a while, as other starts go on.
    fs::path file_list() const {
        const fs::path list = dir() / "files.txt";
        std::string text;
        for (const Entry& entry : entries()) {
            char checksum[16];
            snprintf(checksum, sizeof checksum, "%08x", entry_checksum(entry.content));
            text += std::to_string(entry.content.size()) + " " + checksum + " " + entry.name + "\n";
        }
        write_file(list, text);
        return list;
    }

    Command instance_command(const CaseDir& c, size_t instance, std::vector<EnvChange> env = {}) {
        Command command = probe_command(c, std::move(env));
        command.environment.push_back(probe_report_variable(report_of(c, instance)));
        return command;
    }
};

TEST_P(ConcurrentTest, SimultaneousFirstStarts) {
    Summary summary("simultaneous first starts on an empty target directory", GetParam().name);
    const fs::path exe = link(entries());
    constexpr unsigned rounds = 5;
    for (unsigned starts : {2u, 4u}) {
        for (unsigned round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::to_string(starts) + " starts, round " + std::to_string(round));
            const CaseDir c = make_case(
                dir(), "starts" + std::to_string(starts) + "-" + std::to_string(round), exe);
            const std::vector<EnvChange> checking = {
                {"PROBE_CHECK_FILES", windows_path(file_list())}, {"PROBE_CHECK_FILES_MS", "1500"}};
            std::vector<std::unique_ptr<WindowsProcess>> running;
            for (unsigned i = 0; i < starts; ++i)
                running.push_back(
                    std::make_unique<WindowsProcess>(instance_command(c, i, checking)));
            unsigned ran = 0;
            for (unsigned i = 0; i < starts; ++i) {
                RunResult result = running[i]->wait();
                if (is_wine_launch_failure(result))
                    result = run_windows(instance_command(c, i, checking), nullptr, 2);
                EXPECT_FALSE(result.timed_out);
                // Every start reaches the child: a start that finds a file being written by
                // another waits for it, or finds it current once the other is done.
                EXPECT_EQ(result.exit_code, probe_code)
                    << "start " << i << " of " << starts << ": stdout '" << result.out
                    << "', stderr '" << result.err << "'";
                EXPECT_EQ(result.out + result.err, "");
                // No application ever sees a file that is not byte-exact: a start that
                // finds a file being written waits for it, and none cuts a file that another
                // start has found current.
                if (result.exit_code == probe_code) {
                    const ProbeReport report = read_probe_report(report_of(c, i));
                    EXPECT_GT(report.file_checks, 0u);
                    EXPECT_EQ(report.file_mismatches, std::vector<std::string>{})
                        << "start " << i << " of " << starts;
                    if (!report.file_mismatches.empty())
                        summary.count(std::to_string(starts) + " at once: a file not byte-exact");
                }
                if (result.exit_code == probe_code && result.out.empty() && result.err.empty()) {
                    ++ran;
                    summary.count(std::to_string(starts) + " at once: ran");
                } else {
                    summary.count(std::to_string(starts) + " at once: failed");
                }
            }
            EXPECT_GT(ran, 0u) << "no start reached the child";
            const Tree actual = tree_or_empty(c.target());
            const bool exact = trees_equal(tree_of(entries()), actual);
            EXPECT_TRUE(trees_equal(tree_of(entries()), actual));
            EXPECT_TRUE(nothing_outside_target(c));
            if (!exact)
                summary.lost(1);
        }
    }
}

// A start that meets a file being written, by another start that holds it refusing other
// writers, waits for it and then finds it current: it neither fails nor cuts it.
TEST_P(ConcurrentTest, SecondStartWaitsForAFileBeingWritten) {
    Summary summary("second start while another writes a file", GetParam().name);
    const CaseDir c = make_case(dir(), "case", link(entries()));
    {
        const RunResult first = run_windows(probe_command(c));
        ASSERT_EQ(first.exit_code, probe_code) << first.out << first.err;
    }
    const fs::path written = c.target() / "data" / "table.bin";
    const fs::path source = dir() / "table.bin";
    write_file(source, read_file(written));
    write_file(written, "stale");
    const fs::path ready = dir() / "ready";
    WindowsProcess writer(
        {.program = target_build_dir() / "tests" / "support" / "onefile-overwrite.exe",
         .arguments = {windows_path(written), windows_path(source), "3000", windows_path(ready)}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::exists(ready) && writer.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(ready)) << "the writer did not open the file";

    const RunResult second = run_windows(instance_command(c, 2));
    EXPECT_EQ(writer.wait().exit_code, 0u);
    EXPECT_EQ(second.exit_code, probe_code) << second.out << second.err;
    EXPECT_EQ(second.out + second.err, "");
    EXPECT_TRUE(tree_matches(c.target(), tree_of(entries())));
    summary.count(second.exit_code == probe_code ? "waited, then found it current" : "failed");
}

// An earlier start's probe runs from the target directory until its release file appears.
class RunningInstance {
  public:
    RunningInstance(const Command& command, fs::path report, fs::path release)
        : report_(std::move(report)), release_(std::move(release)) {
        Command waiting = command;
        waiting.environment.push_back({"PROBE_WAIT_FOR", windows_path(release_)});
        process_ = std::make_unique<WindowsProcess>(waiting);
        // The probe writes its report once it holds what it was asked to hold.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!fs::exists(report_)) {
            if (!process_->running())
                throw std::runtime_error("the first instance ended early");
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the first instance did not start its probe");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // A test that stopped early still lets the probe go; the process ends with the
    // WindowsProcess in any case.
    ~RunningInstance() {
        if (process_)
            std::ofstream(release_).flush();
    }
    RunResult release() {
        write_file(release_, "");
        RunResult result = process_->wait();
        process_.reset();
        return result;
    }
    ProbeReport report() const {
        return read_probe_report(report_);
    }

  private:
    fs::path report_;
    fs::path release_;
    std::unique_ptr<WindowsProcess> process_;
};

std::map<std::string, fs::file_time_type> write_times(const fs::path& root) {
    std::map<std::string, fs::file_time_type> times;
    for (const auto& item : fs::recursive_directory_iterator(root))
        if (item.is_regular_file())
            times[item.path().lexically_relative(root).generic_string()] = item.last_write_time();
    return times;
}

// All files current: the second start writes nothing (empty entries aside), even with the
// probe's executable running and another file held without sharing.
TEST_P(ConcurrentTest, SecondStartWhileFilesInUseAreCurrent) {
    Summary summary("second start while the application runs from the target directory",
                    GetParam().name);
    const fs::path exe = link(entries());
    const CaseDir c = make_case(dir(), "case", exe);
    const fs::path held = c.target() / "logs" / "app.log";
    {
        const RunResult first = run_windows(probe_command(c));
        ASSERT_EQ(first.exit_code, probe_code) << first.out << first.err;
    }
    fs::create_directories(held.parent_path());
    RunningInstance running(instance_command(c, 1, {{"PROBE_HOLD_FILE", windows_path(held)}}),
                            report_of(c, 1), dir() / "release");
    ASSERT_EQ(running.report().hold_file_opened, true);
    auto before = write_times(c.target());

    const RunResult second = run_windows(instance_command(c, 2));
    EXPECT_EQ(second.exit_code, probe_code) << second.out << second.err;
    EXPECT_EQ(second.out + second.err, "");
    Tree expected = tree_of(entries());
    expected["logs/app.log"] = "";
    EXPECT_TRUE(tree_matches(c.target(), expected));
    auto after = write_times(c.target());
    // Empty entries never match their checksum and are written on every start.
    before.erase("lib/empty.dat");
    after.erase("lib/empty.dat");
    EXPECT_EQ(before, after) << "a current file was written again";
    EXPECT_EQ(running.release().exit_code, probe_code);
    summary.count(second.exit_code == probe_code ? "started, nothing rewritten" : "failed");
}

// A changed file that is in use cannot be rewritten: the start ends with the open error
// naming it; the files before it are updated, it and the files after it stay as they were,
// and once the application has ended the next start completes the update.
TEST_P(ConcurrentTest, ChangedFileInUse) {
    Summary summary("update while a changed file is in use", GetParam().name);
    // Version 2 starts a copy of the probe and changes everything but the last file,
    // including the probe's executable that version 1's application runs from.
    std::vector<Entry> version1 = {entries()[0], entries()[1], entries()[4], entries()[5]};
    std::vector<Entry> version2 = {{"app.exe", probe_bytes()},
                                   {"lib\\core.dll", random_bytes(3'000'000, 61)},
                                   {"probe.exe", probe_bytes() + "version 2"},
                                   {"data\\b.bin", random_bytes(1'000'000, 62)},
                                   entries()[5]};
    const CaseDir c = make_case(dir(), "case", link(version1));
    const fs::path exe2 = c.dir / "boot2.exe";
    fs::copy_file(link(version2), exe2);
    {
        const RunResult first = run_windows(probe_command(c));
        ASSERT_EQ(first.exit_code, probe_code) << first.out << first.err;
    }
    RunningInstance running(instance_command(c, 1), report_of(c, 1), dir() / "release");

    Command update = instance_command(c, 2);
    update.program = exe2;
    const RunResult refused = run_windows(update);
    EXPECT_EQ(refused.exit_code, 2u);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, open_error(windows_path(c.target() / "probe.exe")));
    const Tree partly{{"app.exe", version2[0].content},
                      {"lib/core.dll", version2[1].content},
                      {"probe.exe", version1[0].content},
                      {"data/b.bin", version1[2].content},
                      {"readme.txt", version1[3].content}};
    const bool kept = tree_matches(c.target(), partly);
    EXPECT_TRUE(tree_matches(c.target(), partly));
    EXPECT_EQ(running.release().exit_code, probe_code);

    const RunResult completed = run_windows(update);
    EXPECT_EQ(completed.exit_code, probe_code) << completed.out << completed.err;
    EXPECT_TRUE(tree_matches(c.target(), tree_of(version2)));
    summary.count(refused.exit_code == 2 && kept ? "open error, other files kept" : "failed");
    summary.count(completed.exit_code == probe_code ? "update completed after the end" : "failed");
}

// A file that the application holds without any sharing cannot even be checksummed, so it
// counts as changed: the start fails on it with the open error and the file keeps its
// content.
TEST_P(ConcurrentTest, FileHeldWithoutSharing) {
    Summary summary("second start while a file is held without sharing", GetParam().name);
    const CaseDir c = make_case(dir(), "case", link(entries()));
    {
        const RunResult first = run_windows(probe_command(c));
        ASSERT_EQ(first.exit_code, probe_code) << first.out << first.err;
    }
    const fs::path held = c.target() / "data" / "table.bin";
    RunningInstance running(instance_command(c, 1, {{"PROBE_HOLD_FILE", windows_path(held)}}),
                            report_of(c, 1), dir() / "release");
    ASSERT_EQ(running.report().hold_file_opened, true);

    const RunResult second = run_windows(instance_command(c, 2));
    EXPECT_EQ(second.exit_code, 2u);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, open_error(windows_path(held)));
    const bool kept = tree_matches(c.target(), tree_of(entries()));
    EXPECT_TRUE(tree_matches(c.target(), tree_of(entries())));
    EXPECT_EQ(running.release().exit_code, probe_code);
    summary.count(second.exit_code == 2 && kept ? "open error, every file kept" : "failed");
}

INSTANTIATE_TEST_SUITE_P(fault, ConcurrentTest, testing::ValuesIn(variants()), variant_name);

} // namespace

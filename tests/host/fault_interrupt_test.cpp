// Interrupted first starts: a bootstrap ended by TerminateProcess at staggered moments of
// its first start (through the test driver's time-out), and the states such an end leaves
// laid out on disk directly: files complete up to an entry, one file cut at a content piece.
// After any of them every file on disk is a prefix of its archived content, and the next
// start writes what is missing, so that the tree is byte-exact and the child starts.
#include "fault_common.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace {

using namespace fault;

// Some MB in files of both kinds, so that kills land before, inside and between files.
const std::vector<Entry>& entries() {
    static const std::vector<Entry> all{
        {"probe.exe", probe_bytes()},
        {"lib\\core.dll", random_bytes(3'000'000, 41)},
        {"lib\\ui.dll", random_bytes(1'200'000, 42)},
        {"data\\table.bin", text_bytes(3'000'000, 43)},
        {"data\\empty.dat", ""},
        {"data\\small.txt", text_bytes(900, 44)},
        {"share\\a.txt", text_bytes(2'000'000, 45)},
        {"share\\b.bin", random_bytes(2'000'000, 46)},
        {"share\\deep\\c.bin", random_bytes(700'000, 47)},
        {"readme.txt", text_bytes(60'000, 48)},
    };
    return all;
}

// Wine shows a program as the first word of its command line (which for the bootstrap's
// child is the bootstrap's path too).
std::vector<pid_t> processes_started_as(const std::string& program) {
    std::vector<pid_t> found;
    for (const RunningProcess& process : running_processes())
        if (process.command_line.substr(0, process.command_line.find('\0')) == program)
            found.push_back(process.pid);
    std::sort(found.begin(), found.end());
    return found;
}

// What the target directory holds so far; files may come and go while it is read.
uint64_t bytes_below(const fs::path& root) {
    uint64_t total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored))
            total +=
                it->file_size(ignored) == static_cast<uintmax_t>(-1) ? 0 : it->file_size(ignored);
    }
    return total;
}

std::string host_name(const Entry& entry) {
    std::string name = entry.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// Where an interrupted start stopped, as far as the disk tells.
struct Landing {
    std::string point;
    // Files holding anything but a prefix of their content: bytes the stream never held.
    std::vector<std::string> foreign;
};

Landing landing_of(const Tree& actual) {
    Landing landing;
    size_t complete = 0, partial = 0, missing = 0;
    for (const Entry& entry : entries()) {
        const auto found = actual.find(host_name(entry));
        if (found == actual.end()) {
            ++missing;
        } else if (!entry.content.starts_with(found->second)) {
            landing.foreign.push_back(found->first);
        } else if (found->second.size() == entry.content.size()) {
            ++complete;
        } else {
            ++partial;
        }
    }
    landing.point = partial > 0     ? "killed inside a file"
                    : complete == 0 ? "killed before the first file"
                    : missing > 0   ? "killed between files"
                                    : "killed after unpacking";
    return landing;
}

class InterruptTest : public EndToEndTest, public testing::WithParamInterface<Variant> {
  protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        exe = build_bootstrap(make_container(entries()), beside_program_build(GetParam()));
    }

    // The start after an interruption: complete, byte-exact, the probe started from the
    // target directory. Returns the number of files left wrong.
    unsigned expect_completed(const CaseDir& c, const RunResult& run) {
        EXPECT_EQ(run.exit_code, probe_code) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(nothing_outside_target(c));
        if (fs::exists(c.report()))
            EXPECT_EQ(read_probe_report(c.report()).module_path,
                      windows_path(c.target() / "probe.exe"));
        else
            ADD_FAILURE() << "the probe did not start";
        const Tree actual = tree_or_empty(c.target());
        EXPECT_TRUE(trees_equal(tree_of(entries()), actual));
        unsigned wrong = 0;
        for (const auto& [name, content] : tree_of(entries())) {
            const auto found = actual.find(name);
            wrong += found == actual.end() || found->second != content;
        }
        return wrong;
    }

    fs::path exe;
};

// Kills at staggered points of the first start: a few early ones by the test driver's
// time-out (TerminateProcess a few milliseconds after the bootstrap was resumed), then one
// each time the target directory has grown by a further share of the payload. Those kill
// the bootstrap's Wine process outright (SIGKILL, as abrupt as TerminateProcess; the driver's
// job then ends a child that had started); the bootstrap writes on for the moment a kill
// takes, so where each kill really landed is read from the disk afterwards. The kills run one
// at a time, the starts after them together.
TEST_P(InterruptTest, KilledAtStaggeredPoints) {
    Summary summary("first start killed at staggered points, then started again", GetParam().name);
    uint64_t total = 0;
    for (const Entry& entry : entries())
        total += entry.content.size();

    const std::vector<unsigned> early_ms{1, 20, 60};
    constexpr unsigned by_size = 14;
    std::vector<CaseDir> cases;
    std::vector<std::string> points;
    for (unsigned i = 0; i < early_ms.size() + by_size; ++i) {
        const bool early = i < early_ms.size();
        // At least one byte: a Wine process killed before the driver has resumed it makes
        // CreateProcessW fail in the driver, which tells nothing about the bootstrap.
        const uint64_t threshold =
            early ? 0 : std::max<uint64_t>(1, total * (i - early_ms.size()) / by_size);
        SCOPED_TRACE(early ? "killed after " + std::to_string(early_ms[i]) + " ms"
                           : "killed at " + std::to_string(threshold) + " bytes");
        cases.push_back(make_case(dir(), "kill" + std::to_string(i), exe));
        const CaseDir& c = cases.back();
        const std::string program = windows_path(c.exe());
        Command command = probe_command(c);
        if (early)
            command.timeout_ms = early_ms[i];
        bool killed = false;
        const RunResult run = run_windows(command, [&](WindowsProcess& process) {
            // The first process under the bootstrap's name is the bootstrap: its child
            // comes only after unpacking, and ends with it, through the driver's job.
            pid_t bootstrap = 0;
            while (!early && process.running()) {
                if (bootstrap == 0) {
                    const std::vector<pid_t> started = processes_started_as(program);
                    bootstrap = started.empty() ? 0 : started.front();
                }
                if (bootstrap != 0 && bytes_below(c.target()) >= threshold) {
                    kill(bootstrap, SIGKILL);
                    killed = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        killed = killed || run.timed_out;
        const Landing landing = landing_of(tree_or_empty(c.target()));
        EXPECT_TRUE(landing.foreign.empty())
            << "bytes that are no prefix of the content in " << landing.foreign.front();
        EXPECT_TRUE(nothing_outside_target(c));
        if (killed) {
            points.push_back(landing.point);
        } else {
            EXPECT_EQ(run.exit_code, probe_code) << run.out << run.err;
            points.push_back("ended before the kill");
        }
        fs::remove(c.report());
    }

    std::vector<Command> again;
    for (const CaseDir& c : cases)
        again.push_back(probe_command(c));
    const std::vector<RunResult> completed = run_batch(again);
    for (unsigned i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("start after kill " + std::to_string(i) + " (" + points[i] + ")");
        summary.lost(expect_completed(cases[i], completed[i]));
        summary.count(points[i]);
    }
}

// What a kill leaves, laid out directly: every entry boundary, and each file cut after its
// first content piece, half-way, or created and still empty.
TEST_P(InterruptTest, InterruptedStatesOnDisk) {
    Summary summary("states a kill leaves (files up to an entry, one file cut), then started",
                    GetParam().name);
    struct State {
        std::string label;
        size_t complete;
        // Bytes of the next file, when it was begun.
        std::optional<size_t> begun;
    };
    std::vector<State> states;
    for (size_t i = 0; i <= entries().size(); ++i)
        states.push_back({"files before entry " + std::to_string(i), i, std::nullopt});
    for (size_t i = 0; i < entries().size(); ++i) {
        const size_t size = entries()[i].content.size();
        if (size == 0)
            continue;
        states.push_back({"entry " + std::to_string(i) + " created empty", i, 0});
        const size_t half = size / 2 / 32768 * 32768;
        if (half > 0)
            states.push_back(
                {"entry " + std::to_string(i) + " cut at " + std::to_string(half), i, half});
    }

    std::vector<CaseDir> cases;
    std::vector<Command> commands;
    for (size_t s = 0; s < states.size(); ++s) {
        cases.push_back(make_case(dir(), "state" + std::to_string(s), exe));
        for (size_t i = 0; i < states[s].complete + (states[s].begun ? 1 : 0); ++i) {
            const Entry& entry = entries()[i];
            const fs::path file = cases.back().target() / host_name(entry);
            fs::create_directories(file.parent_path());
            write_file(file, i < states[s].complete
                                 ? std::string_view(entry.content)
                                 : std::string_view(entry.content).substr(0, *states[s].begun));
        }
        commands.push_back(probe_command(cases.back(), {no_splash}));
    }
    const std::vector<RunResult> results = run_batch(commands);
    for (size_t s = 0; s < states.size(); ++s) {
        SCOPED_TRACE(states[s].label);
        const unsigned wrong = expect_completed(cases[s], results[s]);
        summary.lost(wrong);
        summary.count(wrong == 0 ? "completed byte-exact" : "files left wrong");
    }
}

INSTANTIATE_TEST_SUITE_P(fault, InterruptTest, testing::ValuesIn(variants()), variant_name);

} // namespace

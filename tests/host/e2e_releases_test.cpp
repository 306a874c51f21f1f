// Older releases removed by images built with --keep-releases, end to end under Wine: which
// folders a start keeps and removes, a folder in use by a running start, names that are not
// releases and links, and a folder left half-deleted. Each test has a product folder of its
// own in {CACHE_DIR}. Removal runs after the application has started and says nothing, so
// the probe waits at a gate until the file system shows the effect, within a deadline.
#include "e2e_support.h"
#include "harness.h"
#include "toolkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <pwd.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace harness;

constexpr uint32_t probe_code = 0x4E1;
// A folder that an earlier start renamed and could not delete whole: every start that
// removes anything removes it, after it has renamed the folders it removes.
constexpr char leftover_name[] = "fedcba987654.removing-1f-2";

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        names.insert(item.path().filename().string());
    return names;
}

class KeepReleases : public EndToEndTest {
  protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        product = std::string("onefile-keep-") + info->name();
        const char* prefix = std::getenv("WINEPREFIX");
        ASSERT_NE(prefix, nullptr);
        // Wine names the profile after the Unix user.
        product_folder = fs::path(prefix) / "drive_c" / "users" / getpwuid(getuid())->pw_name /
                         "AppData" / "Local" / product;
        fs::remove_all(product_folder);
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(product_folder, ignored);
        EndToEndTest::TearDown();
    }

    // Release n of the probe application: the same files with other content.
    std::vector<Entry> entries(int n) const {
        return {{"probe.exe", probe_bytes()},
                {"release.txt", "release " + std::to_string(n)},
                {"data\\held.txt", "data of release " + std::to_string(n)}};
    }

    fs::path release(int n, uint32_t keep) {
        BuildOptions options;
        options.target_spec = "auto";
        options.no_splash = true;
        options.extra_arguments = {"--product-name", product, "--keep-releases",
                                   std::to_string(keep)};
        return build_bootstrap(make_container(entries(n)), options);
    }

    fs::path gate() const {
        return dir() / "gate";
    }

    Command probe_command(const fs::path& program, const fs::path& report, const fs::path& wait_for,
                          std::vector<EnvChange> more = {}) const {
        more.insert(more.end(), {probe_report_variable(report),
                                 {"PROBE_WAIT_FOR", windows_path(wait_for)},
                                 {"PROBE_EXIT_CODE", std::to_string(probe_code)}});
        return {.program = program, .environment = more, .timeout_ms = 60000};
    }

    // Waits until the running program's probe has reported and done holds.
    static void wait_for(WindowsProcess& process, const fs::path& report,
                         const std::function<bool()>& done, const std::string& what) {
        e2e::wait_while_running(
            process, [&] { return fs::exists(report) && done(); }, what);
    }

    // Starts the image and opens its probe's gate once done holds; the folder it unpacked
    // into (known from then on as the folder of that release) and its result.
    RunResult start(
        const fs::path& exe, const std::function<bool()>& done = [] { return true; },
        const std::string& what = "the start") {
        fs::remove(gate());
        fs::remove(report_path());
        const RunResult result =
            run_windows(probe_command(exe, report_path(), gate()), [&](WindowsProcess& process) {
                // A start that Wine failed to launch ends here and is made again.
                try {
                    wait_for(process, report_path(), done, what);
                } catch (const std::runtime_error& error) {
                    if (process.running())
                        throw std::runtime_error(std::string(error.what()) +
                                                 "; the product folder holds " +
                                                 testing::PrintToString(names_in(product_folder)));
                }
                write_file(gate(), "");
            });
        const std::string module = read_probe_report(report_path()).module_path;
        last_folder = e2e::host_path(module.substr(0, module.rfind('\\')));
        EXPECT_EQ(last_folder.parent_path(), product_folder) << module;
        return result;
    }

    void plant_leftover() {
        toolkit::write_tree(product_folder / leftover_name, {{"data/file.txt", "left over"}});
    }

    bool gone(const fs::path& path) const {
        return !fs::exists(fs::symlink_status(path));
    }

    // Renamed folders of the release in that folder.
    std::vector<fs::path> renamed_of(const fs::path& release_folder) const {
        std::vector<fs::path> found;
        const std::string prefix = release_folder.filename().string() + ".removing-";
        for (const auto& item : fs::directory_iterator(product_folder))
            if (item.path().filename().string().starts_with(prefix))
                found.push_back(item.path());
        return found;
    }

    std::string product;
    fs::path product_folder;
    fs::path last_folder;
};

testing::AssertionResult ended_well(const RunResult& result) {
    if (result.exit_code == probe_code && result.out.empty() && result.err.empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "exit code " << result.exit_code << ", output " << result.out << result.err;
}

// Each start keeps the N most recently started releases, its own among them: starting an
// old release again makes it recent.
TEST_F(KeepReleases, EachStartKeepsTheMostRecentlyStarted) {
    struct Step {
        int release;
        std::set<int> kept;
    };
    struct Case {
        uint32_t keep;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {1, {{1, {1}}, {2, {2}}, {3, {3}}}},
        {2, {{1, {1}}, {2, {1, 2}}, {1, {1, 2}}, {3, {1, 3}}}},
    };
    for (const Case& c : cases) {
        fs::remove_all(product_folder);
        std::map<int, fs::path> folders;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("keep " + std::to_string(c.keep) + ", start of release " +
                         std::to_string(step.release));
            plant_leftover();
            const RunResult result = start(
                release(step.release, c.keep),
                [&] {
                    if (!gone(product_folder / leftover_name))
                        return false;
                    for (const auto& [n, folder] : folders)
                        if (!step.kept.count(n) && !gone(folder))
                            return false;
                    return true;
                },
                "the removal");
            EXPECT_TRUE(ended_well(result));
            folders[step.release] = last_folder;
            std::set<std::string> expected;
            for (int n : step.kept) {
                expected.insert(folders.at(n).filename().string());
                EXPECT_TRUE(tree_matches(folders.at(n), tree_of(entries(n)))) << n;
            }
            EXPECT_EQ(names_in(product_folder), expected);
        }
    }
}

// A start holds its own folder as long as it runs: a newer release started meanwhile leaves
// it whole, and a start after it has ended removes it.
TEST_F(KeepReleases, AFolderInUseIsLeftWhole) {
    const fs::path first_report = dir() / "first-report.txt";
    const fs::path first_gate = dir() / "first-gate";
    WindowsProcess first(probe_command(release(1, 1), first_report, first_gate));
    wait_for(
        first, first_report, [] { return true; }, "the first release's report");
    const std::string module = read_probe_report(first_report).module_path;
    const fs::path first_folder = e2e::host_path(module.substr(0, module.rfind('\\')));

    plant_leftover();
    EXPECT_TRUE(ended_well(start(
        release(2, 1), [&] { return gone(product_folder / leftover_name); }, "the removal")));
    const fs::path second_folder = last_folder;
    EXPECT_TRUE(tree_matches(first_folder, tree_of(entries(1))));
    EXPECT_EQ(names_in(product_folder),
              (std::set<std::string>{first_folder.filename(), second_folder.filename()}));

    write_file(first_gate, "");
    EXPECT_TRUE(ended_well(first.wait()));

    EXPECT_TRUE(ended_well(start(
        release(2, 1), [&] { return gone(first_folder); }, "the removal")));
    EXPECT_EQ(names_in(product_folder), std::set<std::string>{second_folder.filename()});
}

// Only folders named as releases are removed, and nothing through a link: neither a link in
// the product folder nor one inside a removed release's folder, whose targets stay as they
// were. Under Wine, which deletes what a link leads to, the links themselves stay too.
TEST_F(KeepReleases, NothingButReleaseFoldersIsRemovedAndNoLinkIsFollowed) {
    ASSERT_TRUE(ended_well(start(release(1, 1))));
    const fs::path first_folder = last_folder;

    const fs::path outside = dir() / "outside";
    const Tree outside_files = {{"linked-folder/a.txt", "a"},
                                {"linked-leftover/b.txt", "b"},
                                {"linked-file.txt", "c"},
                                {"inner-folder/d.txt", "d"},
                                {"inner-file.txt", "e"}};
    toolkit::write_tree(outside, outside_files);
    const Tree planted_files = {{"notes/todo.txt", "todo"},
                                {"readme.txt", "read me"},
                                {"bbbbbbbbbbbb", "a file with a release's name"},
                                {"ABCDEF012345/x.txt", "upper case"},
                                {"0123456789abc/x.txt", "13 digits"},
                                {"0123456789a/x.txt", "11 digits"}};
    toolkit::write_tree(product_folder, planted_files);
    const std::map<fs::path, fs::path> links = {
        {product_folder / "aaaaaaaaaaaa", outside / "linked-folder"},
        {product_folder / "cccccccccccc.removing-1-1", outside / "linked-leftover"},
        {product_folder / "dddddddddddd", outside / "linked-file.txt"},
        {first_folder / "inner-folder-link", outside / "inner-folder"},
        {first_folder / "inner-file-link", outside / "inner-file.txt"}};
    for (const auto& [link, target] : links) {
        if (fs::is_directory(target))
            fs::create_directory_symlink(target, link);
        else
            fs::create_symlink(target, link);
    }
    // A file marked read-only goes with the rest.
    fs::permissions(first_folder / "release.txt",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);

    plant_leftover();
    EXPECT_TRUE(ended_well(start(
        release(2, 1),
        [&] {
            const auto renamed = renamed_of(first_folder);
            return gone(product_folder / leftover_name) && gone(first_folder) &&
                   renamed.size() == 1 &&
                   names_in(renamed[0]) ==
                       std::set<std::string>{"inner-file-link", "inner-folder-link"};
        },
        "the removal")));

    EXPECT_TRUE(tree_matches(outside, outside_files));
    const std::vector<fs::path> renamed = renamed_of(first_folder);
    ASSERT_EQ(renamed.size(), 1u);
    for (const auto& [link, target] : links) {
        const fs::path now =
            link.parent_path() == first_folder ? renamed[0] / link.filename() : link;
        EXPECT_TRUE(fs::is_symlink(now)) << now;
        EXPECT_EQ(fs::read_symlink(now), target) << now;
    }
    for (const auto& [name, content] : planted_files)
        EXPECT_EQ(read_file(product_folder / name), content) << name;
    EXPECT_TRUE(tree_matches(last_folder, tree_of(entries(2))));
    EXPECT_EQ(names_in(product_folder),
              (std::set<std::string>{"notes", "readme.txt", "bbbbbbbbbbbb", "ABCDEF012345",
                                     "0123456789abc", "0123456789a", "aaaaaaaaaaaa",
                                     "cccccccccccc.removing-1-1", "dddddddddddd",
                                     last_folder.filename(), renamed[0].filename()}));
}

// A renamed folder that could not be deleted whole (a file in it held open by a program that
// does not share deletion) does not disturb the start, and a later start finishes it.
TEST_F(KeepReleases, AHalfDeletedFolderIsFinishedByALaterStart) {
    ASSERT_TRUE(ended_well(start(release(1, 1))));
    const fs::path first_folder = last_folder;
    const std::string module = read_probe_report(report_path()).module_path;
    const std::string held = module.substr(0, module.rfind('\\')) + "\\data\\held.txt";

    const fs::path holder_report = dir() / "holder-report.txt";
    const fs::path holder_gate = dir() / "holder-gate";
    WindowsProcess holder(
        probe_command(probe_exe(), holder_report, holder_gate, {{"PROBE_HOLD_FILE", held}}));
    wait_for(
        holder, holder_report, [] { return true; }, "the holder's report");
    ASSERT_EQ(read_probe_report(holder_report).hold_file_opened, true);

    EXPECT_TRUE(ended_well(start(
        release(2, 1),
        [&] {
            const auto renamed = renamed_of(first_folder);
            return gone(first_folder) && renamed.size() == 1 &&
                   read_tree(renamed[0]) == Tree{{"data/held.txt", "data of release 1"}};
        },
        "the removal")));
    const fs::path second_folder = last_folder;
    EXPECT_TRUE(tree_matches(second_folder, tree_of(entries(2))));

    write_file(holder_gate, "");
    EXPECT_TRUE(ended_well(holder.wait()));

    EXPECT_TRUE(ended_well(start(
        release(2, 1), [&] { return renamed_of(first_folder).empty(); }, "the removal")));
    EXPECT_EQ(names_in(product_folder), std::set<std::string>{second_folder.filename()});
}

} // namespace

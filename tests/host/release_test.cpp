// The toolkit as people get it: the version the tools print and record, an install tree
// moved to another folder, the CMake package used by the example project, and the release
// archives, whose tools work from wherever they are unpacked.
#include "e2e_support.h"
#include "toolkit.h"
#include "tools/image/image.h"
#include "tools/image/image_writer.h"
#include "tools/image/resources.h"

#include <onefile/format.h>

#include <set>

namespace {

namespace fs = std::filesystem;
using harness::windows_path;

const std::string version = ONEFILE_PROJECT_VERSION;
const fs::path source_dir = ONEFILE_SOURCE_DIR;
const fs::path host_build_dir = ONEFILE_HOST_BUILD_DIR;

// Runs a Linux command that must succeed; its output names the failure otherwise.
harness::HostResult must_run(const std::vector<std::string>& argv) {
    harness::HostResult result = harness::run_host(argv);
    if (result.status != 0) {
        throw std::runtime_error(argv.front() + " " + argv.at(1) + " ended with " +
                                 std::to_string(result.status) + ": " + result.out + result.err);
    }
    return result;
}

void install(const fs::path& build, const fs::path& prefix) {
    must_run({"cmake", "--install", build.string(), "--prefix", prefix.string()});
}

// Every file an install holds, for the tools' file name suffix ("" or ".exe").
std::set<std::string> installed_files(const std::string& suffix) {
    std::set<std::string> files = {
        "bin/onefile-build" + suffix,
        "bin/onefile-pack" + suffix,
        "include/onefile/app.h",
        "include/onefile/format.h",
        "include/onefile/xxhash64.h",
        "lib/cmake/onefile/onefileConfig.cmake",
        "lib/cmake/onefile/onefileConfigVersion.cmake",
        "share/onefile/onefile-bootstrap.exe",
        "share/onefile/resources/manifest.xml",
        "share/onefile/resources/splash.png",
    };
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        files.insert("share/onefile/resources/icon-" + std::to_string(size) + ".png");
    }
    return files;
}

std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> files;
    for (const auto& [name, content] : harness::read_tree(root)) {
        if (!name.ends_with("/")) {
            files.insert(name);
        }
    }
    return files;
}

// The commit the work tree is at, as --version names it; empty without git.
std::string source_commit() {
    const auto head =
        harness::run_host({"git", "-C", source_dir.string(), "rev-parse", "--short=12", "HEAD"});
    return head.status == 0 ? head.out.substr(0, head.out.find('\n')) : std::string();
}

std::string without_carriage_returns(std::string text) {
    std::erase(text, '\r');
    return text;
}

// A tool's --version line: its name and the project's version, then the commit when known.
testing::AssertionResult is_version_line(const std::string& out, const std::string& tool) {
    const std::string expected = tool + " " + version;
    const std::string commit = source_commit();
    if (out.rfind(expected, 0) != 0) {
        return testing::AssertionFailure() << "not \"" << expected << "...\": " << out;
    }
    const std::string rest = out.substr(expected.size());
    if (commit.empty() ? rest != "\n" : rest.rfind(" (commit " + commit, 0) != 0) {
        return testing::AssertionFailure() << "not the commit " << commit << ": " << out;
    }
    return testing::AssertionSuccess();
}

class Installed : public testing::Test {
  protected:
    fs::path path(const std::string& name) const {
        return dir.path() / name;
    }

    // An application folder holding the probe as main.exe.
    fs::path probe_app() {
        const fs::path app = path("app");
        toolkit::write_tree(app, {{"main.exe", harness::probe_bytes()}});
        return app;
    }

    // onefile-build's arguments for the probe application, with the paths as the tool's
    // system writes them.
    std::vector<std::string> build_arguments(const std::string& exe, bool windows) {
        const auto name = [&](const fs::path& p) { return windows ? windows_path(p) : p.string(); };
        return {"--app-dir", name(probe_app()), "--main",        "main.exe",
                "--output",  name(path(exe)),   "--target-spec", windows_path(path("target"))};
    }

    // Builds with a Linux onefile-build, which must find its runtime by itself.
    harness::HostResult build_on_linux(const fs::path& tool, const std::string& exe) {
        std::vector<std::string> argv = {"env", "-u", "ONEFILE_RUNTIME_DIR", tool.string()};
        for (std::string& argument : build_arguments(exe, false)) {
            argv.push_back(std::move(argument));
        }
        return harness::run_host(argv);
    }

    harness::RunResult build_on_windows(const fs::path& tool, const std::string& exe) {
        return harness::run_windows({.program = tool,
                                     .arguments = build_arguments(exe, true),
                                     .environment = {{"ONEFILE_RUNTIME_DIR", std::nullopt}}});
    }

    // Starts the executable under Wine and checks that the probe ran from its target folder
    // with the argument given.
    void expect_probe_starts(const std::string& exe) {
        const fs::path report = path(exe + ".report");
        const auto run =
            harness::run_windows({.program = path(exe),
                                  .arguments = {"started"},
                                  .environment = {harness::probe_report_variable(report)}});
        EXPECT_EQ(run.exit_code, 0u) << run.err;
        const harness::ProbeReport probe = harness::read_probe_report(report);
        ASSERT_EQ(probe.argv.size(), 2u);
        EXPECT_EQ(probe.argv[1], "started");
        EXPECT_EQ(probe.module_path, windows_path(path("target") / "main.exe"));
    }

    harness::TempDir dir{"installed"};
};

// The version resource's fixed file information: file and product version, each as its two
// 32-bit halves.
std::array<std::uint32_t, 4> fixed_versions(std::span<const std::uint8_t> resource) {
    constexpr std::uint8_t signature[] = {0xBD, 0x04, 0xEF, 0xFE};
    const auto found =
        std::search(resource.begin(), resource.end(), std::begin(signature), std::end(signature));
    if (resource.end() - found < 24) {
        throw std::runtime_error("no fixed file information in the version resource");
    }
    const std::uint8_t* at = &*found;
    return {static_cast<std::uint32_t>(onefile::format::get_le(at + 8, 4)),
            static_cast<std::uint32_t>(onefile::format::get_le(at + 12, 4)),
            static_cast<std::uint32_t>(onefile::format::get_le(at + 16, 4)),
            static_cast<std::uint32_t>(onefile::format::get_le(at + 20, 4))};
}

std::string utf16_bytes(const std::string& ascii) {
    std::string bytes;
    for (char c : ascii) {
        bytes += {c, '\0'};
    }
    return bytes;
}

TEST_F(Installed, ToolsPrintTheProjectVersionAndExecutablesRecordIt) {
    for (const char* tool : {"onefile-pack", "onefile-build"}) {
        SCOPED_TRACE(tool);
        const auto linux_run = toolkit::run_tool(tool, {"--version"});
        EXPECT_EQ(linux_run.status, 0) << linux_run.err;
        EXPECT_TRUE(is_version_line(linux_run.out, tool));
        const fs::path windows_tool =
            harness::target_build_dir() / "bin" / (tool + std::string(".exe"));
        const auto windows_run =
            harness::run_windows({.program = windows_tool, .arguments = {"--version"}});
        EXPECT_EQ(windows_run.exit_code, 0u) << windows_run.err;
        EXPECT_TRUE(is_version_line(without_carriage_returns(windows_run.out), tool));

        // What Explorer shows in the Details tab.
        const std::string image = harness::read_file(windows_tool);
        const auto bytes =
            std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
        const auto resource =
            tools::find_resource(bytes, tools::read_image_header(bytes), tools::rt_version, 1);
        ASSERT_TRUE(resource.has_value());
        unsigned major = 0, minor = 0, patch = 0;
        ASSERT_EQ(std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &patch), 3);
        const std::uint32_t high = major << 16 | minor, low = patch << 16;
        EXPECT_EQ(fixed_versions(*resource), (std::array<std::uint32_t, 4>{high, low, high, low}));
        const std::string text(resource->begin(), resource->end());
        for (const std::string& value :
             {version, std::string("onefile"), tool + std::string(".exe")}) {
            EXPECT_NE(text.find(utf16_bytes(value)), std::string::npos) << value;
        }
    }

    // Both builders record themselves in what they write; an image written before there was
    // such a record still reads, and says it has none.
    ASSERT_EQ(build_on_linux(harness::bin_dir() / "onefile-build", "linux.exe").status, 0);
    const auto windows_built =
        build_on_windows(harness::target_build_dir() / "bin" / "onefile-build.exe", "windows.exe");
    ASSERT_EQ(windows_built.exit_code, 0u) << windows_built.err;
    const fs::path runtime = harness::target_build_dir() / "runtime";
    harness::write_file(path("payload"),
                        harness::make_container({{.name = "main.exe", .content = "x"}}));
    tools::ImageContents unrecorded;
    unrecorded.template_image = runtime / "onefile-bootstrap.exe";
    unrecorded.payload = path("payload");
    unrecorded.target_spec = u"C:\\unrecorded";
    unrecorded.resources = tools::collect_resources(
        {.defaults_dir = runtime / "resources", .assembly_name = "unrecorded"});
    tools::write_image(unrecorded, path("unrecorded.exe"));

    const std::pair<const char*, std::string> cases[] = {
        {"linux.exe", "onefile-build " + version},
        {"windows.exe", "onefile-build " + version},
        {"unrecorded.exe", "(not recorded)"},
    };
    for (const auto& [exe, built_by] : cases) {
        SCOPED_TRACE(exe);
        const auto listed = toolkit::pack({"list", "--summary", path(exe).string()});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("\nbuilt by: " + built_by + "\n"), std::string::npos)
            << listed.out;
    }
}

// The installed tools find the runtime from their own place: the tree works after a move,
// and without its share/onefile folder it fails, though the build tree still has a runtime.
TEST_F(Installed, MovedLinuxInstallBuildsAnExecutableThatRuns) {
    install(host_build_dir, path("first"));
    EXPECT_EQ(files_below(path("first")), installed_files(""));
    fs::rename(path("first"), path("moved"));
    const fs::path tool = path("moved") / "bin" / "onefile-build";
    const std::string program = harness::read_file(tool);
    EXPECT_EQ(program.find(harness::target_build_dir().string()), std::string::npos);
    EXPECT_EQ(program.find(source_dir.string()), std::string::npos);

    const auto built = build_on_linux(tool, "app.exe");
    ASSERT_EQ(built.status, 0) << built.err;
    expect_probe_starts("app.exe");

    fs::remove_all(path("moved") / "share" / "onefile");
    EXPECT_TRUE(toolkit::failed_with(build_on_linux(tool, "none.exe"), 2, "onefile-build",
                                     {(path("moved") / "share" / "onefile").string()}));
    EXPECT_FALSE(fs::exists(path("none.exe")));
}

TEST_F(Installed, MovedWindowsInstallBuildsAnExecutableThatRuns) {
    install(harness::target_build_dir(), path("first"));
    EXPECT_EQ(files_below(path("first")), installed_files(".exe"));
    fs::rename(path("first"), path("moved"));
    const fs::path tool = path("moved") / "bin" / "onefile-build.exe";

    const auto built = build_on_windows(tool, "app.exe");
    ASSERT_EQ(built.exit_code, 0u) << built.err;
    expect_probe_starts("app.exe");

    fs::remove_all(path("moved") / "share" / "onefile");
    const auto refused = build_on_windows(tool, "none.exe");
    EXPECT_EQ(refused.exit_code, 2u);
    EXPECT_NE(refused.err.find(windows_path(path("moved") / "share" / "onefile")),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(path("none.exe")));
}

// The example project, configured against an installed prefix alone, cross-builds the demo
// application and packs it; a build writes the executable again when, and only when, the
// application's files change.
TEST_F(Installed, ExampleProjectBuildsFromThePrefixAndRebuildsOnChangesOnly) {
    install(host_build_dir, path("prefix"));
    const fs::path source = path("source");
    fs::create_directories(source / "examples");
    fs::copy(source_dir / "examples" / "cmake", source / "examples" / "cmake",
             fs::copy_options::recursive);
    fs::create_directories(source / "demo");
    fs::copy(source_dir / "demo" / "app", source / "demo" / "app", fs::copy_options::recursive);
    const fs::path build = path("build");
    must_run({"env", "-u", "ONEFILE_RUNTIME_DIR", "cmake", "-S",
              (source / "examples" / "cmake").string(), "-B", build.string(), "-G", "Ninja",
              "-DCMAKE_TOOLCHAIN_FILE=" + (source_dir / "cmake" / "mingw-w64.cmake").string(),
              "-Donefile_DIR=" + (path("prefix") / "lib" / "cmake" / "onefile").string()});
    const auto build_example = [&] {
        must_run({"env", "-u", "ONEFILE_RUNTIME_DIR", "cmake", "--build", build.string()});
    };
    build_example();
    const fs::path exe = build / "Demo-onefile.exe";
    const auto run = harness::run_windows(
        {.program = exe, .arguments = {"from", "cmake"}, .environment = {{"DEMO_SPLASH_MS", "0"}}});
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    const std::string out = without_carriage_returns(run.out);
    EXPECT_NE(out.find("argv[2] = cmake\n"), std::string::npos) << out;
    const std::string greeting =
        harness::read_file(source_dir / "demo" / "app" / "data" / "greeting.txt");
    EXPECT_NE(out.find("data\\greeting.txt: " + greeting.substr(0, greeting.find('\n'))),
              std::string::npos)
        << out;
    // The demo names the folder it was unpacked into: the release's folder in the product's,
    // in the cache folder of Wine's prefix.
    const std::string marker = "running from ";
    if (const std::size_t at = out.find(marker); at != std::string::npos) {
        const std::size_t end = out.find('\n', at);
        fs::remove_all(
            e2e::host_path(out.substr(at + marker.size(), end - at - marker.size())).parent_path());
    }

    const auto written = [&] { return fs::last_write_time(exe); };
    const auto first = written();
    build_example();
    EXPECT_EQ(written(), first) << "written again with nothing changed";

    const fs::path data = source / "demo" / "app" / "data";
    harness::write_file(data / "greeting.txt", "changed\n");
    harness::write_file(data / "levels" / "added.txt", "new level\n");
    build_example();
    const auto listed = toolkit::pack({"list", exe.string()});
    EXPECT_NE(listed.out.find(toolkit::list_line("changed\n", "data\\greeting.txt")),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find(toolkit::list_line("new level\n", "data\\levels\\added.txt")),
              std::string::npos)
        << listed.out;
    const auto second = written();
    EXPECT_NE(second, first);
    build_example();
    EXPECT_EQ(written(), second) << "written again with nothing changed";
}

// scripts/release.sh twice on one commit: the same bytes, and the tools of each archive work
// from where it was unpacked, the Windows ones under Wine.
TEST_F(Installed, ReleaseArchivesAreReproducibleAndTheirToolsWork) {
    const std::string linux_name = "onefile-" + version + "-linux-x86_64";
    const std::string windows_name = "onefile-" + version + "-windows-x86_64";
    const std::string deb = "onefile_" + version + "_amd64.deb";
    const std::set<std::string> released = {linux_name + ".tar.gz", windows_name + ".zip", deb,
                                            "SHA256SUMS"};
    for (const char* run : {"first", "second"}) {
        must_run({"bash", (source_dir / "scripts" / "release.sh").string(), path(run).string()});
        EXPECT_EQ(files_below(path(run)), released);
    }
    for (const std::string& name : released) {
        EXPECT_TRUE(harness::read_file(path("first") / name) ==
                    harness::read_file(path("second") / name))
            << name << " differs between the runs";
    }
    EXPECT_EQ(
        harness::run_host(
            {"sh", "-c", "cd '" + path("first").string() + "' && sha256sum --quiet -c SHA256SUMS"})
            .status,
        0);

    const fs::path unpacked = path("unpacked");
    fs::create_directories(unpacked);
    must_run({"tar", "-xzf", (path("first") / (linux_name + ".tar.gz")).string(), "-C",
              unpacked.string()});
    must_run({"python3", "-m", "zipfile", "-e", (path("first") / (windows_name + ".zip")).string(),
              unpacked.string()});
    EXPECT_EQ(files_below(unpacked / linux_name), installed_files(""));
    EXPECT_EQ(files_below(unpacked / windows_name), installed_files(".exe"));

    const auto linux_version =
        harness::run_host({(unpacked / linux_name / "bin" / "onefile-pack").string(), "--version"});
    EXPECT_TRUE(is_version_line(linux_version.out, "onefile-pack"));
    const auto linux_built =
        build_on_linux(unpacked / linux_name / "bin" / "onefile-build", "linux.exe");
    ASSERT_EQ(linux_built.status, 0) << linux_built.err;
    expect_probe_starts("linux.exe");
    const auto windows_built =
        build_on_windows(unpacked / windows_name / "bin" / "onefile-build.exe", "windows.exe");
    ASSERT_EQ(windows_built.exit_code, 0u) << windows_built.err;
    expect_probe_starts("windows.exe");

    // The Debian package holds the same tree below /usr.
    const auto fields = must_run(
        {"dpkg-deb", "-f", (path("first") / deb).string(), "Package", "Version", "Architecture"});
    EXPECT_EQ(fields.out, "Package: onefile\nVersion: " + version + "\nArchitecture: amd64\n");
    const auto contents = must_run({"dpkg-deb", "-c", (path("first") / deb).string()});
    for (const std::string& file : installed_files("")) {
        EXPECT_NE(contents.out.find(" ./usr/" + file + "\n"), std::string::npos) << file;
    }
}

} // namespace

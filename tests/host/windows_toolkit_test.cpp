// The Windows build of the toolkit, run under Wine: from the same inputs it writes the bytes
// the Linux tools write, reads its own and their output alike, and refuses the names that
// Windows cannot hold with the Linux tools' one line.
#include "toolkit.h"

namespace {

namespace fs = std::filesystem;
using harness::windows_path;
using toolkit::build;
using toolkit::failed_with;
using toolkit::pack;

harness::RunResult run_windows_tool(const char* tool, std::vector<std::string> arguments) {
    return harness::run_windows(
        {.program = harness::target_build_dir() / "bin" / tool, .arguments = std::move(arguments)});
}

// Standard output and error of a Windows program end their lines with "\r\n".
std::string without_carriage_returns(std::string text) {
    std::erase(text, '\r');
    return text;
}

// A Windows run as a host result, for the checks the Linux tools' tests use.
harness::HostResult as_host_result(const harness::RunResult& run) {
    return {static_cast<int>(run.exit_code), without_carriage_returns(run.out),
            without_carriage_returns(run.err)};
}

class WindowsToolkit : public testing::Test {
  protected:
    fs::path path(const std::string& name) const {
        return dir.path() / name;
    }

    harness::TempDir dir{"windows-toolkit"};
};

// Names outside ASCII in the folder, the files and the options reach the Windows programs
// through their UTF-16 command line; the files are stored in UTF-8 byte order, which is not
// the order in which either system lists them.
TEST_F(WindowsToolkit, WritesTheBytesOfTheLinuxToolsFromTheSameInputs) {
    const fs::path app = path("app\xC3\xA9");
    toolkit::write_tree(app,
                        {
                            {"main.exe", harness::probe_bytes()},
                            {"B.txt", harness::text_bytes(30000, 1)},
                            {"a.txt", harness::text_bytes(30000, 2)},
                            {"Caf\xC3\xA9/na\xC3\xAFve.txt", harness::text_bytes(400000, 3)},
                            {"\xE6\x97\xA5\xE6\x9C\xAC/z.bin", harness::random_bytes(70000, 4)},
                            {"sub/deeper/empty", ""},
                        });
    const std::vector<std::string> packing = {"--main", "main.exe",  "--level",
                                              "7",      "--threads", "2"};
    const std::vector<std::string> image = {"--target-spec",     windows_path(path("target")),
                                            "--product-name",    "Caf\xC3\xA9",
                                            "--file-version",    "1.2.3.4",
                                            "--legal-copyright", "\xC2\xA9 2026"};
    auto with = [](std::vector<std::string> arguments, const std::vector<std::string>& more) {
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    };

    std::vector<std::string> create = with({"create"}, packing);
    auto linux_packed =
        pack(with(create, {"--output", path("linux.payload").string(), app.string()}));
    auto windows_packed = run_windows_tool(
        "onefile-pack.exe",
        with(create, {"--output", windows_path(path("windows.payload")), windows_path(app)}));
    ASSERT_EQ(linux_packed.status, 0) << linux_packed.err;
    ASSERT_EQ(windows_packed.exit_code, 0u) << windows_packed.err;
    EXPECT_TRUE(harness::read_file(path("linux.payload")) ==
                harness::read_file(path("windows.payload")));

    struct Build {
        const char* label;
        std::vector<std::string> linux_input, windows_input;
    };
    // The Windows program finds the runtime beside its own folder unless told where it is.
    const std::string runtime = windows_path(harness::target_build_dir() / "runtime");
    const Build builds[] = {
        {"app-dir", with({"--app-dir", app.string()}, packing),
         with({"--app-dir", windows_path(app), "--runtime", runtime}, packing)},
        {"payload",
         {"--payload", path("linux.payload").string()},
         {"--payload", windows_path(path("windows.payload"))}},
    };
    for (const Build& b : builds) {
        SCOPED_TRACE(b.label);
        const fs::path linux_exe = path(std::string(b.label) + "-linux.exe");
        const fs::path windows_exe = path(std::string(b.label) + "-windows.exe");
        const auto linux_built =
            build(with(with(b.linux_input, image), {"--output", linux_exe.string()}));
        const auto windows_built =
            run_windows_tool("onefile-build.exe", with(with(b.windows_input, image),
                                                       {"--output", windows_path(windows_exe)}));
        ASSERT_EQ(linux_built.status, 0) << linux_built.err;
        ASSERT_EQ(windows_built.exit_code, 0u) << windows_built.err;
        EXPECT_TRUE(harness::read_file(linux_exe) == harness::read_file(windows_exe));

        // Each side reads what the other wrote.
        const auto linux_list = pack({"list", windows_exe.string()});
        const auto windows_list =
            run_windows_tool("onefile-pack.exe", {"list", windows_path(linux_exe)});
        EXPECT_EQ(linux_list.status, 0) << linux_list.err;
        EXPECT_EQ(linux_list.out.substr(0, linux_list.out.find('\n') + 1),
                  toolkit::list_line(harness::probe_bytes(), "main.exe"));
        EXPECT_NE(linux_list.out.find(" Caf\xC3\xA9\\na\xC3\xAFve.txt\n"), std::string::npos)
            << linux_list.out;
        EXPECT_EQ(without_carriage_returns(windows_list.out), linux_list.out);
        const auto windows_verify =
            run_windows_tool("onefile-pack.exe", {"verify", windows_path(linux_exe)});
        EXPECT_EQ(windows_verify.exit_code, 0u) << windows_verify.err;
        EXPECT_EQ(without_carriage_returns(windows_verify.out),
                  pack({"verify", linux_exe.string()}).out);
    }

    const auto extracted =
        run_windows_tool("onefile-pack.exe", {"extract", windows_path(path("payload-windows.exe")),
                                              windows_path(path("extracted"))});
    ASSERT_EQ(extracted.exit_code, 0u) << extracted.err;
    EXPECT_TRUE(
        harness::trees_equal(harness::read_tree(app), harness::read_tree(path("extracted"))));
}

// A hard link is one file under two names: the Windows program, too, replaces the name
// instead of writing into the file. (Wine shows a symbolic link to a file as the file
// itself, so the refusal of links at output names is tested on Linux only.)
TEST_F(WindowsToolkit, ExtractReplacesAHardLinkInsteadOfWritingThroughIt) {
    const fs::path out = path("out");
    fs::create_directories(out);
    harness::write_file(path("victim"), "original");
    fs::create_hard_link(path("victim"), out / "hard.txt");
    harness::write_file(path("p"),
                        harness::make_container({{.name = "hard.txt", .content = "archived"}}));
    const auto extracted = run_windows_tool(
        "onefile-pack.exe", {"extract", windows_path(path("p")), windows_path(out)});
    EXPECT_EQ(extracted.exit_code, 0u) << extracted.err;
    EXPECT_EQ(harness::read_file(out / "hard.txt"), "archived");
    EXPECT_EQ(fs::hard_link_count(out / "hard.txt"), 1u);
    EXPECT_EQ(harness::read_file(path("victim")), "original");
}

// Wine's drive Z: shows Linux names that Windows would not create, so the Windows program
// meets them as it would on a copied or network tree.
TEST_F(WindowsToolkit, RefusesNamesThatWindowsCannotHoldInOneLine) {
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"aux.log", "reserved Windows device name"},
        {"CON", "reserved Windows device name"},
        {"COM\xC2\xB9.txt", "reserved Windows device name"},
        {"trailing.", "name ends with a dot or a space, which Windows drops"},
        {"trailing ", "name ends with a dot or a space, which Windows drops"},
        {"what?.txt", "character '?' is not allowed in Windows file names"},
        {"a<b", "character '<' is not allowed in Windows file names"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path app = path("app");
        fs::remove_all(app);
        toolkit::write_tree(
            app, {{"main.exe", harness::probe_bytes()}, {std::string("sub/") + c.name, "y"}});
        const std::string reason = std::string(c.name) + ": " + c.reason;

        const auto on_linux =
            pack({"create", "--main", "main.exe", "--output", path("p").string(), app.string()});
        EXPECT_TRUE(failed_with(on_linux, 1, "onefile-pack", {"/app/sub/" + reason}));
        const auto on_windows = as_host_result(
            run_windows_tool("onefile-pack.exe", {"create", "--main", "main.exe", "--output",
                                                  windows_path(path("p")), windows_path(app)}));
        EXPECT_TRUE(failed_with(on_windows, 1, "onefile-pack", {"\\app\\sub\\" + reason}));
        const auto built = as_host_result(run_windows_tool(
            "onefile-build.exe", {"--app-dir", windows_path(app), "--main", "main.exe", "--output",
                                  windows_path(path("p.exe"))}));
        EXPECT_TRUE(failed_with(built, 1, "onefile-build", {"\\app\\sub\\" + reason}));
        EXPECT_FALSE(fs::exists(path("p")));
        EXPECT_FALSE(fs::exists(path("p.exe")));
    }
}

// An argument of a case: text as it is, or a path, given to each program in its own form.
struct Argument {
    std::string text;
    bool is_path = false;
};

// One fault, one line and one exit code on both platforms: the Windows program's line is the
// Linux one with each path below the test's folder in its Windows form.
TEST_F(WindowsToolkit, FaultsAreWordedAndCodedAsOnLinux) {
    toolkit::write_tree(path("app"), {{"main.exe", harness::probe_bytes()}, {"a.txt", "a"}});
    harness::write_file(path("text.png"), "not a picture");
    harness::write_file(path("damaged"),
                        harness::make_container({{.name = "good", .content = "fine"},
                                                 {.name = "bad", .content = "x", .checksum = 2},
                                                 {.name = "later", .content = "also fine"}}));
    const auto at = [&](const std::string& name) { return Argument{path(name).string(), true}; };
    const Argument out = at("out.exe");
    struct Case {
        const char* tool;
        std::vector<Argument> arguments;
        int status;
    };
    const Case cases[] = {
        {"onefile-pack", {{"create"}, {"--main"}, {"main.exe"}, {"-o"}, at("p"), at("none")}, 2},
        {"onefile-pack", {{"create"}, {"--main"}, {"main.exe"}, {"-o"}, at("app/p"), at("app")}, 2},
        {"onefile-pack", {{"create"}, {"--main"}, {"main.exe"}, {"-o"}, at("p"), at("app")}, 0},
        {"onefile-pack", {{"list"}, at("none")}, 2},
        {"onefile-pack", {{"extract"}, at("damaged"), at("extracted")}, 1},
        {"onefile-build", {{"--app-dir"}, at("none"), {"--main"}, {"main.exe"}, {"-o"}, out}, 2},
        {"onefile-build",
         {{"--app-dir"}, at("app"), {"--main"}, {"main.exe"}, {"-o"}, at("no/such/out.exe")},
         2},
        {"onefile-build",
         {{"--app-dir"},
          at("app"),
          {"--main"},
          {"main.exe"},
          {"-o"},
          out,
          {"--target-spec"},
          {"{CACHE_DIR\\Foo"}},
         2},
        {"onefile-build",
         {{"--app-dir"},
          at("app"),
          {"--main"},
          {"main.exe"},
          {"-o"},
          out,
          {"--splash"},
          at("text.png")},
         2},
        {"onefile-build", {{"--payload"}, at("p"), {"-o"}, out, {"--icon"}, at("text.png")}, 2},
    };
    const std::string prefix = dir.path().string();
    const auto windows_form = [&](std::string text) {
        for (std::size_t start = text.find(prefix); start != std::string::npos;
             start = text.find(prefix, start + 1)) {
            const std::size_t end = std::min(text.find('"', start), text.size());
            std::string name = windows_path(text.substr(start, end - start));
            text.replace(start, end - start, name);
        }
        return text;
    };
    for (const Case& c : cases) {
        std::vector<std::string> on_linux, on_windows;
        for (const Argument& argument : c.arguments) {
            on_linux.push_back(argument.text);
            on_windows.push_back(argument.is_path ? windows_path(argument.text) : argument.text);
        }
        SCOPED_TRACE(testing::PrintToString(on_linux));
        const auto linux_run = toolkit::run_tool(c.tool, on_linux);
        const auto windows_run =
            as_host_result(run_windows_tool((std::string(c.tool) + ".exe").c_str(), on_windows));
        EXPECT_EQ(linux_run.status, c.status) << linux_run.err;
        EXPECT_EQ(windows_run.status, c.status) << windows_run.err;
        EXPECT_EQ(windows_run.err, windows_form(linux_run.err));
        if (c.status != 0) {
            EXPECT_EQ(std::count(linux_run.err.begin(), linux_run.err.end(), '\n'), 1)
                << linux_run.err;
        }
    }
    // Only the files whose checksum matched, from both programs' runs.
    EXPECT_EQ(harness::read_tree(path("extracted")),
              (harness::Tree{{"good", "fine"}, {"later", "also fine"}}));
    EXPECT_FALSE(fs::exists(path("out.exe")));
    EXPECT_FALSE(fs::exists(path("app/p")));
}

// Without its runtime the Windows program says where it looked, in the Windows form, and
// what to do on Windows.
TEST_F(WindowsToolkit, MissingRuntimeIsNamedInTheWindowsForm) {
    fs::create_directories(path("tools/bin"));
    fs::copy_file(harness::target_build_dir() / "bin" / "onefile-build.exe",
                  path("tools/bin/onefile-build.exe"));
    harness::write_file(path("p"), harness::make_container({{.name = "a.exe", .content = "x"}}));
    const auto built = as_host_result(harness::run_windows(
        {.program = path("tools/bin/onefile-build.exe"),
         .arguments = {"--payload", windows_path(path("p")), "-o", windows_path(path("a.exe"))}}));
    EXPECT_EQ(built.status, 2);
    EXPECT_EQ(built.err,
              "onefile-build: error: no onefile-bootstrap.exe in the runtime folder \"" +
                  windows_path(path("tools/share/onefile")) +
                  "\"; keep the share\\onefile folder of the release beside the bin folder of "
                  "onefile-build.exe, or give --runtime DIR or set ONEFILE_RUNTIME_DIR\n");
    EXPECT_FALSE(fs::exists(path("a.exe")));
}

} // namespace

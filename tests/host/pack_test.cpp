// onefile-pack create: what goes into a payload, in which order, what is refused, and that
// the same tree always gives the same bytes.
#include "toolkit.h"

#include <sstream>

#include <functional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using toolkit::failed_with;
using toolkit::list_line;
using toolkit::pack;

TEST(PackCreate, StoresTheMainFileFirstThenFolderByFolderInByteOrder) {
    harness::TempDir dir("pack-order");
    const harness::Tree tree = {
        {"zeta.txt", "zeta"},
        {"Alpha.txt", harness::text_bytes(5000, 1)},
        {"\xC3\xA9t\xC3\xA9.txt", "summer"},
        {"bin/app.exe", harness::probe_bytes()},
        {"bin/lib.dll", harness::random_bytes(3000, 3)},
        {"bin/plugins/p.dll", "plugin"},
        {"assets/empty.dat", ""},
        {"assets/a b.png", "picture"},
        {"assets/Z/last", "last"},
    };
    const fs::path app = dir.path() / "app";
    toolkit::write_tree(app, tree);
    fs::create_directories(app / "assets/nothing");
    const fs::path payload = dir.path() / "app.payload";

    const auto created =
        pack({"create", "--main", "bin/app.exe", "--output", payload.string(), app.string()});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.err, "") << "nothing but errors on a standard error that is no terminal";
    std::smatch summary;
    ASSERT_TRUE(std::regex_match(created.out, summary,
                                 std::regex(R"((\d+) files, (\d+) bytes in, (\d+) bytes out, )"
                                            R"(ratio \d+\.\d{3}, \d+\.\d s\n)")))
        << created.out;
    uint64_t bytes_in = 0;
    for (const auto& [name, content] : tree) {
        bytes_in += content.size();
    }
    EXPECT_EQ(summary[1], "9");
    EXPECT_EQ(summary[2], std::to_string(bytes_in));
    EXPECT_EQ(summary[3], std::to_string(fs::file_size(payload)));

    const auto listed = pack({"list", payload.string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::vector<std::string> order = {
        "bin/app.exe",           "Alpha.txt",      "zeta.txt",
        "\xC3\xA9t\xC3\xA9.txt", "assets/a b.png", "assets/empty.dat",
        "assets/Z/last",         "bin/lib.dll",    "bin/plugins/p.dll"};
    std::string expected;
    for (std::string name : order) {
        const std::string& content = tree.at(name);
        std::replace(name.begin(), name.end(), '/', '\\');
        expected += list_line(content, name);
    }
    EXPECT_EQ(listed.out, expected);
    EXPECT_NE(listed.out.find("0 00000001 assets\\empty.dat\n"), std::string::npos);

    const std::string bytes = harness::read_file(payload);
    ASSERT_GE(bytes.size(), 13u);
    EXPECT_EQ(bytes.substr(0, 3), "QZY");
    const auto frame = harness::frame_header(std::string_view(bytes).substr(3));
    EXPECT_EQ(frame.window_size, uint64_t{1} << 27);
    EXPECT_TRUE(frame.has_checksum);
    EXPECT_FALSE(frame.content_size);
}

TEST(PackCreate, SameTreeGivesTheSameBytesWhateverTheThreadsAndWritingOrder) {
    harness::TempDir dir("pack-same");
    // Several MiB at level 1 make several zstd jobs, so that threads really share the work.
    harness::Tree tree;
    for (int i = 0; i < 12; ++i) {
        tree["data/part" + std::to_string(i) + ".txt"] = harness::text_bytes(600000, 10 + i);
    }
    tree["run.exe"] = harness::probe_bytes();
    toolkit::write_tree(dir.path() / "first", tree);
    // The same files created in the opposite order: another order on disk.
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
        toolkit::write_tree(dir.path() / "second", {{it->first, it->second}});
    }

    struct Run {
        const char* folder;
        const char* threads;
        const char* level;
    };
    const Run runs[] = {
        {"first", "1", "1"}, {"second", "2", "1"}, {"first", "3", "1"}, {"first", "2", "9"}};
    std::vector<std::string> outputs;
    for (const Run& run : runs) {
        const fs::path payload = dir.path() / ("p" + std::to_string(outputs.size()));
        const auto created =
            pack({"create", "--main", "run.exe", "--output", payload.string(), "--threads",
                  run.threads, "--level", run.level, (dir.path() / run.folder).string()});
        ASSERT_EQ(created.status, 0) << created.err;
        outputs.push_back(harness::read_file(payload));
    }
    EXPECT_TRUE(outputs[0] == outputs[1]);
    EXPECT_TRUE(outputs[0] == outputs[2]);
    EXPECT_LT(outputs[3].size(), outputs[0].size()) << "--level 9 packs smaller than --level 1";
    const auto verified = pack({"verify", (dir.path() / "p3").string()});
    EXPECT_EQ(verified.status, 0) << verified.err;
}

TEST(PackCreate, AcceptsNamesUpToTheBootstrapsLimit) {
    harness::TempDir dir("pack-limit");
    // 1023 UTF-16 units: four folders of 200 and their separators, then a file of 219 units
    // of which two are the surrogates of one character and twenty are two-byte UTF-8
    // characters.
    const std::string folder(200, 'd');
    std::string file = std::string(197, 'f');
    for (int i = 0; i < 20; ++i) {
        file += "\xC3\xA9";
    }
    file += "\xF0\x9F\x98\x80";
    const std::string name = folder + "/" + folder + "/" + folder + "/" + folder + "/" + file;
    toolkit::write_tree(dir.path() / "app", {{"main.exe", harness::probe_bytes()}, {name, "deep"}});
    const fs::path payload = dir.path() / "p";
    const auto created = pack({"create", "--main", "main.exe", "--output", payload.string(),
                               (dir.path() / "app").string()});
    ASSERT_EQ(created.status, 0) << created.err;
    std::string stored = name;
    std::replace(stored.begin(), stored.end(), '/', '\\');
    EXPECT_EQ(pack({"list", payload.string()}).out,
              list_line(harness::probe_bytes(), "main.exe") + list_line("deep", stored));
}

TEST(PackCreate, MainFileMayBeNamedWithEitherSeparator) {
    harness::TempDir dir("pack-main");
    toolkit::write_tree(dir.path() / "app",
                        {{"a.txt", "a"}, {"bin/app.exe", harness::probe_bytes()}});
    for (const char* main : {"bin/app.exe", "bin\\app.exe", "./bin//app.exe"}) {
        SCOPED_TRACE(main);
        const fs::path payload = dir.path() / "p";
        ASSERT_EQ(pack({"create", "--main", main, "--output", payload.string(),
                        (dir.path() / "app").string()})
                      .status,
                  0);
        EXPECT_EQ(pack({"list", payload.string()}).out,
                  list_line(harness::probe_bytes(), "bin\\app.exe") + list_line("a", "a.txt"));
    }
}

TEST(PackCreate, RefusesWhatABootstrapCouldNotUnpackNamingTheFile) {
    using Setup = std::function<void(const fs::path&)>;
    auto file = [](std::string name) {
        return [name](const fs::path& app) { toolkit::write_tree(app, {{name, "x"}}); };
    };
    struct Case {
        const char* label;
        Setup setup;
        std::vector<std::string> fragments;
        std::vector<std::string> options = {};
        std::string main = "main.exe";
    };
    const std::string long_folder(250, 'd');
    const std::vector<Case> cases = {
        {"case-duplicate",
         [](const fs::path& app) {
             toolkit::write_tree(app, {{"README.TXT", "1"}, {"Readme.txt", "2"}});
         },
         {"/app/Readme.txt: same name as \"README.TXT\" when case is ignored"}},
        {"file-and-folder",
         [](const fs::path& app) {
             toolkit::write_tree(app, {{"data", "1"}, {"Data/x", "2"}});
         },
         {"/app/Data/x: its folder \"Data\" has the name of the file \"data\""}},
        {"too-long",
         file(long_folder + "/" + long_folder + "/" + long_folder + "/" + long_folder + "/" +
              std::string(20, 'f')),
         {std::string(20, 'f') + ": name is 1024 UTF-16 units long, more than 1023"}},
        {"symlink",
         [](const fs::path& app) { fs::create_symlink("main.exe", app / "link.exe"); },
         {"/app/link.exe: symbolic link", "--follow-symlinks"}},
        {"fifo",
         [](const fs::path& app) { ASSERT_EQ(mkfifo((app / "pipe").c_str(), 0600), 0); },
         {"/app/pipe: neither a regular file nor a folder"}},
        {"question-mark", file("sub/what?.txt"), {"/app/sub/what?.txt: character '?'"}},
        {"backslash", file("a\\b"), {"/app/a\\b: character '\\'"}},
        {"trailing-dot", file("dir./x"), {"/app/dir.: name ends with a dot or a space"}},
        {"device-name", file("aux.log"), {"/app/aux.log: reserved Windows device name"}},
        {"not-utf8", file("\xFF.bin"), {".bin: name is not valid UTF-8"}},
        {"main-missing",
         file("other.exe"),
         {"main file \"nothere.exe\" is not a file in"},
         {},
         "nothere.exe"},
        {"main-case",
         file("other.exe"),
         {"main file \"MAIN.EXE\" is not a file in", "did you mean \"main.exe\"?"},
         {},
         "MAIN.EXE"},
        {"dangling-link",
         [](const fs::path& app) { fs::create_symlink("gone", app / "link"); },
         {"/app/link: symbolic link to nothing"},
         {"--follow-symlinks"}},
        {"link-cycle",
         [](const fs::path& app) {
             fs::create_directories(app / "loop");
             fs::create_directory_symlink("..", app / "loop/back");
         },
         {"/app/loop/back: symbolic link into a folder that contains it"},
         {"--follow-symlinks"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        harness::TempDir dir(std::string("pack-refuse-") + c.label);
        const fs::path app = dir.path() / "app";
        toolkit::write_tree(app, {{"main.exe", harness::probe_bytes()}});
        c.setup(app);
        const fs::path payload = dir.path() / "p";
        std::vector<std::string> arguments = {"create",   "--main",         c.main,
                                              "--output", payload.string(), app.string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const auto created = pack(arguments);
        std::initializer_list<std::string> none = {};
        EXPECT_TRUE(failed_with(created, 1, "onefile-pack", none));
        for (const std::string& fragment : c.fragments) {
            EXPECT_NE(created.err.find(fragment), std::string::npos) << created.err;
        }
        EXPECT_FALSE(fs::exists(payload));
        EXPECT_FALSE(fs::exists(dir.path() / "p.partial"));
    }
}

TEST(PackCreate, RefusesAnUnreadableFile) {
    harness::TempDir dir("pack-unreadable");
    const fs::path app = dir.path() / "app";
    toolkit::write_tree(app, {{"main.exe", harness::probe_bytes()}, {"secret/key.bin", "k"}});
    fs::permissions(app / "secret/key.bin", fs::perms::none);
    std::vector<std::string> command = {(harness::bin_dir() / "onefile-pack").string(),
                                        "create",
                                        "--main",
                                        "main.exe",
                                        "--output",
                                        (dir.path() / "p").string(),
                                        app.string()};
    if (geteuid() == 0) {
        // Root reads every file: the packer runs as nobody instead.
        if (!fs::exists("/usr/bin/setpriv")) {
            GTEST_SKIP() << "running as root without setpriv";
        }
        fs::permissions(dir.path(), fs::perms::all);
        command.insert(command.begin(),
                       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    const auto created = harness::run_host(command);
    EXPECT_TRUE(failed_with(created, 1, "onefile-pack",
                            {"/app/secret/key.bin: cannot be read: Permission denied"}));
    EXPECT_FALSE(fs::exists(dir.path() / "p"));
}

TEST(PackCreate, FollowsSymbolicLinksWhenAsked) {
    harness::TempDir dir("pack-follow");
    const fs::path app = dir.path() / "app";
    const std::string data = harness::random_bytes(5000, 7);
    toolkit::write_tree(app, {{"main.exe", harness::probe_bytes()}, {"real/data.bin", data}});
    fs::create_symlink("real/data.bin", app / "alias.bin");
    fs::create_directory_symlink("real", app / "linked");
    const fs::path payload = dir.path() / "p";
    const auto created = pack({"create", "--main", "main.exe", "--follow-symlinks", "--output",
                               payload.string(), app.string()});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(pack({"list", payload.string()}).out,
              list_line(harness::probe_bytes(), "main.exe") + list_line(data, "alias.bin") +
                  list_line(data, "linked\\data.bin") + list_line(data, "real\\data.bin"));
}

TEST(PackCreate, CommandLineMistakesAreOneLineAndExitCode2) {
    harness::TempDir dir("pack-usage");
    toolkit::write_tree(dir.path() / "app", {{"main.exe", "m"}});
    const std::string app = (dir.path() / "app").string();
    const std::string out = (dir.path() / "p").string();
    struct Case {
        std::vector<std::string> arguments;
        std::string fragment;
    };
    const Case cases[] = {
        {{}, "subcommand"},
        {{"create", "--output", out, app}, "--main"},
        {{"create", "--main", "main.exe", app}, "--output"},
        {{"create", "--main", "main.exe", "--output", out}, "DIR"},
        {{"create", "--main", "main.exe", "--output", out, "--level", "0", app}, "--level"},
        {{"create", "--main", "main.exe", "--output", out, "--level", "23", app}, "--level"},
        {{"create", "--main", "main.exe", "--output", out, "--threads", "0", app}, "--threads"},
        {{"create", "--main", "main.exe", "--output", out, "--fast", app}, "--fast"},
        {{"extract", app + "/main.exe"}, "DIR"},
        // The same wording and code as onefile-build's --app-dir, a link to nothing included.
        {{"create", "--main", "main.exe", "--output", out, app + "/none"},
         "DIR: no such folder \"" + app + "/none\""},
        {{"create", "--main", "main.exe", "--output", out, app + "/dangling"},
         "DIR: no such folder \"" + app + "/dangling\""},
        {{"create", "--main", "main.exe", "--output", out, app + "/main.exe"},
         "DIR: \"" + app + "/main.exe\" is a file, not a folder"},
    };
    fs::create_directory_symlink(dir.path() / "gone", dir.path() / "app" / "dangling");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_TRUE(failed_with(pack(c.arguments), 2, "onefile-pack", {c.fragment}));
    }
    EXPECT_FALSE(fs::exists(out));

    const auto help = pack({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"create", "list", "verify", "extract"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
    // Each subcommand's help ends with the exit codes, which both programs share.
    const std::string exit_codes = "Exit codes: 0 success; 1 the work failed (one line on "
                                   "standard error; nothing half-written is left); 2 the "
                                   "command line is wrong: an option, its value or a file it "
                                   "names (one line on standard error; nothing was written).\n";
    for (const char* subcommand : {"create", "list", "verify", "extract"}) {
        EXPECT_TRUE(pack({subcommand, "--help"}).out.ends_with(exit_codes)) << subcommand;
    }
    EXPECT_TRUE(help.out.ends_with(exit_codes));
    EXPECT_TRUE(toolkit::build({"--help"}).out.ends_with(exit_codes));
    const auto create_help = pack({"create", "--help"});
    EXPECT_EQ(create_help.status, 0);
    for (const char* word :
         {"--main", "--output", "--level", "--threads", "--follow-symlinks", "--exclude"}) {
        EXPECT_NE(create_help.out.find(word), std::string::npos) << word;
    }
}

// The names a payload holds, in archive order.
std::vector<std::string> names_in(const fs::path& payload) {
    std::vector<std::string> names;
    std::istringstream lines(pack({"list", payload.string()}).out);
    for (std::string line; std::getline(lines, line);)
        names.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
    return names;
}

// Patterns are left out before any check: aux.log, a device name, would be refused.
TEST(PackCreate, ExcludeLeavesOutMatchingFilesAndWholeFolders) {
    harness::TempDir dir("pack-exclude");
    const fs::path app = dir.path() / "app";
    toolkit::write_tree(app, {{"main.exe", harness::probe_bytes()},
                              {"aux.log", "device"},
                              {"a.pdb", "1"},
                              {"sub/b.pdb", "2"},
                              {"sub/c.txt", "3"},
                              {"docs/drafts/d.txt", "4"},
                              {"docs/e.txt", "5"},
                              {"Cache/f.bin", "6"},
                              {"deep/cache/g.bin", "7"},
                              {"deep/cache.bin", "8"}});
    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> left_out;
    };
    const Case cases[] = {
        {{}, {}},
        {{"*.pdb"}, {"a.pdb", "sub\\b.pdb"}},
        {{"/sub/*.pdb"}, {"sub\\b.pdb"}},
        {{"sub/*.PDB"}, {"sub\\b.pdb"}},
        {{"docs/drafts"}, {"docs\\drafts\\d.txt"}},
        {{"docs/**/d.txt"}, {"docs\\drafts\\d.txt"}},
        {{"docs/**"}, {"docs\\drafts\\d.txt", "docs\\e.txt"}},
        {{"cache/"}, {"Cache\\f.bin", "deep\\cache\\g.bin"}},
        {{"cache*"}, {"Cache\\f.bin", "deep\\cache\\g.bin", "deep\\cache.bin"}},
        {{"**/g.bin", "?.pdb"}, {"a.pdb", "deep\\cache\\g.bin", "sub\\b.pdb"}},
        {{"docs"}, {"docs\\drafts\\d.txt", "docs\\e.txt"}},
    };
    const std::vector<std::string> all = {
        "main.exe",           "a.pdb",       "Cache\\f.bin",        "deep\\cache.bin",
        "deep\\cache\\g.bin", "docs\\e.txt", "docs\\drafts\\d.txt", "sub\\b.pdb",
        "sub\\c.txt"};
    const fs::path payload = dir.path() / "p";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.patterns));
        std::vector<std::string> arguments = {"create",         "--main",    "main.exe", "--output",
                                              payload.string(), "--exclude", "AUX.*"};
        for (const std::string& pattern : c.patterns)
            arguments.insert(arguments.end(), {"--exclude", pattern});
        arguments.push_back(app.string());
        const auto created = pack(arguments);
        ASSERT_EQ(created.status, 0) << created.err;
        std::vector<std::string> kept;
        for (const std::string& name : all)
            if (std::find(c.left_out.begin(), c.left_out.end(), name) == c.left_out.end())
                kept.push_back(name);
        EXPECT_EQ(names_in(payload), kept);
    }
    EXPECT_TRUE(failed_with(
        pack({"create", "--main", "main.exe", "--output", payload.string(), app.string()}), 1,
        "onefile-pack", {"/app/aux.log: reserved Windows device name"}));
    EXPECT_TRUE(failed_with(pack({"create", "--main", "main.exe", "--output", payload.string(),
                                  "--exclude", "aux.log", "--exclude", "*.EXE", app.string()}),
                            1, "onefile-pack",
                            {"main file \"main.exe\" is not a file in \"" + app.string() +
                             "\" (--exclude \"*.EXE\" leaves it out)"}));
}

// Scripts get the errors alone; the work is the same.
TEST(PackCreate, QuietPrintsNothingButErrors) {
    harness::TempDir dir("pack-quiet");
    toolkit::write_tree(dir.path() / "app", {{"main.exe", harness::probe_bytes()}});
    const std::string app = (dir.path() / "app").string();
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--quiet", "create"}, {"create", "-q"}}) {
        auto with = arguments;
        with.insert(with.end(),
                    {"--main", "main.exe", "--output", (dir.path() / "p").string(), app});
        const auto created = pack(with);
        EXPECT_EQ(created.status, 0);
        EXPECT_EQ(created.out + created.err, "");
        EXPECT_EQ(names_in(dir.path() / "p"), std::vector<std::string>{"main.exe"});
    }
    const auto built = toolkit::build({"-q", "--app-dir", app, "--main", "main.exe", "--output",
                                       (dir.path() / "a.exe").string()});
    EXPECT_EQ(built.status, 0);
    EXPECT_EQ(built.out + built.err, "");
    EXPECT_TRUE(fs::exists(dir.path() / "a.exe"));
    EXPECT_TRUE(failed_with(pack({"-q", "verify", (dir.path() / "app" / "main.exe").string()}), 1,
                            "onefile-pack", {"without a .payload section"}));
}

} // namespace

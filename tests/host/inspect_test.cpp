// onefile-pack list, verify and extract on payload files: round trips of packed trees, and
// crafted containers that are damaged or name files outside the folder.
#include "toolkit.h"

#include <algorithm>

namespace {

namespace fs = std::filesystem;
using harness::Entry;
using toolkit::failed_with;
using toolkit::list_line;
using toolkit::pack;

// Every regular file below root, relative, with "/" separators.
std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        // Symbolic links to folders count as folders here, because is_directory follows links. An
        // empty folder leaves no trace in the result, so callers compare files, not folder
        // structure.
        if (!item.is_directory()) {
            files.push_back(item.path().lexically_relative(root).generic_string());
        }
    }
    // Directory iteration has no defined order, so without the sort the comparisons with literal
    // lists below would depend on the file system. The expected lists must be written in the same
    // byte order, "deep/out/ok.txt" before "p".
    std::sort(files.begin(), files.end());
    return files;
}

// The tree is written to disk, packed with create, and the one payload then goes through list,
// verify and extract. An empty file and a folder name outside ASCII are included because sizes,
// checksums and name conversion are easiest to get wrong there.
TEST(Inspect, ListVerifyAndExtractRoundTripAPackedTree) {
    harness::TempDir dir("inspect-round");
    const harness::Tree tree = {
        {"app.exe", harness::probe_bytes()},
        {"docs/readme.txt", harness::text_bytes(40000, 2)},
        {"docs/empty.txt", ""},
        {"lib/\xE6\x97\xA5\xE6\x9C\xAC/data.bin", harness::random_bytes(1000, 3)},
    };
    toolkit::write_tree(dir.path() / "app", tree);
    const fs::path payload = dir.path() / "app.payload";
    ASSERT_EQ(pack({"create", "--main", "app.exe", "--output", payload.string(),
                    (dir.path() / "app").string()})
                  .status,
              0);

    // The whole output is compared, so the order of the entries matters as well as their values.
    // Names come out with backslashes although the tree was given with forward slashes.
    const auto listed = pack({"list", payload.string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, list_line(tree.at("app.exe"), "app.exe") +
                              list_line("", "docs\\empty.txt") +
                              list_line(tree.at("docs/readme.txt"), "docs\\readme.txt") +
                              list_line(tree.at("lib/\xE6\x97\xA5\xE6\x9C\xAC/data.bin"),
                                        "lib\\\xE6\x97\xA5\xE6\x9C\xAC\\data.bin"));

    const auto verified = pack({"verify", payload.string()});
    EXPECT_EQ(verified.status, 0) << verified.err;
    // The content total is the probe's size plus 40000 for the readme, 0 for the empty file and
    // 1000 for data.bin, hence the 41000. Changing a size in the tree means changing this sum.
    EXPECT_EQ(verified.out, "OK: 4 entries, " +
                                std::to_string(harness::probe_bytes().size() + 41000) +
                                " bytes of content, container of " +
                                std::to_string(fs::file_size(payload)) + " bytes\n");

    // Neither "out" nor "new" exists yet, so extract has to create both levels itself.
    const fs::path out = dir.path() / "out" / "new";
    const auto extracted = pack({"extract", payload.string(), out.string()});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_TRUE(harness::tree_matches(out, tree));
    // Extracting again over the same files replaces them.
    harness::write_file(out / "app.exe", "changed");
    EXPECT_EQ(pack({"extract", payload.string(), out.string()}).status, 0);
    EXPECT_TRUE(harness::tree_matches(out, tree));
}

// Starts from one good container and breaks one thing per case, in the archive, the frame or the
// bytes around it. A case passes if verify exits with 0, or with 1 and a message holding the
// payload's path and the expected text.
TEST(Inspect, VerifyNamesTheFirstBadEntryOrTheLayoutFault) {
    // Entries are numbered from 1 in the messages. With two good entries and no terminator, the
    // reader goes on to look for a third name, which is why that case expects "entry 3 name".
    const std::vector<Entry> good = {{.name = "a.exe", .content = harness::random_bytes(2000, 5)},
                                     {.name = "b.txt", .content = "B"}};
    const std::string archive = harness::encode_archive(good);
    const std::string container = harness::make_container(good);
    // Takes the bytes by value, so the shared container stays intact for the other cases.
    auto with = [](std::string bytes, size_t offset, char value) {
        bytes[offset] = value;
        return bytes;
    };
    // Compresses and wraps the list as usual, so that the fault lies in the archive and not in the
    // frame or trailer. Passing false leaves out the terminator, and the stream then ends right
    // after the last entry's content.
    auto entries = [](std::vector<Entry> list, bool terminator = true) {
        return harness::wrap_container(
            harness::compress_frame(harness::encode_archive(list, terminator)));
    };
    struct Case {
        const char* label;
        std::string bytes;
        std::vector<std::string> fragments; // empty: verifies
    };
    // The container ends with two zero bytes and an 8-byte trailer holding its own offset. Thus
    // size - 9 hits the second zero byte, size - 8 is the offset the trailer should hold, and
    // cutting 30 bytes removes these 10 and 20 more of the frame. The "trailer" case relies on
    // wrapping the same archive giving the same length as container. In "size-past-the-end" an
    // entry claims 100 bytes but has 3, with no terminator after them. A name of 1024 units is one
    // more than the limit.
    const std::vector<Case> cases = {
        {"good", container, {}},
        {"frame-window-2^27",
         harness::wrap_container(
             harness::compress_frame(archive, {.window_log = 27, .content_size = false})),
         {}},
        {"checksum",
         entries({good[0], {.name = "b.txt", .content = "B", .checksum = 0x1234}}),
         {"entry 2 \"b.txt\": checksum mismatch: stored 00001234, content has"}},
        {"checksum-zero-for-empty",
         entries({{.name = "e", .content = "", .checksum = 0}}),
         {"entry 1 \"e\": checksum mismatch: stored 00000000, content has 00000001"}},
        {"size-past-the-end",
         entries({{.name = "a", .content = "abc", .size = 100}}, false),
         {"entry 1 \"a\" content: the frame ends inside the archive stream"}},
        {"no-terminator",
         entries(good, false),
         {"entry 3 name: the frame ends inside the archive stream"}},
        {"after-terminator",
         harness::wrap_container(harness::compress_frame(archive + "junk")),
         {"data follows the archive terminator"}},
        {"name-too-long",
         entries({{.content = "x", .raw_name = std::u16string(1024, u'n')}}),
         {"entry 1: name longer than 1023 UTF-16 units"}},
        {"control-characters",
         entries({{.name = "red\x1B[31m\nline", .content = "x"}}),
         {"entry 1 \"red\xEF\xBF\xBD[31m\xEF\xBF\xBDline\": control character in name"}},
        {"escaping-name",
         entries({{.name = "..\\x", .content = "x"}}),
         {"entry 1 \"..\\x\": \".\" or \"..\" path component"}},
        {"case-duplicate",
         entries({good[0], {.name = "A.EXE", .content = "x"}}),
         {"entry 2 \"A.EXE\": same name as \"a.exe\" when case is ignored"}},
        {"magic", "QX" + container.substr(2), {"no payload header"}},
        {"mode", "QZZ" + container.substr(3), {"unknown payload mode"}},
        {"cut-short", container.substr(0, container.size() - 30), {"the frame is cut short"}},
        {"window-too-large",
         harness::wrap_container(harness::compress_frame(
             archive, {.window_log = 27, .content_size = false, .window_descriptor = 0x89})),
         {"entry 1 name: the frame does not decode"}},
        {"filler",
         with(container, container.size() - 9, 1),
         {"the two bytes after the frame are not zero"}},
        {"trailer",
         harness::wrap_container(harness::compress_frame(archive), {.trailer = 5}),
         {"the trailer holds 5 instead of its own offset " + std::to_string(container.size() - 8)}},
        {"no-tail",
         harness::wrap_container(harness::compress_frame(archive), {.tail = false}),
         {"the container ends 0 bytes after the frame"}},
        {"after-trailer", container + "x", {"1 bytes follow the trailer"}},
    };
    harness::TempDir dir("inspect-verify");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The label doubles as the file name, so it must not contain a slash.
        const fs::path payload = dir.path() / c.label;
        harness::write_file(payload, c.bytes);
        const auto verified = pack({"verify", payload.string()});
        // No fragments means the container is valid, and the checks for a failure below do not
        // apply.
        if (c.fragments.empty()) {
            EXPECT_EQ(verified.status, 0) << verified.err;
            continue;
        }
        EXPECT_TRUE(failed_with(verified, 1, "onefile-pack", {payload.string() + ": "}));
        for (const std::string& fragment : c.fragments) {
            EXPECT_NE(verified.err.find(fragment), std::string::npos) << verified.err;
        }
    }
}

// list reports what the archive states and does not compare checksums with the content, whereas
// verify does. The first half shows this with a wrong checksum, the second with an archive that
// stops early.
TEST(Inspect, ListShowsStoredValuesAndStopsAtTheFirstUnreadableEntry) {
    harness::TempDir dir("inspect-list");
    const fs::path payload = dir.path() / "p";
    harness::write_file(payload,
                        harness::make_container({{.name = "x", .content = "1", .checksum = 7},
                                                 {.name = "y\\z", .content = "", .size = 0}}));
    const auto listed = pack({"list", payload.string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // A line is the size, the stored checksum as eight hex digits and the name. The wrong checksum
    // 7 is printed as it stands and the exit status is still 0.
    EXPECT_EQ(listed.out, "1 00000007 x\n0 00000001 y\\z\n");

    harness::write_file(payload,
                        harness::wrap_container(harness::compress_frame(
                            harness::encode_archive({{.name = "x", .content = "1"}}, false))));
    const auto cut = pack({"list", payload.string()});
    // The entry read before the fault has already reached standard output, and the failure follows
    // with status 1. A script reading the output therefore has to check the status too.
    EXPECT_EQ(cut.out, list_line("1", "x"));
    EXPECT_TRUE(failed_with(cut, 1, "onefile-pack", {"entry 2 name"}));
}

TEST(Inspect, ExtractRefusesNamesThatWouldLeaveTheFolder) {
    // The list covers parent steps with either separator, a rooted path, absolute and
    // drive-relative paths, empty components in the middle and at the end, and a Windows device
    // name. Some, such as ".\escape.txt", would stay inside the folder but are refused as well.
    const std::string names[] = {"..\\escape.txt",        "\\escape.txt",
                                 "C:\\escape.txt",        "C:escape.txt",
                                 "a\\..\\..\\escape.txt", "a\\\\escape.txt",
                                 "a/../../escape.txt",    ".\\escape.txt",
                                 "escape.txt\\",          "nul"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // A new folder for each name keeps files from one round out of the file list checked in
        // the next.
        harness::TempDir dir("inspect-escape");
        const fs::path payload = dir.path() / "p";
        harness::write_file(payload, harness::make_container({{.name = "ok.txt", .content = "ok"},
                                                              {.name = name, .content = "bad"}}));
        // The output folder lies two levels down so that a name climbing out would still land
        // inside the temporary folder, where files_below sees it. From deep/out,
        // "a\..\..\escape.txt" would end up as deep/escape.txt.
        const fs::path out = dir.path() / "deep" / "out";
        const auto extracted = pack({"extract", payload.string(), out.string()});
        EXPECT_TRUE(failed_with(extracted, 1, "onefile-pack", {"entry 2 \"" + name + "\": "}));
        // The entry before the refused one has been written and stays, so a failed extract can
        // leave part of the archive behind. The "p" is the payload itself.
        EXPECT_EQ(files_below(dir.path()), (std::vector<std::string>{"deep/out/ok.txt", "p"}));
    }
}

// Extract writes nothing through a link found in the folder: a file at an output name is
// replaced, never opened, so a hard link there keeps the file it shares; a symbolic link at
// an output name or on the way to one, or a file where a folder is needed, ends it.
TEST(Inspect, ExtractNeverWritesThroughLinksFoundInTheFolder) {
    harness::TempDir dir("inspect-links");
    const fs::path out = dir.path() / "out";
    // A folder stands where an entry will want a file. The file inside it shows later whether the
    // folder was emptied or replaced.
    fs::create_directories(out / "taken.txt");
    harness::write_file(out / "taken.txt" / "kept", "kept");
    fs::create_directories(dir.path() / "elsewhere");
    for (const char* victim : {"soft-victim", "hard-victim", "plain"}) {
        harness::write_file(dir.path() / victim, "original");
    }
    // Relative link targets are resolved from the folder holding the link, so "../elsewhere" seen
    // from out is the folder beside it.
    fs::create_directory_symlink("../elsewhere", out / "sub");
    fs::create_symlink("../soft-victim", out / "soft.txt");
    fs::create_symlink("../plain", out / "file");
    fs::create_hard_link(dir.path() / "hard-victim", out / "hard.txt");
    harness::write_file(out / "plain.txt", "an earlier extraction");

    struct Refused {
        std::string name;
        std::string fragment;
    };
    // A symbolic link on the way to a file is refused even when it leads to a real folder, as sub
    // does. These cases share one output folder, so none of them may change it.
    const Refused refused[] = {
        {"sub\\planted.txt", "/out/sub exists and is not a folder"},
        {"file\\planted.txt", "/out/file exists and is not a folder"},
        {"soft.txt",
         "cannot create " + (out / "soft.txt").string() + ": a symbolic link is in its place"},
        {"taken.txt",
         "cannot create " + (out / "taken.txt").string() + ": a folder is in its place"},
    };
    const fs::path payload = dir.path() / "p";
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        harness::write_file(payload, harness::make_container({{.name = c.name, .content = "x"}}));
        EXPECT_TRUE(failed_with(pack({"extract", payload.string(), out.string()}), 1,
                                "onefile-pack", {"entry 1 \"" + c.name + "\"", c.fragment}));
    }
    // Had extract followed the link sub, planted.txt would be in here.
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
    EXPECT_EQ(harness::read_file(out / "taken.txt" / "kept"), "kept");
    EXPECT_TRUE(fs::is_symlink(out / "soft.txt"));

    // These two names can be replaced, so this extraction must succeed although the links and the
    // folder refused above are still in place.
    const harness::Tree archived = {
        {"hard.txt", "archived under the hard link's name"},
        {"plain.txt", "archived over an earlier extraction"},
    };
    harness::write_file(payload, harness::make_container(
                                     {{.name = "hard.txt", .content = archived.at("hard.txt")},
                                      {.name = "plain.txt", .content = archived.at("plain.txt")}}));
    const auto extracted = pack({"extract", payload.string(), out.string()});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    for (const auto& [name, content] : archived) {
        SCOPED_TRACE(name);
        // A count of 1 shows that hard.txt is now a file of its own. Writing into the existing
        // file would have left the count at 2 and changed hard-victim too.
        EXPECT_EQ(fs::hard_link_count(out / name), 1u);
        EXPECT_EQ(harness::read_file(out / name), content);
    }
    for (const char* victim : {"soft-victim", "hard-victim", "plain"}) {
        EXPECT_EQ(harness::read_file(dir.path() / victim), "original") << victim;
    }
}

// Each file is written beside its name and renamed into place once its checksum matched: a
// damaged entry leaves what was at its name, the entries after it are still written, and
// the one line names every entry that failed.
TEST(Inspect, ExtractLeavesOnlyFilesWhoseChecksumMatched) {
    harness::TempDir dir("inspect-damaged");
    const fs::path payload = dir.path() / "p";
    const fs::path out = dir.path() / "out";
    // Checksums 2 and 3 are deliberately wrong. Good and bad entries alternate so that extraction
    // has to carry on after a failure, and "sub\later" makes sure the folder of the second bad
    // entry exists.
    harness::write_file(
        payload, harness::make_container({{.name = "good", .content = "fine"},
                                          {.name = "bad", .content = "x", .checksum = 2},
                                          {.name = "sub\\later", .content = "also fine"},
                                          {.name = "sub\\worse", .content = "y", .checksum = 3}}));
    fs::create_directories(out);
    harness::write_file(out / "bad", "from an earlier extraction");
    const auto extracted = pack({"extract", payload.string(), out.string()});
    // The checksum computed from the content is left out of the expected text; the stored values
    // are enough to tell the entries apart.
    EXPECT_TRUE(failed_with(extracted, 1, "onefile-pack",
                            {"2 entries were not written, their content not matching their "
                             "checksum: entry 2 \"bad\": checksum mismatch: stored 00000002, "
                             "content has ",
                             "; entry 4 \"sub\\worse\": checksum mismatch: stored 00000003"}));
    // "sub/worse" is absent, and a temporary file left behind by a failed entry would also show up
    // in this list.
    EXPECT_EQ(files_below(out), (std::vector<std::string>{"bad", "good", "sub/later"}));
    EXPECT_EQ(harness::read_file(out / "bad"), "from an earlier extraction");
    EXPECT_EQ(harness::read_file(out / "good"), "fine");
    EXPECT_EQ(harness::read_file(out / "sub" / "later"), "also fine");
}

TEST(Inspect, FilesThatAreNoPayloadAreNamedInTheError) {
    harness::TempDir dir("inspect-other");
    harness::write_file(dir.path() / "text", "plain text");
    harness::write_file(dir.path() / "empty", "");
    struct Case {
        fs::path file;
        std::string fragment;
    };
    // An executable gets a message of its own, since its payload is looked for in a section and
    // not at the start of the file.
    const Case cases[] = {
        {dir.path() / "text", "/text: no payload header"},
        {dir.path() / "empty", "/empty: no payload header"},
        {harness::probe_exe(), "a Windows executable without a .payload section"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        for (const char* command : {"list", "verify"}) {
            EXPECT_TRUE(
                failed_with(pack({command, c.file.string()}), 1, "onefile-pack", {c.fragment}));
        }
    }
    // A file that is not there, or a folder, is a wrong command line, worded as for every
    // option of both tools.
    const Case named[] = {
        {dir.path() / "missing",
         "FILE: no such file \"" + (dir.path() / "missing").string() + "\""},
        {dir.path(), "FILE: \"" + dir.path().string() + "\" is a folder, not a file"},
    };
    // A wrong command line exits with status 2, while a file that can be opened but holds no
    // payload exits with 1 as above.
    for (const Case& c : named) {
        SCOPED_TRACE(c.file);
        for (const char* command : {"list", "verify", "extract"}) {
            std::vector<std::string> arguments = {command, c.file.string()};
            // extract needs an output folder as well; without it the command line would be wrong
            // for another reason than the one tested.
            if (std::string(command) == "extract")
                arguments.push_back((dir.path() / "out").string());
            EXPECT_TRUE(failed_with(pack(arguments), 2, "onefile-pack", {c.fragment}));
        }
    }
    // The FILE argument is checked before the output folder is created, so a refused command
    // leaves nothing behind.
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

} // namespace

// onefile-build: executables linked around packed folders and crafted payloads, read back
// with objdump and onefile-pack; reproducibility, image layout, damage detection, and the
// command line.
#include "toolkit.h"

#include "tools/base/names.h"
#include "tools/image/image.h"
#include <onefile/descriptor.h>

#include <onefile/format.h>

#include <array>
#include <regex>

namespace {

namespace fs = std::filesystem;
using harness::Entry;
using toolkit::build;
using toolkit::failed_with;
using toolkit::pack;

// Each UTF-16 unit becomes two bytes, low byte first, and two zero bytes close the string. 'A'
// gives 41 00; U+1F600, held as the pair D83D DE00, gives 3D D8 00 DE. The embedded zeros are why
// the result is a std::string with its own length and can't be handled as a C string.
std::string utf16le_with_terminator(std::u16string_view text) {
    std::string out;
    for (char16_t unit : text) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    return out + std::string(2, '\0');
}

// The descriptor section of a built executable; empty when there is none.
std::vector<std::uint8_t> descriptor_of(const fs::path& exe) {
    // The mapping has to stay open while the header and the section are read from it. It ends with
    // this function, so the section is returned as a copy.
    tools::MappedFile image(exe);
    const tools::ImageHeader header = tools::read_image_header(image.bytes());
    const tools::ImageSection* section =
        tools::find_section(header, onefile::format::descriptor_section_name);
    // An empty result stands for a missing section, so callers assert a minimum size before they
    // index into it.
    if (section == nullptr)
        return {};
    const auto bytes = tools::section_bytes(image.bytes(), *section);
    return {bytes.begin(), bytes.end()};
}

// Counts overlapping matches too, because the search resumes one character after the last match
// began and not after its end: "aa" occurs twice in "aaa". An empty needle would match at each
// position and at the end, giving the length plus one.
size_t count_of(const std::string& haystack, const std::string& needle) {
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// One row of the section table: the name as printed, and the size parsed from its hexadecimal
// column.
struct Section {
    std::string name;
    uint64_t size;
};

// Sections in image order, as objdump -h gives them.
std::vector<Section> sections_of(const fs::path& exe) {
    // The cross toolchain's objdump reads the image independently of the project's own image code,
    // so a mistake shared by the builder and its reader still shows.
    const auto dumped = harness::run_host({"x86_64-w64-mingw32-objdump", "-h", exe.string()});
    // A non-fatal check, since gtest's ASSERT macros can't be used in a function that returns a
    // value. When objdump fails the vector may come back empty, so the caller asserts that it
    // isn't before calling back().
    EXPECT_EQ(dumped.status, 0) << dumped.err;
    std::vector<Section> sections;
    // Matches only rows that begin with an index, a name and a lowercase hexadecimal size. A row
    // starting "  3 .payload 00001a2b " yields ".payload" and 0x1a2b, that is 6699. The titles and
    // the flag lines below each row carry no index and are skipped.
    const std::regex line(R"(^\s+\d+\s+(\S+)\s+([0-9a-f]+)\s)");
    std::istringstream in(dumped.out);
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (std::regex_search(text, match, line)) {
            sections.push_back({match[1], std::stoull(match[2], nullptr, 16)});
        }
    }
    return sections;
}

// Gives each test a temporary folder of its own, with a small application folder "app" inside it.
// gtest makes a new fixture for each test, so one that damages or deletes the folder doesn't
// affect the next.
class BuildTool : public testing::Test {
  protected:
    // Runs after the members are constructed, so both the temporary folder and the tree exist by
    // the time the files are written.
    void SetUp() override {
        toolkit::write_tree(app(), tree);
    }

    // The folder to be packed. Outputs go beside it through path(), because the builder refuses an
    // output that lies inside the application folder.
    fs::path app() const {
        return dir.path() / "app";
    }
    fs::path path(const std::string& name) const {
        return dir.path() / name;
    }
    // Builds from the application folder into name and returns the executable's path.
    fs::path build_app(const std::string& name, std::vector<std::string> more = {}) {
        // The arguments every build from the folder needs come first and the test's own follow.
        // The path is returned even when the build fails: the failure is recorded here with the
        // tool's error text, and the test then goes on.
        std::vector<std::string> arguments = {"--app-dir", app().string(), "--main",
                                              "main.exe",  "--output",     path(name).string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        const auto built = build(arguments);
        EXPECT_EQ(built.status, 0) << built.err;
        return path(name);
    }

    // Declared before tree and removed by its own destructor, so the tests write below it without
    // cleaning up after themselves.
    harness::TempDir dir{"build-tool"};
    // Keys use forward slashes as paths on the host, while the built image lists the same entries
    // with backslashes. Apart from the probe the contents add up to 20000 + 200000 + 0 = 220000
    // bytes, a total the verify test relies on. The empty file covers an entry with no content.
    const harness::Tree tree = {
        {"main.exe", harness::probe_bytes()},
        {"z.txt", harness::text_bytes(20000, 2)},
        // Random content is stored in raw blocks: its bytes appear in the image as they are.
        {"sub/rand.bin", harness::random_bytes(200000, 3)},
        {"sub/empty", ""},
    };
};

// Builds one application three ways and compares whole files: with the default thread count, with
// one thread, and from a payload packed beforehand.
TEST_F(BuildTool, SameInputsGiveTheSameExecutableFromAFolderOrAPayload) {
    // The output's name is an input too (of the default folder and assembly name).
    const std::vector<std::string> named = {"--target-spec", "{TEMP}\\same", "--assembly-name",
                                            "Same"};
    // Takes its list by value, so appending the shared options changes neither the caller's list
    // nor named.
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.end(), named.begin(), named.end());
        return more;
    };
    const fs::path first = build_app("first.exe", with({"--level", "5"}));
    // Only the thread count and the output name differ from the first build. Neither may leave a
    // trace in the bytes, so compressed blocks must not depend on how the work was shared out.
    const fs::path second = build_app("second.exe", with({"--level", "5", "--threads", "1"}));
    const fs::path payload = path("app.payload");
    // The payload has to be packed with the same main file and level as the folder builds, or its
    // container would differ before the linking even starts.
    ASSERT_EQ(pack({"create", "--main", "main.exe", "--level", "5", "--output", payload.string(),
                    app().string()})
                  .status,
              0);
    const auto from_payload =
        build(with({"--payload", payload.string(), "--output", path("third.exe").string()}));
    ASSERT_EQ(from_payload.status, 0) << from_payload.err;
    // The size in the message is compared with the finished file on disk, so a count taken before
    // the last write would fail here.
    EXPECT_EQ(from_payload.out, "wrote " + path("third.exe").string() + " (" +
                                    std::to_string(fs::file_size(path("third.exe"))) + " bytes)\n");

    const std::string bytes = harness::read_file(first);
    // EXPECT_TRUE around == and not EXPECT_EQ, so that a mismatch doesn't print two whole
    // executables into the test log.
    EXPECT_TRUE(bytes == harness::read_file(second));
    EXPECT_TRUE(bytes == harness::read_file(path("third.exe")));
    // The counter-check: another level must change the file. Without it the equalities above would
    // also hold for a builder that ignored its options.
    EXPECT_FALSE(bytes == harness::read_file(build_app("other.exe", with({"--level", "6"}))));
}

TEST_F(BuildTool, PayloadSectionComesLastInAnImageWithRelocationsAndAslr) {
    const fs::path exe = build_app("app.exe");
    const auto sections = sections_of(exe);
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(sections.empty());
    EXPECT_EQ(sections.back().name, ".payload");
    const auto verified = pack({"verify", exe.string()});
    std::smatch match;
    // The expression's only group captures the container's length as verify reports it. The match
    // has to succeed before match[1] can be read as a number.
    ASSERT_TRUE(std::regex_search(verified.out, match, std::regex(R"(container of (\d+) bytes)")))
        << verified.out << verified.err;
    // The section's size must equal the container's exact length. A size rounded up to the
    // alignment would fail here.
    EXPECT_EQ(sections.back().size, std::stoull(match[1]));
    // Address randomisation needs relocations as well as the header flags: an image with none
    // can't be moved from its preferred base. The section must therefore exist and hold something.
    const auto relocations = std::find_if(sections.begin(), sections.end(),
                                          [](const Section& s) { return s.name == ".reloc"; });
    ASSERT_NE(relocations, sections.end());
    EXPECT_GT(relocations->size, 0u);

    const auto headers = harness::run_host({"x86_64-w64-mingw32-objdump", "-p", exe.string()});
    ASSERT_EQ(headers.status, 0);
    // The strings copy objdump's layout, tabs included, so each matches a whole label and value.
    // The zero timestamp, shown as the start of the epoch, keeps the time of the build out of the
    // file, which identical rebuilds depend on.
    for (const char* line :
         {"DllCharacteristics\t00000160", "FileAlignment\t\t00001000", "SectionAlignment\t00001000",
          "Time/Date\t\tThu Jan  1 00:00:00 1970", "large address aware", "symbols stripped"}) {
        EXPECT_NE(headers.out.find(line), std::string::npos) << line;
    }
}

// The pack tool must treat an executable exactly as it treats a bare payload, so each of its
// reading commands is run on the built image: list, verify and extract.
TEST_F(BuildTool, ExecutableListsVerifiesAndExtractsLikeItsPayload) {
    const fs::path exe = build_app("app.exe");
    const fs::path payload = path("app.payload");
    ASSERT_EQ(
        pack({"create", "--main", "main.exe", "--output", payload.string(), app().string()}).status,
        0);
    const auto listed = pack({"list", exe.string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // The same folder is packed separately with default settings, and the two listings must agree
    // to the last character.
    EXPECT_EQ(listed.out, pack({"list", payload.string()}).out);
    // Also pins the order of entries: the main file first, then the other file at the top, then
    // the subfolder's files by name. The entry number in the damage test below depends on this
    // order.
    EXPECT_EQ(listed.out, toolkit::list_line(tree.at("main.exe"), "main.exe") +
                              toolkit::list_line(tree.at("z.txt"), "z.txt") +
                              toolkit::list_line("", "sub\\empty") +
                              toolkit::list_line(tree.at("sub/rand.bin"), "sub\\rand.bin"));
    const auto verified = pack({"verify", exe.string()});
    EXPECT_EQ(verified.status, 0) << verified.err;
    // rfind with a start position of 0 can match only at the beginning, so this tests for a
    // prefix. The rest of the line gives the container's length, which depends on compression and
    // is left open.
    EXPECT_EQ(verified.out.rfind("OK: 4 entries, " +
                                     std::to_string(harness::probe_bytes().size() + 220000) +
                                     " bytes of content",
                                 0),
              0u)
        << verified.out;
    EXPECT_EQ(pack({"extract", exe.string(), path("out").string()}).status, 0);
    // Closes the circle: what comes out of the executable is compared with the tree that went in,
    // the empty file included.
    EXPECT_TRUE(harness::tree_matches(path("out"), tree));
}

TEST_F(BuildTool, VerifyCatchesAFlippedByteAndNamesTheEntry) {
    const std::string image = harness::read_file(build_app("app.exe"));
    // Takes 64 bytes from the middle of the random file. They can be searched for in the image
    // because such content is stored raw; a sample from compressible text would not be found.
    const std::string sample = tree.at("sub/rand.bin").substr(100000, 64);
    const size_t at = image.find(sample);
    ASSERT_NE(at, std::string::npos);
    // The sample must occur once only, so that the change below is certain to land in that entry's
    // content and nowhere else.
    ASSERT_EQ(count_of(image, sample), 1u);
    std::string damaged = image;
    // Flips the lowest bit of one byte. The file keeps its length and structure, so only a
    // checksum over the content can notice.
    damaged[at + 10] = static_cast<char>(damaged[at + 10] ^ 0x01);
    harness::write_file(path("damaged.exe"), damaged);
    // Entries are numbered from 1 in listing order: main.exe, z.txt, sub\empty, sub\rand.bin. That
    // makes the damaged one entry 4.
    EXPECT_TRUE(failed_with(pack({"verify", path("damaged.exe").string()}), 1, "onefile-pack",
                            {"damaged.exe: entry 4 \"sub\\rand.bin\": checksum mismatch"}));
    // The untouched build still passes, which ties the failure above to the flipped bit.
    EXPECT_EQ(pack({"verify", path("app.exe").string()}).status, 0);

    // The frame's own content checksum, in its last four bytes, is checked too.
    tools::MappedFile mapped(path("app.exe"));
    // The container is a view into the mapping, so mapped has to outlive it.
    const auto container = tools::locate_payload(mapped.bytes()).container;
    // Subtracting the two pointers gives the container's offset in the file. Adding its size and
    // stepping back over the tail and one more byte lands on the frame's last byte, which belongs
    // to its content checksum. The content stays intact this time, so the entry's own check passes
    // and only the frame's can fail.
    const size_t checksum_at = static_cast<size_t>(container.data() - mapped.bytes().data()) +
                               container.size() - onefile::format::container_tail_size - 1;
    std::string wrong_checksum = image;
    wrong_checksum[checksum_at] = static_cast<char>(wrong_checksum[checksum_at] ^ 0x01);
    harness::write_file(path("wrong-checksum.exe"), wrong_checksum);
    EXPECT_TRUE(failed_with(pack({"verify", path("wrong-checksum.exe").string()}), 1,
                            "onefile-pack",
                            {"the frame's content checksum does not match its content"}));
}

// A section in the image may be longer than the payload because of padding, so the exact length
// has to be recovered whatever its remainder modulo 4. Each of the four remainders is built and
// verified once.
TEST_F(BuildTool, PayloadsOfEveryLengthAreFoundInTheirSection) {
    std::vector<size_t> remainders;
    // The content grows by one byte a round until all four remainders have been seen. The limit of
    // 64 rounds keeps a change in the container's format from turning this into an endless loop.
    for (size_t extra = 0; remainders.size() < 4 && extra < 64; ++extra) {
        const std::string container = harness::make_container(
            {{.name = "a.exe", .content = harness::random_bytes(1000 + extra, 9)}});
        // A remainder already covered is skipped before the slow steps of building and verifying.
        if (std::find(remainders.begin(), remainders.end(), container.size() % 4) !=
            remainders.end()) {
            continue;
        }
        remainders.push_back(container.size() % 4);
        SCOPED_TRACE(container.size());
        const fs::path payload = path("p" + std::to_string(extra));
        harness::write_file(payload, container);
        const fs::path exe = path("e" + std::to_string(extra) + ".exe");
        ASSERT_EQ(build({"--payload", payload.string(), "--output", exe.string()}).status, 0);
        const auto verified = pack({"verify", exe.string()});
        EXPECT_EQ(verified.status, 0) << verified.err;
        // Compares the whole line, so the container's reported length must be the length of the
        // file given to the builder, without any padding. The wording stays "1 entries" for a
        // single entry.
        EXPECT_EQ(verified.out, "OK: 1 entries, " + std::to_string(1000 + extra) +
                                    " bytes of content, container of " +
                                    std::to_string(container.size()) + " bytes\n");
    }
    // Shows that the loop ended because all four remainders were covered and not because the
    // rounds ran out.
    EXPECT_EQ(remainders.size(), 4u);
}

TEST_F(BuildTool, CraftedPayloadsAreLinkedByteForByte) {
    // Overwrites the first three bytes and keeps the rest, so the length stays that of a
    // well-formed container and only its beginning is wrong.
    const std::string container =
        "QZX" + harness::make_container({{.name = "a", .content = "x"}}).substr(3);
    harness::write_file(path("bad.payload"), container);
    const auto built =
        build({"--payload", path("bad.payload").string(), "--output", path("bad.exe").string()});
    // Linking succeeds although the payload can't be read: the builder neither rejects nor repairs
    // what it is given.
    ASSERT_EQ(built.status, 0) << built.err;
    tools::MappedFile image(path("bad.exe"));
    const auto header = tools::read_image_header(image.bytes());
    const tools::ImageSection* section = tools::find_section(header, ".payload");
    ASSERT_NE(section, nullptr);
    const auto bytes = tools::section_bytes(image.bytes(), *section);
    const std::string stored(bytes.begin(), bytes.end());
    // The section's bytes may run past the payload. The first part must equal the input exactly,
    // and whatever follows must be zeros, so that no stray data ends up in the image.
    EXPECT_EQ(stored.substr(0, container.size()), container);
    EXPECT_EQ(stored.substr(container.size()), std::string(stored.size() - container.size(), '\0'));
    // The fault appears when the image is read, and the message names the executable and not the
    // payload file it was built from.
    EXPECT_TRUE(failed_with(pack({"list", path("bad.exe").string()}), 1, "onefile-pack",
                            {"bad.exe: unknown payload mode"}));
}

// A file that is not a payload is built as given (damaged images are what fault tests
// need), with one warning that says what every start will then print, and every start does.
TEST_F(BuildTool, PayloadThatNoStartCanReadIsBuiltWithAWarning) {
    // Two small entries are enough here: one case discards this container altogether and the other
    // cuts its end off.
    const std::string container = harness::make_container(
        {{.name = "probe.exe", .content = "x"}, {.name = "b", .content = "y"}});
    // fault is the reason the build's warning gives. message is what a start prints, and it is
    // checked twice, in the warning and in the output of a real start, so the two texts can't
    // drift apart.
    const struct {
        const char* label;
        std::string bytes;
        std::string fault;
        std::string message;
    } cases[] = {
        {"no header", "plain text, not a payload", "no payload header",
         "Error, couldn't find attached data header."},
        {"truncated", container.substr(0, container.size() - 14), "cut short",
         "Error, couldn't decode attached data."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        harness::write_file(path("p"), c.bytes);
        const fs::path exe = path(std::string(c.label) + ".exe");
        // The target spec points into the test's own folder, so nothing a start might create lands
        // elsewhere on the machine.
        const auto built = build({"--payload", path("p").string(), "--output", exe.string(),
                                  "--target-spec", harness::windows_path(path("target"))});
        EXPECT_EQ(built.status, 0) << built.err;
        // Counting line ends checks that there is exactly one warning and nothing printed after
        // it.
        EXPECT_EQ(count_of(built.err, "\n"), 1u) << built.err;
        EXPECT_TRUE(
            built.err.starts_with("warning: " + path("p").string() + " is not a working payload ("))
            << built.err;
        EXPECT_NE(built.err.find(c.fault), std::string::npos) << built.err;
        EXPECT_NE(built.err.find("every start of the image will end with \"" + c.message + "\""),
                  std::string::npos)
            << built.err;
        // Runs the image for real, with the splash switched off through the environment so that
        // the run doesn't depend on a window being shown.
        const harness::RunResult start = harness::run_windows(
            {.program = exe, .environment = {{"MORLIX_SPLASH_SCREEN", "off"}}});
        EXPECT_EQ(start.exit_code, 2u);
        // Printed output ends in CR LF, unlike the host tools' plain line feed. Exact equality
        // also rules out any further output.
        EXPECT_EQ(start.out, c.message + "\r\n");
    }
}

// The descriptor holds the spec inline, zero-filled to the runtime's buffer size.
TEST_F(BuildTool, TargetSpecIsStoredAsUtf16WithItsTerminator) {
    // arguments go to the builder in UTF-8, and stored is the text expected in the image, in
    // UTF-16.
    struct Case {
        std::vector<std::string> arguments;
        std::u16string stored;
    };
    // Keywords are stored as typed, {temp} in lower case included, because a start expands them
    // and the build doesn't. The second case covers a two-byte UTF-8 sequence that becomes one
    // unit and a four-byte one that becomes a surrogate pair.
    const Case cases[] = {
        {{"--target-spec", "{CACHE_DIR}\\Farrowdin\\client-1.10.140"},
         u"{CACHE_DIR}\\Farrowdin\\client-1.10.140"},
        {{"--target-spec", "{temp}\\Caf\xC3\xA9\\\xF0\x9F\x98\x80{PID}"},
         u"{temp}\\Caf\u00E9\\\U0001F600{PID}"},
        {{"--target-spec", "Z:\\plain\\folder"}, u"Z:\\plain\\folder"},
    };
    // Gives each case an executable of its own, so a build that failed can't be mistaken for the
    // file of an earlier case.
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const auto bytes =
            descriptor_of(build_app("spec" + std::to_string(number++) + ".exe", c.arguments));
        // Fatal, because the iterators below would run past the end of a shorter section.
        ASSERT_GE(bytes.size(), onefile::format::descriptor_size);
        std::string expected = utf16le_with_terminator(c.stored);
        // The capacity counts UTF-16 units, hence the factor 2. "Z:\plain\folder" has 15 units: 30
        // bytes of text, 2 of terminator, and zeros up to the capacity. Comparing the full field
        // shows that nothing left over in a buffer reaches the file.
        expected.resize(2 * onefile::format::descriptor_spec_capacity, '\0');
        // The spec's field ends where the options begin, so this also checks that the two offsets
        // lie exactly the capacity apart.
        EXPECT_TRUE(std::string(bytes.begin() + onefile::format::descriptor_spec_offset,
                                bytes.begin() + onefile::format::descriptor_options_offset) ==
                    expected);
    }
}

// What a start draws over the splash reaches it through the descriptor: option bits, areas
// and colours, the bar's area by default along the bottom edge of the image.
TEST_F(BuildTool, SplashDrawingIsStoredInTheDescriptor) {
    // Areas are x, y, width and height in pixels of the splash image; colours are 0xRRGGBB.
    struct Case {
        std::vector<std::string> arguments;
        uint32_t options;
        std::array<uint32_t, 4> progress_area;
        uint32_t progress_colour;
        std::array<uint32_t, 4> text_area;
        uint32_t text_colour;
    };
    // The default bar is 4 pixels high and as wide as the 780 x 300 image, so it starts at 300 - 4
    // = 296. Text has no default area: giving one is what turns it on. A drawing that isn't asked
    // for leaves its area and colour at zero, default colours included. Hexadecimal digits may mix
    // cases: "0a0B0c" is stored as 0x0A0B0C.
    const std::vector<Case> cases = {
        {{}, 0, {}, 0, {}, 0},
        {{"--splash-progress"},
         onefile::format::option_splash_progress,
         {0, 296, 780, 4},
         0xF4BE4F,
         {},
         0},
        {{"--splash-progress", "--splash-progress-area", "10,20,300,8", "--splash-progress-color",
          "0a0B0c"},
         onefile::format::option_splash_progress,
         {10, 20, 300, 8},
         0x0A0B0C,
         {},
         0},
        {{"--splash-text-area", "300,240,480,60"},
         onefile::format::option_splash_text,
         {},
         0,
         {300, 240, 480, 60},
         0xD2E6F0},
        {{"--splash-progress", "--splash-text-area", "0,0,1,1", "--splash-text-color", "FFFFFF"},
         onefile::format::option_splash_progress | onefile::format::option_splash_text,
         {0, 296, 780, 4},
         0xF4BE4F,
         {0, 0, 1, 1},
         0xFFFFFF},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const auto bytes =
            descriptor_of(build_app("drawing" + std::to_string(number++) + ".exe", c.arguments));
        ASSERT_GE(bytes.size(), onefile::format::descriptor_size);
        // Reads a 32-bit field byte by byte in little-endian order, so the test depends neither on
        // the alignment of the vector's data nor on the host's byte order.
        const auto word = [&](size_t at) {
            return static_cast<uint32_t>(onefile::format::get_le(bytes.data() + at, 4));
        };
        // An area is four consecutive 32-bit words, at offsets 0, 4, 8 and 12 from its start.
        const auto area = [&](size_t at) {
            return std::array<uint32_t, 4>{word(at), word(at + 4), word(at + 8), word(at + 12)};
        };
        // The option bits are compared as a whole word, so a bit set without being asked for fails
        // as well as a missing one.
        EXPECT_EQ(word(onefile::format::descriptor_options_offset), c.options);
        EXPECT_EQ(area(onefile::format::descriptor_progress_area_offset), c.progress_area);
        EXPECT_EQ(word(onefile::format::descriptor_progress_colour_offset), c.progress_colour);
        EXPECT_EQ(area(onefile::format::descriptor_text_area_offset), c.text_area);
        EXPECT_EQ(word(onefile::format::descriptor_text_colour_offset), c.text_colour);
    }
}

// The main file is started by every start: both tools refuse one that is no Windows program,
// whatever its name says. The probe, a real program, stands in for the damaged copies.
TEST_F(BuildTool, MainFileThatIsNoProgramIsRefusedInOneLineNamingIt) {
    const std::string program = harness::probe_bytes();
    // Reads count bytes at an offset as a little-endian number. The temporary substring lives
    // until the call has returned, so the pointer into it stays valid for the read.
    const auto field = [&](size_t at, unsigned count) {
        return onefile::format::get_le(
            reinterpret_cast<const unsigned char*>(program.substr(at, count).data()), count);
    };
    // Offset 0x3C of the MZ header holds the file offset of the PE header.
    const size_t pe = field(0x3C, 4);
    // The PE signature takes 4 bytes, and the characteristics are 18 bytes into the file header
    // that follows: 4 + 18 = 22.
    const size_t characteristics = pe + 22;
    // Clears bits first and then sets others, on a copy of the program. From 0x0022, clearing
    // 0x0002 leaves 0x0020, while setting 0x2000 gives 0x2022. Everything else in the file stays
    // valid, so only the flag can be the reason for refusal.
    const auto with_characteristics = [&](uint16_t clear, uint16_t set) {
        std::string bytes = program;
        const uint64_t value = (field(characteristics, 2) & ~uint64_t(clear)) | set;
        bytes[characteristics] = static_cast<char>(value & 0xFF);
        bytes[characteristics + 1] = static_cast<char>(value >> 8);
        return bytes;
    };
    std::string far = program;
    // In little-endian order these bytes are 0x7FFFFFF0, far beyond the end of the file. Adding
    // even the 24 bytes up to the end of the file header exceeds the largest signed 32-bit value,
    // so a bounds check done in that type would go wrong.
    far.replace(0x3C, 4, std::string("\xF0\xFF\xFF\x7F", 4));
    std::string no_signature = program;
    // Changes only the signature's first byte. The offset still points inside the file, which
    // separates this case from the one before.
    no_signature[pe] = 'X';
    struct Case {
        std::string name;
        std::string bytes;
        std::string reason;
    };
    // Content decides and not the name: a script, an empty file and several damaged programs are
    // refused, most of them under an .exe name. "MZ" and 40 zeros make 42 bytes, so the field at
    // 0x3C, bytes 60 to 63, lies past the end. The last two cases clear the executable flag and
    // set the DLL flag.
    const Case cases[] = {
        {"app.cmd", "@echo off\r\nreal.exe %*\r\n", "no \"MZ\" header"},
        {"empty.exe", "", "no \"MZ\" header"},
        {"stub.exe", "MZ" + std::string(40, '\0'), "the file ends inside its MZ header"},
        {"far.exe", far, "no \"PE\" header where its MZ header points"},
        {"dos.exe", no_signature, "no \"PE\" header where its MZ header points"},
        {"object.exe", with_characteristics(0x0002, 0), "not marked as an executable image"},
        {"library.dll", with_characteristics(0, 0x2000), "a DLL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from an empty folder; otherwise the files of earlier cases would still
        // be packed along.
        fs::remove_all(app());
        // A real program lies beside the bad one, so the refusal is about the file named as main
        // and not about a folder without any program.
        toolkit::write_tree(app(), {{c.name, c.bytes}, {"real.exe", program}});
        const std::string message =
            "main file \"" + c.name + "\" is not a Windows program (" + c.reason + ")";
        // Both tools must give the same sentence with exit code 1, each under its own name.
        EXPECT_TRUE(failed_with(build({"--app-dir", app().string(), "--main", c.name, "--output",
                                       path("app.exe").string()}),
                                1, "onefile-build", {message}));
        EXPECT_TRUE(failed_with(pack({"create", "--main", c.name, "--output",
                                      path("app.payload").string(), app().string()}),
                                1, "onefile-pack", {message}));
        // The refusal has to leave nothing behind under either output name.
        EXPECT_FALSE(fs::exists(path("app.exe")));
        EXPECT_FALSE(fs::exists(path("app.payload")));
    }
    // Built around a payload, the first entry is placed as given.
    harness::write_file(path("p"), harness::make_container({{.name = "app.cmd", .content = "x"}}));
    // Here the payload's first entry isn't examined as a program: a name and content refused above
    // are accepted, which lets tests wrap arbitrary payloads.
    EXPECT_EQ(build({"--payload", path("p").string(), "--output", path("app.exe").string()}).status,
              0);
}

// Covers the three sources of the runtime folder and their precedence: the option beats the
// environment variable, and the variable beats the folder known to the build.
TEST_F(BuildTool, RuntimeFolderComesFromTheOptionTheEnvironmentOrTheBuild) {
    const std::string tool = (harness::bin_dir() / "onefile-build").string();
    const std::string runtime = (harness::target_build_dir() / "runtime").string();
    // Ends with "--output" on purpose: run() puts the output path directly after these arguments,
    // so nothing may be added behind it.
    const std::vector<std::string> inputs = {"--app-dir", app().string(), "--main", "main.exe",
                                             "--output"};
    // Builds the whole command line: an optional env prefix, the tool, the shared inputs, the
    // output path, then further options. Going through env changes the variable for the child
    // process alone and leaves the test's own environment as it is.
    auto run = [&](std::vector<std::string> prefix, const std::string& output,
                   std::vector<std::string> more) {
        prefix.push_back(tool);
        prefix.insert(prefix.end(), inputs.begin(), inputs.end());
        prefix.push_back(path(output).string());
        prefix.insert(prefix.end(), more.begin(), more.end());
        return harness::run_host(prefix);
    };
    // Said before anything is packed, with what to do about it.
    const std::string advice =
        "; install the toolkit whole (a release archive or cmake --install), so that "
        "share/onefile lies beside the bin folder of onefile-build, or give --runtime DIR or set "
        "ONEFILE_RUNTIME_DIR\n";
    // Only the variable names a folder here, and the message quotes that folder: the variable was
    // used, and a bad value doesn't fall back silently to another source.
    EXPECT_EQ(run({"env", "ONEFILE_RUNTIME_DIR=/nonexistent"}, "a.exe", {}).err,
              "onefile-build: error: no onefile-bootstrap.exe in the runtime folder "
              "\"/nonexistent\"" +
                  advice);
    // The temporary folder exists but holds no bootstrap program, so a folder that is merely
    // present isn't accepted either.
    const auto elsewhere = run({}, "b.exe", {"--runtime", dir.path().string()});
    EXPECT_EQ(elsewhere.status, 2);
    EXPECT_EQ(elsewhere.err,
              "onefile-build: error: no onefile-bootstrap.exe in the runtime folder \"" +
                  dir.path().string() + "\"" + advice);
    // One output name in two folders: the name is an input of the default folder.
    fs::create_directories(path("c"));
    fs::create_directories(path("d"));
    // The variable points nowhere, so this build can succeed only if the option takes precedence
    // over it.
    EXPECT_EQ(run({"env", "ONEFILE_RUNTIME_DIR=/nonexistent"}, "c/app.exe", {"--runtime", runtime})
                  .status,
              0);
    // env -u removes the variable, in case the machine running the tests sets it, and leaves the
    // tool to find the runtime by itself.
    EXPECT_EQ(run({"env", "-u", "ONEFILE_RUNTIME_DIR"}, "d/app.exe", {}).status, 0);
    EXPECT_FALSE(fs::exists(path("a.exe")));
    EXPECT_FALSE(fs::exists(path("b.exe")));
    // Both ways lead to the same runtime, so the executables must be identical. This also shows
    // that the folder of the output doesn't enter the file.
    EXPECT_TRUE(harness::read_file(path("c/app.exe")) == harness::read_file(path("d/app.exe")));
}

TEST_F(BuildTool, MistakesAreOneLineAndLeaveNoExecutable) {
    const std::string out = path("out.exe").string();
    harness::write_file(path("p"), harness::make_container({{.name = "a", .content = "x"}}));
    const std::string payload = path("p").string();
    // The first 20 bytes of a good payload: enough to be a file that can be given, too little to
    // carry an entry index.
    harness::write_file(path("cut"), harness::read_file(path("p")).substr(0, 20));
    // Two names that differ only in case can lie side by side on the host's case-sensitive file
    // system but not on Windows, so the folder can't be packed.
    toolkit::write_tree(path("clash"),
                        {{"main.exe", harness::probe_bytes()}, {"A.txt", "1"}, {"a.txt", "2"}});
    // fragment is a part of the expected error line, enough to show which rule refused the
    // arguments.
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string fragment;
    };
    // Status 2 means the command line is wrong, for instance an option that is missing, out of
    // range or in conflict with another. Status 1 means the options are well formed but what the
    // inputs hold stops the build, as with the cut payload and the clashing names. Most cases
    // start from a valid pair of output and payload and add one mistake, so there is only one
    // thing to report.
    const std::vector<Case> cases = {
        {{}, 2, "Exactly 1 option from [--payload,--app-dir] is required"},
        {{"--payload", payload}, 2, "--output is required"},
        {{"--output", out}, 2, "--payload"},
        {{"--output", out, "--payload", payload, "--app-dir", app().string(), "--main", "main.exe"},
         2,
         "Exactly 1 option from [--payload,--app-dir]"},
        {{"--output", out, "--app-dir", app().string()}, 2, "--main"},
        {{"--output", out, "--payload", payload, "--main", "main.exe"}, 2, "--app-dir"},
        {{"--output", out, "--payload", payload, "--level", "3"}, 2, "--app-dir"},
        {{"--output", out, "--payload", path("missing").string()}, 2, "missing"},
        {{"--output", out, "--payload", payload, "--splash", payload, "--no-splash"},
         2,
         "--no-splash"},
        {{"--output", out, "--payload", payload, "--target-spec", "auto", "--keep-releases", "0"},
         2,
         "--keep-releases: Value 0 not in range"},
        {{"--output", out, "--payload", payload, "--target-spec", "{TEMP}\\0123456789ab",
          "--keep-releases", "1"},
         2,
         "--keep-releases: only with --target-spec auto"},
        // A sealed start judges files by the index's digests; elevated images are sealed.
        {{"--output", out, "--payload", payload, "--sealed", "--no-index"}, 2, "excludes"},
        {{"--output", out, "--payload", payload, "--execution-level", "highestAvailable",
          "--no-index"},
         2,
         "--no-index: an executable built --execution-level highestAvailable is sealed, which "
         "needs the entry index"},
        {{"--output", out, "--payload", path("cut").string(), "--sealed"},
         1,
         "a sealed executable needs the entry index, and the payload \"" + path("cut").string() +
             "\" has none"},
        {{"--output", out, "--app-dir", path("clash").string(), "--main", "main.exe"},
         1,
         "/clash/a.txt: same name as \"A.txt\""},
        // The splash's drawing: well-formed, for a splash there is, inside its 780 x 300 image.
        {{"--output", out, "--payload", payload, "--splash-progress-area", "0,0,10,10"},
         2,
         "--splash-progress"},
        {{"--output", out, "--payload", payload, "--splash-text-color", "FFFFFF"},
         2,
         "--splash-text-area"},
        {{"--output", out, "--payload", payload, "--no-splash", "--splash-progress"},
         2,
         "--no-splash"},
        {{"--output", out, "--payload", payload, "--splash-text-area", "1,2,3"}, 2, "X,Y,WIDTH"},
        {{"--output", out, "--payload", payload, "--splash-text-area", "1,2,0,4"}, 2, "X,Y,WIDTH"},
        {{"--output", out, "--payload", payload, "--splash-text-area", "-1,2,3,4"}, 2, "X,Y,WIDTH"},
        {{"--output", out, "--payload", payload, "--splash-progress", "--splash-progress-color",
          "12345G"},
         2,
         "RRGGBB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_TRUE(failed_with(build(c.arguments), c.status, "onefile-build", {c.fragment}));
        // Checked after each case, so a file left behind is reported under the case that wrote it.
        EXPECT_FALSE(fs::exists(out));
        // The neighbouring name with ".partial" must be free as well: a failed build may not leave
        // a half-written file either.
        EXPECT_FALSE(fs::exists(out + ".partial"));
    }

    const auto help = build({"--help"});
    EXPECT_EQ(help.status, 0);
    // Each of these options has to appear in the help text, so one that is removed or renamed
    // without a change here fails the test. The name is printed on failure to tell which.
    for (const char* option : {"--output",
                               "--payload",
                               "--app-dir",
                               "--main",
                               "--level",
                               "--threads",
                               "--follow-symlinks",
                               "--target-spec",
                               "--splash",
                               "--no-splash",
                               "--icon",
                               "--assembly-name",
                               "--runtime",
                               "--keep-work",
                               "--exclude",
                               "--config",
                               "--quiet",
                               "--keep-releases",
                               "--file-version",
                               "--product-version",
                               "--product-name",
                               "--company-name",
                               "--file-description",
                               "--legal-copyright",
                               "--original-filename"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

// Each bad spec is refused with the one line that names its fault; each good one is stored.
TEST_F(BuildTool, TargetSpecsThatNoStartCouldUseAreRefusedNamingTheFault) {
    // A small payload is enough, since the spec is what these builds are about.
    harness::write_file(path("p"), harness::make_container({{.name = "a.exe", .content = "x"}}));
    const std::string not_absolute =
        "the target spec is not an absolute folder: begin it with {CACHE_DIR}, {HOME}, {TEMP}, "
        "{PROGRAM_DIR}, a drive (C:\\...) or a share (\\\\server\\share\\...), or give auto";
    // Characters are counted from 1. In "{CACHE_DIR}\a:b" the keyword takes 11, the backslash is
    // the 12th, "a" the 13th and the colon the 14th.
    const auto bad_character = [](const std::string& shown, int at) {
        return "the target spec holds the " + shown + " at character " + std::to_string(at) +
               ", which Windows does not allow in a folder name";
    };
    // The position is that of the opening brace, also counted from 1: in "{TEMP}\x{CACHE_DIR" the
    // second brace is character 9, after 6 for the first keyword and 2 more.
    const auto unclosed = [](int at) {
        return "the target spec's \"{\" at character " + std::to_string(at) +
               " opens a keyword that no \"}\" closes";
    };
    // message is the part after "--target-spec: "; the loop adds the frame common to all of these
    // errors.
    struct Case {
        std::string spec;
        std::string message;
    };
    // Each spec is refused for the first fault that applies. A length of 4096 units is the
    // shortest one refused. In "{AB{TEMP}\x" a second brace opens before the first is closed, so
    // the first is reported. Doubled separators are reported at the second one: character 8 in
    // "{TEMP}\\viewer".
    const Case cases[] = {
        // Cannot expand.
        {"", "the target spec is empty"},
        {std::string(4096, 'x'), "the target spec has 4096 UTF-16 units, more than 4095"},
        {"C:\\\xC3(x", "the target spec is not valid UTF-8"},
        // Unknown, unclosed or stray keywords.
        {"{CACHEDIR}\\x", "the target spec names the unknown keyword {CACHEDIR}"},
        {"{}", "the target spec names the unknown keyword {}"},
        {"{CACHE_DIR\\Foo", unclosed(1)},
        {"{TEMP}\\x{CACHE_DIR", unclosed(9)},
        {"{AB{TEMP}\\x", unclosed(1)},
        {"a}b", "the target spec has a \"}\" at character 2 that closes no {KEYWORD} token (a "
                "spec cannot hold a literal brace)"},
        {"{TEMP}}x", "the target spec has a \"}\" at character 7 that closes no {KEYWORD} token "
                     "(a spec cannot hold a literal brace)"},
        // Not rooted in an absolute folder.
        {"AUTO\\x", not_absolute},
        {"Foo\\bar", not_absolute},
        {"{PID}\\x", not_absolute},
        {"{TIME_US}", not_absolute},
        {"C:relative", not_absolute},
        {"\\\\.\\C:\\x", not_absolute},
        {"\\\\server", not_absolute},
        {"%LOCALAPPDATA%\\Foo",
         not_absolute + " (%VARIABLES% are not expanded: {CACHE_DIR} is %LOCALAPPDATA%)"},
        // Characters Windows does not allow in a folder name.
        {"{CACHE_DIR}\\a:b", bad_character("character ':'", 14)},
        {"{CACHE_DIR}\\a|b", bad_character("character '|'", 14)},
        {"D:\\what?", bad_character("character '?'", 8)},
        {"{TEMP}\\tab\there", bad_character("control character", 11)},
        {"{CACHE_DIR}/app",
         bad_character("character '/'", 12) + " (folders are separated by \"\\\")"},
        // Folders Windows opens as devices, drops or does not have.
        {"{TEMP}\\nul\\x", "the target spec's folder \"nul\" is a reserved Windows device name"},
        {"{CACHE_DIR}\\..\\x", "the target spec's folder \"..\" names no folder of its own"},
        {"{TEMP}\\\\viewer", "the target spec has two separators in a row at character 8 (a spec "
                             "has no escapes: write one \"\\\")"},
        {"D:\\games\\app.", "the target spec's folder \"app.\" ends with a dot or a space, "
                            "which Windows drops"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        const auto built = build({"--payload", path("p").string(), "--output",
                                  path("a.exe").string(), "--target-spec", c.spec});
        EXPECT_EQ(built.status, 2);
        // Compares the complete error output, so a second line or a changed hint fails too.
        EXPECT_EQ(built.err, "onefile-build: error: --target-spec: " + c.message +
                                 " (see onefile-build --help)\n");
        EXPECT_FALSE(fs::exists(path("a.exe")));
    }
    // Specs that must be accepted: keywords in mixed case, a keyword continued by plain text, a
    // drive, a share, a character outside ASCII, and a trailing backslash.
    for (const std::u16string spec :
         {u"{Program_Dir}\\cache", u"{PROGRAM_BASE}_data", u"{PROGRAM}.files",
          u"{HOME}\\Acme\\{PID}", u"{TEMP}\\x{TIME_US}", u"D:\\Apps\\Caf\u00E9",
          u"\\\\server\\share\\Game", u"{CACHE_DIR}\\"}) {
        // The conversion gives an optional. Taking its value is valid because each spec in the
        // list is well-formed UTF-16.
        const std::string text = *tools::utf16_to_utf8(spec);
        SCOPED_TRACE(text);
        const auto built = build({"--payload", path("p").string(), "--output",
                                  path("a.exe").string(), "--target-spec", text});
        // Fatal, because the same output name is used each round: after a failed build the code
        // below would read the executable of the round before.
        ASSERT_EQ(built.status, 0) << built.err;
        const auto bytes = descriptor_of(path("a.exe"));
        // Reads the text and one further unit for the terminator. "D:\Apps\Café" has 12 units, so
        // 2 * 13 = 26 bytes are compared.
        const std::string stored(bytes.begin() + onefile::format::descriptor_spec_offset,
                                 bytes.begin() + onefile::format::descriptor_spec_offset +
                                     2 * (spec.size() + 1));
        EXPECT_TRUE(stored == utf16le_with_terminator(spec));
    }
}

// A PNG file's signature and header, all a build reads of a splash image.
std::string png_header(uint32_t width, uint32_t height) {
    // The length 16 is given explicitly because the literal contains zero bytes, at which a plain
    // C string would end. It covers the 8-byte signature, the chunk length 13 in four bytes, and
    // the chunk's name.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    // PNG stores numbers with the highest byte first, so the shift runs from 24 down to 0: 1921 is
    // written as 00 00 07 81.
    for (uint32_t value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            png += static_cast<char>(value >> shift & 0xFF);
    // Five bytes complete the 13 of the header chunk after width and height: bit depth 8, colour
    // type 6 and three zeros. The last four are the checksum field, left at zero. In all the file
    // has 16 + 8 + 9 = 33 bytes.
    return png + std::string("\x08\x06\0\0\0\0\0\0\0", 9);
}

// first, then the case's own arguments, then each option of defaults (pairs of option and
// value) that the case does not give itself.
std::vector<std::string> with_defaults(std::vector<std::string> first,
                                       const std::vector<std::string>& own,
                                       const std::vector<std::string>& defaults) {
    // The case's arguments go before the defaults. first is a copy, so callers can pass a literal
    // list.
    first.insert(first.end(), own.begin(), own.end());
    // Steps through defaults in pairs; the bound i + 1 keeps a last option without a value from
    // being read past the end.
    for (size_t i = 0; i + 1 < defaults.size(); i += 2) {
        // A default is left out when its option name appears anywhere among the case's arguments,
        // so no option is given twice. With --main in own, only --output and its value are added.
        // The comparison is with the exact spelling, so a case has to use the long name.
        if (std::find(own.begin(), own.end(), defaults[i]) == own.end())
            first.insert(first.end(), {defaults[i], defaults[i + 1]});
    }
    return first;
}

// Every input is checked before the folder is packed: the folder here cannot be packed (two
// names equal but for case), so each fault found first is one found before packing.
TEST_F(BuildTool, InputsAreCheckedBeforeAnythingIsPacked) {
    toolkit::write_tree(path("clash"),
                        {{"main.exe", harness::probe_bytes()}, {"A.txt", "1"}, {"a.txt", "2"}});
    const std::string clash = path("clash").string();
    harness::write_file(path("text.png"), "not a picture");
    // One pixel wider than allowed at the greatest allowed height, so only the width can be at
    // fault. The next file does the same for the height, with 1081 rows.
    harness::write_file(path("huge.png"), png_header(1921, 1080));
    harness::write_file(path("tall.png"), png_header(800, 1081));
    // Small enough for an icon but not square, so the shape is what gets refused.
    harness::write_file(path("wide-icon.png"), png_header(32, 16));
    // A folder under an executable's name, for the case where the output names something that
    // can't be written as a file.
    fs::create_directories(path("folder.exe"));
    fs::create_directories(path("empty-runtime"));
    const std::string out = path("out.exe").string();
    // Messages quote full paths, so the expected text is made from the temporary folder's path at
    // run time.
    const auto quoted = [&](const std::string& name) { return "\"" + path(name).string() + "\""; };
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Each case breaks one input and leaves the others good. The areas miss by one pixel: 700 + 81
    // = 781 passes the width of 780, and a bar one pixel high starting at row 300 ends at 301 in
    // an image 300 high.
    const Case cases[] = {
        {{"--splash", path("text.png").string()},
         "--splash " + quoted("text.png") + " is not a PNG file"},
        {{"--splash", path("huge.png").string()},
         "--splash " + quoted("huge.png") +
             " is 1921 x 1080 pixels; a splash may be at most 1920 x 1080, the most common "
             "screen, which a larger one covers whole (and every start holds it in memory, 4 "
             "bytes a pixel)"},
        {{"--splash", path("tall.png").string()},
         "--splash " + quoted("tall.png") +
             " is 800 x 1081 pixels; a splash may be at most 1920 x 1080, the most common "
             "screen, which a larger one covers whole (and every start holds it in memory, 4 "
             "bytes a pixel)"},
        {{"--icon", path("text.png").string()},
         "--icon " + quoted("text.png") + " is not a PNG or .ico file"},
        {{"--icon", path("wide-icon.png").string()},
         "--icon " + quoted("wide-icon.png") +
             " is 32 x 16 pixels; icons must be square, at most 256"},
        {{"--splash-text-area", "700,0,81,10"},
         "--splash-text-area 700,0,81,10 does not lie inside the 780 x 300 splash image"},
        {{"--splash-progress", "--splash-progress-area", "0,300,10,1"},
         "--splash-progress-area 0,300,10,1 does not lie inside the 780 x 300 splash image"},
        {{"--output", path("no/such/out.exe").string()},
         "--output " + quoted("no/such/out.exe") + ": no such folder " + quoted("no/such")},
        {{"--output", path("folder.exe").string()},
         "--output " + quoted("folder.exe") + " is a folder; give the name of the file to write"},
        {{"--output", path("clash/app.exe").string()},
         "--output " + quoted("clash/app.exe") + " lies inside the application folder " +
             quoted("clash") +
             ", where the next pack of the folder would take it in; write it elsewhere"},
        {{"--output", path("text.png").string(), "--splash", path("text.png").string()},
         "--output " + quoted("text.png") + " is the same file as --splash " + quoted("text.png")},
        {{"--runtime", path("empty-runtime").string()},
         "no onefile-bootstrap.exe in the runtime folder " + quoted("empty-runtime") +
             "; install the toolkit whole (a release archive or cmake --install), so that "
             "share/onefile lies beside the bin folder of onefile-build, or give --runtime DIR or "
             "set ONEFILE_RUNTIME_DIR"},
        {{"--main", path("clash/main.exe").string()},
         "--main " + quoted("clash/main.exe") + " is not relative to the application folder " +
             quoted("clash") + ": give --main \"main.exe\""},
        {{"--main", "/elsewhere/main.exe"},
         "--main \"/elsewhere/main.exe\" is not relative to the application folder " +
             quoted("clash")},
        {{"--main", ""},
         "--main \"\" names no file; give the main file's name relative to the application "
         "folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        // A case that gives its own --main or --output replaces the default; the others get valid
        // ones.
        const auto built = build(with_defaults({"--app-dir", clash}, c.arguments,
                                               {"--main", "main.exe", "--output", out}));
        // Status 2 marks a fault in the inputs. Had packing begun first, the clashing names would
        // have ended the build with status 1 and another message.
        EXPECT_EQ(built.status, 2);
        EXPECT_EQ(built.err, "onefile-build: error: " + c.message + "\n");
        EXPECT_EQ(built.out, "");
        EXPECT_FALSE(fs::exists(out));
    }
    // One case names this file both as output and as splash; its content shows that the refusal
    // came before the file was opened for writing.
    EXPECT_EQ(harness::read_file(path("text.png")), "not a picture");
    // The folder itself is refused only once the inputs are good.
    EXPECT_TRUE(failed_with(build({"--app-dir", clash, "--main", "main.exe", "--output", out}), 1,
                            "onefile-build", {"/clash/a.txt: same name as \"A.txt\""}));

    // onefile-pack create checks its output and --main alike.
    const Case pack_cases[] = {
        {{"--output", path("clash/p").string()},
         "--output " + quoted("clash/p") + " lies inside the application folder " +
             quoted("clash") +
             ", where the next pack of the folder would take it in; write it elsewhere"},
        {{"--output", path("folder.exe").string()},
         "--output " + quoted("folder.exe") + " is a folder; give the name of the file to write"},
        {{"--main", path("clash/main.exe").string()},
         "--main " + quoted("clash/main.exe") + " is not relative to the application folder " +
             quoted("clash") + ": give --main \"main.exe\""},
    };
    for (const Case& c : pack_cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        // The subcommand has to come first and the folder last, since the folder is a plain
        // argument here and not the value of an option.
        auto arguments =
            with_defaults({"create"}, c.arguments, {"--main", "main.exe", "--output", out});
        arguments.push_back(clash);
        const auto packed = pack(arguments);
        EXPECT_EQ(packed.status, 2);
        EXPECT_EQ(packed.err, "onefile-pack: error: " + c.message + "\n");
    }
    EXPECT_FALSE(fs::exists(path("clash/p")));
}

// The guide's own example, `onefile-build --app-dir hello-app --main hello.exe -o
// hello-app/hello.exe`, once replaced the program it packed: the output may be no input.
TEST_F(BuildTool, OutputThatWouldReplaceAnInputIsRefused) {
    // Read before the build, so that it can be compared with what lies on disk afterwards.
    const std::string program = harness::read_file(app() / "main.exe");
    // Uses the short form -o, which must pass through the same check as --output.
    const auto built = build(
        {"--app-dir", app().string(), "--main", "main.exe", "-o", (app() / "main.exe").string()});
    EXPECT_EQ(built.status, 2);
    EXPECT_NE(built.err.find("lies inside the application folder"), std::string::npos) << built.err;
    EXPECT_TRUE(harness::read_file(app() / "main.exe") == program);
    harness::write_file(path("p"), harness::make_container({{.name = "a.exe", .content = "x"}}));
    // A hard link gives one file two unrelated names. Comparing paths would take them for
    // different files, so the check has to look at the file itself.
    fs::create_hard_link(path("p"), path("p-link"));
    EXPECT_TRUE(failed_with(
        build({"--payload", path("p").string(), "--output", path("p-link").string()}), 2,
        "onefile-build", {"is the same file as --payload \"" + path("p").string() + "\""}));
    // Were the link replaced by a new executable, the two names would no longer read the same.
    EXPECT_EQ(harness::read_file(path("p-link")), harness::read_file(path("p")));
}

// A build file holds any option; the command line comes first, and a name that no option has
// is refused as on the command line.
TEST_F(BuildTool, BuildFileGivesOptionsThatTheCommandLineOverrides) {
    // The target spec stands in single quotes, which in TOML keep the backslash as it is; in
    // double quotes it would begin an escape. The list under exclude corresponds to an option
    // given twice, and true to a flag without a value.
    harness::write_file(path("onefile.toml"), "# the project's build\n"
                                              "app-dir = \"" +
                                                  app().string() +
                                                  "\"\n"
                                                  "main = \"main.exe\"\n"
                                                  "output = \"" +
                                                  path("from-file.exe").string() +
                                                  "\"\n"
                                                  "product-name = \"Acme Viewer\"\n"
                                                  "exclude = [\"*.bin\", \"empty\"]\n"
                                                  "console = true\n"
                                                  "no-index = true\n"
                                                  "target-spec = '{TEMP}\\viewer'\n");
    const auto from_file = build({"--config", path("onefile.toml").string()});
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    // Gives the same options by hand. The output names differ, but product name and target spec
    // are fixed on both sides, so the executables can be compared byte for byte.
    const fs::path given = build_app(
        "given.exe", {"--product-name", "Acme Viewer", "--exclude", "*.bin", "--exclude", "empty",
                      "--console", "--no-index", "--target-spec", "{TEMP}\\viewer"});
    EXPECT_TRUE(harness::read_file(path("from-file.exe")) == harness::read_file(given));
    // Confirms that the exclusions took effect and weren't merely ignored alike in both builds.
    // Patterns without a folder also match inside subfolders: "*.bin" drops sub\rand.bin and
    // "empty" drops sub\empty.
    EXPECT_EQ(pack({"list", given.string()}).out,
              toolkit::list_line(tree.at("main.exe"), "main.exe") +
                  toolkit::list_line(tree.at("z.txt"), "z.txt"));

    // Overrides two of the file's options and leaves the rest to it.
    const auto overridden = build({"--config", path("onefile.toml").string(), "--output",
                                   path("other.exe").string(), "--target-spec", "auto"});
    ASSERT_EQ(overridden.status, 0) << overridden.err;
    EXPECT_TRUE(fs::exists(path("other.exe")));
    // The folder shown comes from "auto" on the command line, while the product name inside it
    // still comes from the file: options are overridden one at a time.
    EXPECT_NE(overridden.out.find("target spec {CACHE_DIR}\\Acme Viewer\\"), std::string::npos)
        << overridden.out;

    // Everything but the last key is valid, so only the misspelt name can stop the build. Ignoring
    // it would produce a program without the console that was asked for.
    harness::write_file(path("typo.toml"), "app-dir = \"" + app().string() +
                                               "\"\nmain = \"main.exe\"\noutput = \"" +
                                               path("typo.exe").string() + "\"\nconsol = true\n");
    const auto typo = build({"--config", path("typo.toml").string()});
    EXPECT_EQ(typo.status, 2);
    EXPECT_EQ(typo.err, "onefile-build: error: --config: no option is named \"consol\" (see "
                        "onefile-build --help)\n");
    EXPECT_FALSE(fs::exists(path("typo.exe")));
    // A build file that doesn't exist is an error of its own, reported with its path and not as a
    // list of missing options.
    EXPECT_TRUE(failed_with(build({"--config", path("none.toml").string()}), 2, "onefile-build",
                            {"--config: no such file \"" + path("none.toml").string() + "\""}));
}

} // namespace

// Names that Windows takes for devices, in every form it knows, wherever the toolkit takes a
// name from its user: files of the packed folder, folders of a target spec, and the folder
// that --target-spec auto makes of a product name.
#include "toolkit.h"

namespace {

namespace fs = std::filesystem;
using toolkit::build;
using toolkit::failed_with;
using toolkit::pack;

// One candidate folder or file name with the verdict expected for it. All three parameterized
// tests read the same rows, so a name's verdict has to hold alike for packed files, literal spec
// folders and product names.
struct Name {
    std::string text;
    bool reserved;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Name;
// a failure then shows the name's text instead of raw bytes.
void PrintTo(const Name& name, std::ostream* out) {
    *out << name.text;
}

// Reserved rows vary case, extension, a space before the dot and superscript digits, given as
// UTF-8 bytes (C2 B9 is superscript one). COM10 is free because a device takes a single digit. A
// hex escape swallows any hex digit that follows it, so split the literal if the next character is
// 0-9 or a-f.
const Name names[] = {
    {"CON", true},
    {"prn", true},
    {"Aux.txt", true},
    {"nul.tar.gz", true},
    {"NuL .log", true},
    {"COM0", true},
    {"com9.dat", true},
    {"LPT0.txt", true},
    {"lpt5", true},
    {"COM\xC2\xB9", true},
    {"com\xC2\xB2.log", true},
    {"COM\xC2\xB3", true},
    {"LPT\xC2\xB9.txt", true},
    {"lpt\xC2\xB2", true},
    {"Lpt\xC2\xB3.x", true},
    {"CONSOLE", false},
    {"COM10", false},
    {"LPT", false},
    {"com", false},
    {"NULL.txt", false},
    {"xcon", false},
    {"_nul", false},
    {"con_.txt", false},
    // Superscript four, the degree sign, and a full-width C: none of them makes a device.
    {"COM\xE2\x81\xB4", false},
    {"LPT\xC2\xB0", false},
    {"\xEF\xBC\xA3ON", false},
};

class DeviceName : public testing::TestWithParam<Name> {
  protected:
    fs::path path(const std::string& name) const {
        return dir.path() / name;
    }

    // GoogleTest builds a new fixture for each row, so the tests can reuse the names p and a.exe.
    harness::TempDir dir{"device-name"};
};

TEST_P(DeviceName, IsRefusedAsAPackedFile) {
    const Name& name = GetParam();
    // The name is written to the host's own disk, so the host must accept CON as an ordinary file
    // name. It sits in a subfolder to show that names below the root are judged too.
    toolkit::write_tree(path("app"),
                        {{"main.exe", harness::probe_bytes()}, {"sub/" + name.text, "x"}});
    const auto created = pack(
        {"create", "--main", "main.exe", "--output", path("p").string(), path("app").string()});
    if (name.reserved) {
        // The packer fails with status 1, while the builder uses 2 for a refused spec.
        EXPECT_TRUE(failed_with(created, 1, "onefile-pack",
                                {"/app/sub/" + name.text + ": reserved Windows device name"}));
    } else {
        EXPECT_EQ(created.status, 0) << created.err;
    }
}

TEST_P(DeviceName, IsRefusedAsALiteralFolderOfATargetSpec) {
    const Name& name = GetParam();
    harness::write_file(path("p"), harness::make_container({{.name = "app.exe", .content = "x"}}));
    // Separators on both sides make the name a whole component, as in {TEMP}\CON\x.
    const auto built = build({"--payload", path("p").string(), "--output", path("a.exe").string(),
                              "--target-spec", "{TEMP}\\" + name.text + "\\x"});
    if (name.reserved) {
        EXPECT_TRUE(failed_with(
            built, 2, "onefile-build",
            {"the target spec's folder \"" + name.text + "\" is a reserved Windows device name"}));
        // A refusal must come without an output file being left behind.
        EXPECT_FALSE(fs::exists(path("a.exe")));
    } else {
        EXPECT_EQ(built.status, 0) << built.err;
    }
}

// The folder named after the product keeps every other character.
TEST_P(DeviceName, IsNeverTheFolderOfAnAutomaticTargetSpec) {
    const Name& name = GetParam();
    harness::write_file(path("p"), harness::make_container({{.name = "app.exe", .content = "x"}}));
    const auto built = build({"--payload", path("p").string(), "--output", path("a.exe").string(),
                              "--target-spec", "auto", "--product-name", name.text});
    // Reserved product names must succeed as well: here the name is altered, not refused. Without
    // a successful build there is no folder to parse below.
    ASSERT_EQ(built.status, 0) << built.err;
    const std::string prefix = "target spec {CACHE_DIR}\\";
    const size_t start = built.out.find(prefix);
    ASSERT_NE(start, std::string::npos) << built.out;
    const size_t folder_start = start + prefix.size();
    // Takes the text up to the next backslash. If none follows, the count is still huge and substr
    // returns the rest of the output.
    const std::string folder =
        built.out.substr(folder_start, built.out.find('\\', folder_start) - folder_start);
    if (name.reserved) {
        std::string without_mark = folder;
        const size_t mark = without_mark.find('_');
        ASSERT_NE(mark, std::string::npos) << folder;
        without_mark.erase(mark, 1);
        EXPECT_EQ(without_mark, name.text);
        // The underscore belongs before the first dot, or at the end if there is none: nul.tar.gz
        // becomes nul_.tar.gz with the mark at 3, and CON becomes CON_, also at 3.
        EXPECT_EQ(mark, std::min(name.text.find('.'), name.text.size())) << folder;
    } else {
        EXPECT_EQ(folder, name.text);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, DeviceName, testing::ValuesIn(names),
                         [](const testing::TestParamInfo<Name>& info) {
                             // Test names cannot carry dots, spaces or superscripts, so the row
                             // index identifies the name: CONSOLE is n15Free.
                             return "n" + std::to_string(info.index) +
                                    (info.param.reserved ? "Reserved" : "Free");
                         });

// Components that hold a {KEYWORD} are only known when a start expands them; either
// separator ends a component.
TEST(DeviceNameInTargetSpec, OnlyLiteralComponentsAreJudged) {
    harness::TempDir dir("device-spec");
    harness::write_file(dir.path() / "p",
                        harness::make_container({{.name = "app.exe", .content = "x"}}));
    struct Case {
        std::string spec;
        std::string refused; // empty: accepted
    };
    // Aux: is refused with its colon, and the message quotes it that way. nul{PID} passes although
    // its literal part is a device name, and so do connect and com, which only resemble one.
    const Case cases[] = {
        {"{CACHE_DIR}/com1/x", "com1"}, {"C:\\nul", "nul"},       {"Aux:\\x", "Aux:"},
        {"{TEMP}\\nul{PID}", ""},       {"{TEMP}\\{PID}con", ""}, {"{TEMP}\\connect\\com", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        const auto built = build({"--payload", (dir.path() / "p").string(), "--output",
                                  (dir.path() / "a.exe").string(), "--target-spec", c.spec});
        if (c.refused.empty()) {
            EXPECT_EQ(built.status, 0) << built.err;
        } else {
            EXPECT_TRUE(failed_with(built, 2, "onefile-build",
                                    {"folder \"" + c.refused + "\" is a reserved"}));
        }
    }
}

} // namespace

// The DLLs a one-file executable imports. Windows maps a KnownDLL from its own folder; any
// other imported DLL is looked for first in the folder of the executable, which for a
// downloaded program is the downloads folder, where anyone can leave a DLL of that name.
// The runtime template and what onefile-build writes from it must import KnownDLLs only.
// The import table is read by the toolkit's own reader, checked against objdump's.
#include "toolkit.h"

#include "tools/image/image.h"

#include <onefile/format.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// HKLM\System\CurrentControlSet\Control\Session Manager\KnownDLLs of Windows 10.
const char* const known_dlls[] = {
    "advapi32.dll", "clbcatq.dll",  "combase.dll",  "comdlg32.dll", "coml2.dll",    "difxapi.dll",
    "gdi32.dll",    "gdiplus.dll",  "imagehlp.dll", "imm32.dll",    "kernel32.dll", "msctf.dll",
    "msvcrt.dll",   "normaliz.dll", "nsi.dll",      "ole32.dll",    "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll",   "sechost.dll",  "setupapi.dll", "shcore.dll",   "shell32.dll",  "shlwapi.dll",
    "user32.dll",   "wldap32.dll",  "wow64.dll",    "wow64cpu.dll", "wow64win.dll", "ws2_32.dll",
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_known_dll(const std::string& name) {
    return std::find(std::begin(known_dlls), std::end(known_dlls), lower(name)) !=
           std::end(known_dlls);
}

std::vector<std::string> read_imports(const fs::path& image) {
    const tools::MappedFile file(image);
    return tools::imported_dlls(file.bytes());
}

// The "DLL Name:" lines of objdump -p, in table order.
std::vector<std::string> objdump_imports(const fs::path& image) {
    const auto dumped = harness::run_host({"x86_64-w64-mingw32-objdump", "-p", image.string()});
    EXPECT_EQ(dumped.status, 0) << dumped.err;
    std::vector<std::string> names;
    const std::regex line(R"(^\s*DLL Name: (\S+)\s*$)");
    std::istringstream in(dumped.out);
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (std::regex_match(text, match, line)) {
            names.push_back(match[1]);
        }
    }
    return names;
}

fs::path runtime_template() {
    return harness::target_build_dir() / "runtime" / "onefile-bootstrap.exe";
}

class Imports : public testing::Test {
  protected:
    // An executable written by onefile-build around a small payload.
    fs::path built_image() {
        harness::write_file(dir.path() / "p",
                            harness::make_container({{.name = "app.exe", .content = "x"}}));
        const fs::path exe = dir.path() / "app.exe";
        const auto built =
            toolkit::build({"--payload", (dir.path() / "p").string(), "--output", exe.string()});
        EXPECT_EQ(built.status, 0) << built.err;
        return exe;
    }

    harness::TempDir dir{"imports"};
};

TEST_F(Imports, ReaderListsWhatObjdumpLists) {
    for (const fs::path& image : {runtime_template(), built_image()}) {
        SCOPED_TRACE(image);
        const std::vector<std::string> names = read_imports(image);
        EXPECT_FALSE(names.empty());
        EXPECT_EQ(names, objdump_imports(image));
    }
}

// DLLs loaded on first use (data directory 13) would escape the check: there are none.
TEST_F(Imports, TemplateAndBuiltImagesImportKnownDllsOnly) {
    for (const fs::path& image : {runtime_template(), built_image()}) {
        SCOPED_TRACE(image);
        const tools::MappedFile file(image);
        const tools::ImageHeader header = tools::read_image_header(file.bytes());
        ASSERT_GT(header.directory_count, 13u);
        EXPECT_EQ(onefile::format::get_le(file.bytes().data() + header.directory(13), 8), 0u)
            << "delay-load imports";
        for (const std::string& name : read_imports(image)) {
            EXPECT_TRUE(is_known_dll(name))
                << name << " is not a KnownDLL: Windows would look for it beside the executable";
        }
    }
}

// Every address of the table is checked against the sections' file data.
TEST_F(Imports, DamagedTablesAreReportedNotFollowed) {
    const std::string image = harness::read_file(runtime_template());
    const auto bytes = [](const std::string& data) {
        return std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    };
    const tools::ImageHeader header = tools::read_image_header(bytes(image));
    const auto get32 = [&](size_t at) {
        return static_cast<uint32_t>(
            onefile::format::get_le(reinterpret_cast<const unsigned char*>(image.data()) + at, 4));
    };
    const auto set32 = [](std::string data, size_t at, uint32_t value) {
        onefile::format::put_le(reinterpret_cast<unsigned char*>(data.data()) + at, value, 4);
        return data;
    };
    const size_t directory = header.directory(1);
    const uint32_t table = get32(directory);
    const auto holder = std::find_if(
        header.sections.begin(), header.sections.end(), [&](const tools::ImageSection& s) {
            return table >= s.virtual_address && table - s.virtual_address < s.raw_size;
        });
    ASSERT_NE(holder, header.sections.end());
    const size_t table_offset = holder->raw_offset + (table - holder->virtual_address);
    const uint32_t section_end = holder->virtual_address + holder->raw_size;
    // A name that runs to the end of the section's file data.
    std::string unterminated = set32(image, table_offset + 12, section_end - 4);
    unterminated.replace(holder->raw_offset + holder->raw_size - 4, 4, "dll!");

    struct Case {
        const char* label;
        std::string image;
        std::string message;
    };
    const Case cases[] = {
        {"table outside every section", set32(image, directory, 0xFFFFF000),
         "its import table lies outside the file data of every section"},
        {"table at the end of its section", set32(image, directory, section_end - 8),
         "its import table runs past the end of its section"},
        {"name outside every section", set32(image, table_offset + 12, 0xFFFFF000),
         "the name of imported DLL 1 lies outside the file data of every section"},
        {"name without its end", unterminated,
         "the name of imported DLL 1 runs past the end of its section"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            tools::imported_dlls(bytes(c.image));
            ADD_FAILURE() << "read without complaint";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "damaged executable: " + c.message);
        }
    }
}

} // namespace

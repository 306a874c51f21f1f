// The toolkit built with AddressSanitizer, UndefinedBehaviorSanitizer and the standard
// library's assertions (scripts/sanitized-tools.sh, clang): it packs a folder and builds an
// executable around it byte for byte as the regular build does, lists, verifies and
// extracts that executable, and refuses damaged copies of it, and a damaged runtime
// template, with one line and exit code 1. A sanitizer ends a tool with its own exit code
// and a report of many lines, so every check also stands for "nothing was reported".
#include "toolkit.h"

#include "tools/image/image.h"

#include <onefile/format.h>

namespace {

namespace fs = std::filesystem;
using toolkit::failed_with;

fs::path sanitized_bin() {
    return fs::path(ONEFILE_SOURCE_DIR) / "build" / "asan-tools" / "bin";
}

class SanitizedTools : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        const fs::path script = fs::path(ONEFILE_SOURCE_DIR) / "scripts" / "sanitized-tools.sh";
        const auto built = harness::run_host({"bash", script.string()}, 1800000);
        build_error = built.status == 0 ? "" : built.out + built.err;
    }

    void SetUp() override {
        ASSERT_EQ(build_error, "") << "scripts/sanitized-tools.sh failed";
        toolkit::write_tree(path("app"), tree);
    }

    // Runs a sanitized tool; a sanitizer's finding ends it with exit code 86.
    static harness::HostResult sanitized(const char* tool, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"env", "ASAN_OPTIONS=exitcode=86:detect_leaks=1",
                                             "UBSAN_OPTIONS=exitcode=86:print_stacktrace=1",
                                             (sanitized_bin() / tool).string()});
        return harness::run_host(arguments);
    }

    fs::path path(const std::string& name) const {
        return dir.path() / name;
    }

    // The executable built from the folder by the sanitized onefile-build.
    fs::path built_executable() {
        const auto built = sanitized("onefile-build", build_arguments("sanitized.exe"));
        EXPECT_EQ(built.status, 0) << built.err;
        return path("sanitized.exe");
    }

    std::vector<std::string> build_arguments(const std::string& output) const {
        return {"--app-dir",      path("app").string(),  "--main",         "main.exe",
                "--output",       path(output).string(), "--target-spec",  "auto",
                "--product-name", "Sanitized",           "--file-version", "1.2.3.4"};
    }

    static inline std::string build_error;
    harness::TempDir dir{"sanitized-tools"};
    const harness::Tree tree = {
        {"main.exe", harness::probe_bytes()},
        {"data/text.txt", harness::text_bytes(300000, 1)},
        {"data/random.bin", harness::random_bytes(70000, 2)},
        {"data/empty", ""},
        {"\xE6\x97\xA5\xE6\x9C\xAC/deep/er/name.txt", "unicode"},
    };
};

TEST_F(SanitizedTools, BuildListVerifyAndExtractAsTheRegularTools) {
    const fs::path exe = built_executable();
    const auto regular = toolkit::build(build_arguments("regular.exe"));
    ASSERT_EQ(regular.status, 0) << regular.err;
    EXPECT_TRUE(harness::read_file(exe) == harness::read_file(path("regular.exe")));

    const auto created = sanitized("onefile-pack", {"create", "--main", "main.exe", "--output",
                                                    path("p").string(), path("app").string()});
    EXPECT_EQ(created.status, 0) << created.err;
    const auto from_payload = sanitized(
        "onefile-build", {"--payload", path("p").string(), "--output", path("p.exe").string()});
    EXPECT_EQ(from_payload.status, 0) << from_payload.err;

    for (const fs::path& file : {exe, path("p"), path("p.exe")}) {
        SCOPED_TRACE(file);
        for (const char* command : {"list", "verify"}) {
            const auto checked = sanitized("onefile-pack", {command, file.string()});
            EXPECT_EQ(checked.status, 0) << checked.err;
            EXPECT_EQ(checked.out, toolkit::pack({command, file.string()}).out);
        }
        const fs::path out = path("out-" + file.filename().string());
        const auto extracted = sanitized("onefile-pack", {"extract", file.string(), out.string()});
        EXPECT_EQ(extracted.status, 0) << extracted.err;
        EXPECT_TRUE(harness::tree_matches(out, tree));
    }
}

std::string with_le(std::string bytes, size_t at, uint64_t value, unsigned count) {
    onefile::format::put_le(reinterpret_cast<unsigned char*>(bytes.data()) + at, value, count);
    return bytes;
}

TEST_F(SanitizedTools, DamagedExecutablesAreRefusedInOneLine) {
    const std::string image = harness::read_file(built_executable());
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
    const tools::ImageHeader header = tools::read_image_header(bytes);
    const tools::ImageSection* payload = tools::find_section(header, ".payload");
    ASSERT_NE(payload, nullptr);
    const size_t payload_entry =
        header.section_table + 40 * static_cast<size_t>(payload - header.sections.data());
    const size_t container = payload->raw_offset;
    const size_t trailer = container + payload->virtual_size - 8;

    struct Case {
        const char* label;
        std::string bytes;
        std::string fragment;
    };
    const std::string past_headers = "damaged executable: its headers run past the end of the file";
    const std::string past_table =
        "damaged executable: its section table runs past the end of the file";
    const std::string past_payload =
        "damaged executable: its .payload section runs past the end of the file";
    const Case cases[] = {
        {"PE header past the end", with_le(image, 0x3C, 0xFFFFFF00, 4), past_headers},
        {"cut in the section table", image.substr(0, header.section_table + 100), past_table},
        {"65535 sections", with_le(image, header.coff + 2, 0xFFFF, 2), past_table},
        {"short optional header", with_le(image, header.coff + 16, 0x40, 2),
         "damaged executable: its optional header is too short for a 64-bit image"},
        {"data directories past the optional header",
         with_le(image, header.optional + 108, 0x10000000, 4),
         "damaged executable: its data directories run past its optional header"},
        {"32-bit optional header", with_le(image, header.optional, 0x10B, 2),
         "not a 64-bit PE image"},
        {"payload data past the end", with_le(image, payload_entry + 20, image.size() - 16, 4),
         past_payload},
        {"payload larger than its file data",
         with_le(image, payload_entry + 8, payload->raw_size + 1, 4), past_payload},
        {"cut in the payload", image.substr(0, container + 100), past_payload},
        {"no payload section", with_le(image, payload_entry + 7, 'X', 1),
         "a Windows executable without a .payload section"},
        {"trailer", with_le(image, trailer, 5, 8),
         "damaged executable: no container trailer at the end of its .payload section"},
        {"payload header", with_le(image, container, 'X', 1), "no payload header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        harness::write_file(path("damaged.exe"), c.bytes);
        for (const char* command : {"list", "verify", "extract"}) {
            SCOPED_TRACE(command);
            std::vector<std::string> arguments = {command, path("damaged.exe").string()};
            if (std::string(command) == "extract") {
                arguments.push_back(path("out").string());
            }
            EXPECT_TRUE(failed_with(sanitized("onefile-pack", arguments), 1, "onefile-pack",
                                    {path("damaged.exe").string() + ": " + c.fragment}));
        }
    }
}

TEST_F(SanitizedTools, DamagedRuntimeTemplateIsRefusedInOneLine) {
    const fs::path runtime = harness::target_build_dir() / "runtime";
    const std::string image = harness::read_file(runtime / "onefile-bootstrap.exe");
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
    const tools::ImageHeader header = tools::read_image_header(bytes);
    harness::write_file(path("p"), harness::make_container({{.name = "app.exe", .content = "x"}}));
    const std::pair<std::string, std::string> cases[] = {
        {image.substr(0, header.section_table + 100),
         "its section table runs past the end of the file"},
        {with_le(image, header.optional + 108, 0x10000000, 4),
         "its data directories run past its optional header"},
    };
    for (const auto& [damaged, fragment] : cases) {
        SCOPED_TRACE(fragment);
        const fs::path copy = path("runtime");
        fs::remove_all(copy);
        fs::create_directories(copy);
        fs::copy(runtime / "resources", copy / "resources", fs::copy_options::recursive);
        harness::write_file(copy / "onefile-bootstrap.exe", damaged);
        EXPECT_TRUE(failed_with(
            sanitized("onefile-build", {"--payload", path("p").string(), "--output",
                                        path("a.exe").string(), "--runtime", copy.string()}),
            1, "onefile-build",
            {"the bootstrap template is damaged: damaged executable: " + fragment}));
        EXPECT_FALSE(fs::exists(path("a.exe")));
    }
}

} // namespace

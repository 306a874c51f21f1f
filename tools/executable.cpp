#include "executable.h"

#include "index.h"

#include "image.h"
#include "image_writer.h"
#include "names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace tools {
namespace {

namespace fs = std::filesystem;

// The bootstrap's target directory buffer holds 4096 units with its terminator.
constexpr std::size_t max_spec_units = 4095;
// Sections, headers and resources need room below the 4 GiB a PE image can span.
constexpr std::uint64_t max_payload_size = 0xF0000000;

constexpr std::array<std::string_view, 10> spec_keywords = {
    "TEMP", "PROGRAM",   "PROGRAM_BASE", "PROGRAM_DIR", "PID",
    "HOME", "CACHE_DIR", "RANDOM",       "TIME_US",     "TIME"};

bool is_keyword(const std::string& text) {
    for (std::string_view keyword : spec_keywords) {
        if (text.size() == keyword.size() &&
            std::equal(text.begin(), text.end(), keyword.begin(),
                       [](char a, char b) { return std::toupper((unsigned char)a) == b; })) {
            return true;
        }
    }
    return false;
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Derives the index from the payload itself, so that the two cannot disagree. A payload
// that cannot be walked to its terminator is placed as given, without an index.
std::optional<fs::path> write_entry_index(const fs::path& payload, const fs::path& index_file) {
    std::optional<std::string> index;
    if (fs::file_size(payload) > 0) {
        MappedFile container(payload);
        index = derive_entry_index(container.bytes());
    }
    if (!index) {
        std::fprintf(stderr, "note: %s is not a complete archive; written without an entry index\n",
                     payload.c_str());
        return std::nullopt;
    }
    write_text(index_file, *index);
    return index_file;
}

void check_runtime(const fs::path& runtime) {
    for (const char* part : {bootstrap_template_name, "resources"}) {
        if (!fs::exists(runtime / part)) {
            throw std::runtime_error("runtime folder " + runtime.string() + " has no " + part +
                                     " (build the target runtime with scripts/build.sh, or "
                                     "pass --runtime)");
        }
    }
}

std::string read_index(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return bytes;
}

} // namespace

std::optional<std::string> target_spec_problem(const std::string& spec) {
    std::optional<std::u16string> units = utf8_to_utf16(spec);
    if (!units) {
        return "the target spec is not valid UTF-8";
    }
    if (units->empty()) {
        return "the target spec is empty";
    }
    if (units->size() > max_spec_units) {
        return "the target spec has " + std::to_string(units->size()) +
               " UTF-16 units, more than " + std::to_string(max_spec_units);
    }
    if (units->find(u'\0') != std::u16string::npos) {
        return "the target spec holds a NUL character";
    }
    // The bootstrap's scanner: "{" starts a keyword afresh, "}" ends one.
    std::optional<std::string> keyword;
    for (char c : spec) {
        if (c == '{') {
            keyword = "";
        } else if (c == '}' && keyword) {
            if (!is_keyword(*keyword)) {
                return "the target spec names the unknown keyword {" + *keyword + "}";
            }
            keyword.reset();
        } else if (keyword) {
            *keyword += c;
        }
    }
    return std::nullopt;
}

void build_executable(const ExecutableOptions& options, const fs::path& work_dir) {
    check_runtime(options.runtime_dir);
    fs::path output_folder = fs::absolute(options.output).parent_path();
    if (!fs::is_directory(output_folder)) {
        throw std::runtime_error("cannot write " + options.output.string() + ": no folder " +
                                 output_folder.string());
    }
    fs::path payload = fs::absolute(options.payload);
    std::error_code error;
    std::uint64_t size = fs::file_size(payload, error);
    if (error) {
        throw std::runtime_error("cannot read payload " + payload.string() + ": " +
                                 error.message());
    }
    if (size == 0) {
        throw std::runtime_error("payload " + payload.string() + " is empty");
    }
    if (size > max_payload_size) {
        throw std::runtime_error("payload " + payload.string() + " has " + std::to_string(size) +
                                 " bytes; a Windows executable image cannot hold more than " +
                                 std::to_string(max_payload_size));
    }

    ImageContents contents;
    contents.template_image = options.runtime_dir / bootstrap_template_name;
    contents.payload = payload;
    if (options.entry_index) {
        if (std::optional<fs::path> index = write_entry_index(payload, work_dir / "index.bin")) {
            contents.index = read_index(*index);
        }
    }
    contents.target_spec = options.target_spec;
    contents.resources = collect_resources(options.resources);
    write_image(contents, options.output);
}

} // namespace tools

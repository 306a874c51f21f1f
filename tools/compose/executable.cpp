#include "tools/compose/executable.h"

#include "tools/archive/index.h"
#include "tools/base/names.h"
#include "tools/base/version.h"
#include "tools/image/image.h"
#include "tools/image/image_writer.h"

#include <onefile/format.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace tools {
namespace {

namespace fs = std::filesystem;
namespace format = onefile::format;

// The bootstrap's target directory buffer holds 4096 units with its terminator.
constexpr std::size_t max_spec_units = format::path_capacity - 1;
// Sections, headers and resources need room below the 4 GiB a PE image can span.
constexpr std::uint64_t max_payload_size = 0xF0000000;

// Derives the index from the payload itself, so that the two cannot disagree. A payload
// that cannot be walked to its terminator is placed as given, without an index.
std::optional<std::string> entry_index_of(const fs::path& payload) {
    MappedFile container(payload);
    IndexFault fault;
    std::optional<std::string> index = derive_entry_index(container.bytes(), &fault);
    if (!index) {
        // Such payloads are built all the same, since damaged images are what the fault
        // tests need; a user must not take the result for a working one.
        if (fault.start_message.empty()) {
            std::fprintf(stderr, "note: %s: %s; written without an entry index\n",
                         payload.string().c_str(), fault.what.c_str());
        } else {
            std::fprintf(stderr,
                         "warning: %s is not a working payload (%s): every start of the image "
                         "will end with \"%s\"\n",
                         payload.string().c_str(), fault.what.c_str(), fault.start_message.c_str());
        }
    }
    return index;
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
    // The same walk the bootstrap makes when it expands the spec, so that the build refuses
    // exactly the specs that every start would refuse.
    const format::SpecScan scan = format::scan_path_spec(
        units->c_str(), [](char16_t) { return true; }, [](format::Keyword) { return true; });
    if (scan.fault == format::SpecFault::stray_brace) {
        return "the target spec has a \"}\" at character " + std::to_string(scan.stopped_at + 1) +
               " that closes no {KEYWORD} token (a spec cannot hold a literal brace)";
    }
    if (scan.fault == format::SpecFault::unknown_keyword) {
        const std::size_t open = units->rfind(u'{', scan.stopped_at);
        return "the target spec names the unknown keyword " +
               printable(std::u16string_view(*units).substr(open, scan.stopped_at + 1 - open));
    }
    // A folder named like a device would make every start open the device instead; only
    // components without a {KEYWORD} are known before the start.
    const std::u16string_view text(*units);
    for (std::size_t start = 0, end; start <= text.size(); start = end + 1) {
        end = std::min(text.find_first_of(u"\\/", start), text.size());
        const std::u16string_view component = text.substr(start, end - start);
        if (component.find(u'{') == std::u16string_view::npos &&
            is_reserved_device_name(component)) {
            return "the target spec's folder \"" + printable(component) +
                   "\" is a reserved Windows device name";
        }
    }
    return std::nullopt;
}

void build_executable(const ExecutableOptions& options) {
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
        if (std::optional<std::string> index = entry_index_of(payload)) {
            contents.index = std::move(*index);
        }
    }
    contents.target_spec = options.target_spec;
    contents.console = options.console;
    contents.options = options.options;
    contents.keep_releases = options.keep_releases;
    contents.resources = collect_resources(options.resources);
    contents.resources.push_back(
        {rt_rcdata, toolkit_record_id, "onefile-build " + std::string(toolkit_version())});
    if (const std::optional<ImageSize> size = splash_size(options.resources))
        apply_splash_drawing(options.splash_drawing, size->width, size->height, contents);
    write_image(contents, options.output);
}

} // namespace tools

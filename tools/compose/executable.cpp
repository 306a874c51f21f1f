#include "tools/compose/executable.h"

#include "tools/archive/index.h"
#include "tools/base/platform.h"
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

// Sections, headers and resources need room below the 4 GiB a PE image can span.
constexpr std::uint64_t max_payload_size = 0xF0000000;

// Derives the index from the payload itself, so that the two cannot disagree. A payload
// that cannot be walked to its terminator is placed as given, without an index, unless one
// is required.
std::optional<std::string> entry_index_of(const fs::path& payload, bool required) {
    MappedFile container(payload);
    IndexFault fault;
    std::optional<std::string> index = derive_entry_index(container.bytes(), &fault);
    if (!index && required) {
        throw std::runtime_error("a sealed executable needs the entry index, and the payload " +
                                 in_quotes(payload) + " has none (" + fault.what + ")");
    }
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

} // namespace

std::optional<std::string> runtime_problem(const fs::path& runtime) {
    for (const char* part : {bootstrap_template_name, "resources"}) {
        std::error_code error;
        if (!fs::exists(runtime / part, error))
            return "no " + std::string(part) + " in the runtime folder " +
                   in_quotes(fs::absolute(runtime).lexically_normal());
    }
    return std::nullopt;
}

ImageContents prepare_executable(const ExecutableOptions& options) {
    ImageContents contents;
    contents.template_image = options.runtime_dir / bootstrap_template_name;
    contents.console = options.console;
    contents.options = options.options;
    contents.keep_releases = options.keep_releases;
    contents.resources = collect_resources(options.resources);
    contents.resources.push_back(
        {rt_rcdata, toolkit_record_id, "onefile-build " + std::string(toolkit_version())});
    // An elevated application runs from a folder that every program of the user can write:
    // only a sealed start keeps those programs from changing what it runs. Judged from the
    // manifest written, whatever asked for the level.
    if (asks_elevation(contents.resources)) {
        contents.options |= format::option_sealed;
    }
    // A sealed start judges every file by the index's digests: without them it has nothing to
    // judge by.
    if ((contents.options & format::option_sealed) != 0 && !options.entry_index) {
        throw std::runtime_error("a sealed executable needs the entry index");
    }
    if (const std::optional<ImageSize> size = splash_size(options.resources)) {
        if (size->width > max_splash_width || size->height > max_splash_height)
            throw std::runtime_error(
                describe_splash(options.resources) + " is " + std::to_string(size->width) + " x " +
                std::to_string(size->height) + " pixels; a splash may be at most " +
                std::to_string(max_splash_width) + " x " + std::to_string(max_splash_height) +
                ", the most common screen, which a larger one covers whole (and every start "
                "holds it in memory, 4 bytes a pixel)");
        apply_splash_drawing(options.splash_drawing, size->width, size->height, contents);
    }
    return contents;
}

void build_executable(const ExecutableOptions& options, ImageContents contents) {
    fs::path payload = fs::absolute(options.payload);
    std::error_code error;
    std::uint64_t size = fs::file_size(payload, error);
    if (error) {
        throw std::runtime_error("cannot read payload " + in_quotes(payload) + ": " +
                                 error.message());
    }
    if (size == 0) {
        throw std::runtime_error("payload " + in_quotes(payload) + " is empty");
    }
    if (size > max_payload_size) {
        throw std::runtime_error("payload " + in_quotes(payload) + " has " + std::to_string(size) +
                                 " bytes; a Windows executable image cannot hold more than " +
                                 std::to_string(max_payload_size));
    }
    contents.payload = payload;
    if (options.entry_index) {
        if (std::optional<std::string> index =
                entry_index_of(payload, (contents.options & format::option_sealed) != 0)) {
            contents.index = std::move(*index);
        }
    }
    contents.target_spec = options.target_spec;
    write_image(contents, options.output);
}

} // namespace tools

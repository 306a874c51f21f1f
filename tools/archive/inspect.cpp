#include "tools/archive/inspect.h"

#include "tools/archive/container.h"
#include "tools/base/names.h"
#include "tools/base/platform.h"
#include "tools/image/image.h"
#include "tools/image/resources.h"

#include <onefile/descriptor.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <onefile/format.h>
#include <ostream>
#include <set>
#include <stdexcept>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tools {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t chunk_size = 1 << 20;

[[noreturn]] void refuse_entry(const EntryHeader& entry, const std::string& reason) {
    throw std::runtime_error(describe_entry(entry) + ": " + reason);
}

void check_name(const EntryHeader& entry, NameRegistry& names) {
    if (auto problem = name_problem(entry.name)) {
        refuse_entry(entry, *problem);
    }
    if (auto clash = names.add(entry.name)) {
        refuse_entry(entry, *clash);
    }
}

void check_checksum(const EntryHeader& entry, std::uint32_t crc) {
    if (entry_checksum(crc) != entry.checksum) {
        char text[96];
        std::snprintf(text, sizeof text, "checksum mismatch: stored %08x, content has %08x",
                      entry.checksum, entry_checksum(crc));
        refuse_entry(entry, text);
    }
}

// Creates the folders of an entry below root one by one, never through a symbolic link
// that was already there.
void make_folders(const fs::path& root, const std::vector<fs::path>& components,
                  std::set<fs::path>& made, const EntryHeader& entry) {
    fs::path folder = root;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        folder /= components[i];
        if (made.contains(folder)) {
            continue;
        }
        std::error_code error;
        fs::file_status status = fs::symlink_status(folder, error);
        if (fs::exists(status)) {
            if (!fs::is_directory(status) || is_symbolic_link(folder)) {
                refuse_entry(entry, folder.string() + " exists and is not a folder");
            }
        } else if (!fs::create_directory(folder, error)) {
            refuse_entry(entry, "cannot create " + folder.string() + ": " + error.message());
        }
        made.insert(folder);
    }
}

class OutputFile {
  public:
    OutputFile(const fs::path& path, const EntryHeader& entry) {
        std::string error;
        descriptor = create_file(path, error);
        if (descriptor < 0) {
            refuse_entry(entry, "cannot create " + path.string() + ": " + error);
        }
    }
    ~OutputFile() {
        ::close(descriptor);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const char* data, std::size_t size, const EntryHeader& entry) {
        while (size > 0) {
            ssize_t written = ::write(descriptor, data, size);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                refuse_entry(entry, std::string("cannot write: ") + std::strerror(errno));
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
    }

  private:
    int descriptor = -1;
};

void extract_container(std::span<const std::uint8_t> bytes, const fs::path& folder) {
    ArchiveReader reader(locate_payload(bytes).container);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        throw std::runtime_error("cannot create " + folder.string() + ": " + error.message());
    }
    NameRegistry names;
    std::set<fs::path> made;
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunk_size);
    while (auto entry = reader.next_entry()) {
        check_name(*entry, names);
        std::vector<fs::path> components;
        std::string name = *utf16_to_utf8(entry->name);
        for (std::size_t start = 0, end; start <= name.size(); start = end + 1) {
            end = std::min(name.find('\\', start), name.size());
            components.push_back(path_from_utf8(name.substr(start, end - start)));
        }
        make_folders(folder, components, made, *entry);
        fs::path target = folder;
        for (const fs::path& component : components) {
            target /= component;
        }
        OutputFile output(target, *entry);
        std::uint32_t crc = 0;
        while (std::size_t count = reader.read_content(buffer.get(), chunk_size)) {
            crc = crc32_update(crc, buffer.get(), count);
            output.write(buffer.get(), count, *entry);
        }
        check_checksum(*entry, crc);
    }
    reader.finish_frame();
}

// Runs an inspection of the mapped file, naming the file in its errors.
template <typename Inspect> auto inspect(const fs::path& file, Inspect body) {
    MappedFile mapped(file);
    try {
        return body(mapped.bytes());
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(file.string() + ": " + error.what());
    }
}

// The value of the manifest's requestedExecutionLevel level attribute.
std::string execution_level(std::span<const std::uint8_t> manifest) {
    const std::string text(manifest.begin(), manifest.end());
    const std::size_t element = text.find("<requestedExecutionLevel");
    if (element == std::string::npos) {
        return {};
    }
    const std::size_t close = text.find('>', element);
    const std::size_t attribute = text.find(" level=\"", element);
    if (attribute == std::string::npos || attribute > close) {
        return {};
    }
    const std::size_t value = attribute + 8;
    const std::size_t end = text.find('"', value);
    return end == std::string::npos ? std::string() : text.substr(value, end - value);
}

// A resource's text for one line of the summary: a crafted image could hold anything.
std::string printable_line(std::span<const std::uint8_t> text) {
    constexpr std::size_t longest = 80;
    std::string line;
    for (std::size_t i = 0; i < text.size() && i < longest; ++i) {
        line += text[i] >= 0x20 && text[i] < 0x7f ? static_cast<char>(text[i]) : '?';
    }
    return line;
}

ImageSummary summarize_bytes(std::span<const std::uint8_t> bytes) {
    ImageSummary summary;
    if (!is_executable(bytes)) {
        return summary;
    }
    summary.executable = true;
    const ImageHeader header = read_image_header(bytes);
    summary.console = header.subsystem == 3;
    if (auto manifest = find_resource(bytes, header, rt_manifest, 1)) {
        summary.execution_level = execution_level(*manifest);
    }
    if (auto record = find_resource(bytes, header, rt_rcdata, toolkit_record_id)) {
        summary.built_by = printable_line(*record);
    }
    using namespace onefile::format;
    const ImageSection* section = find_section(header, descriptor_section_name);
    if (section == nullptr) {
        throw std::runtime_error(std::string("a Windows executable without a ") +
                                 descriptor_section_name + " section (not built by onefile-build)");
    }
    const std::span<const std::uint8_t> descriptor = section_bytes(bytes, *section);
    const auto word = [&](std::size_t at) {
        return static_cast<std::uint32_t>(onefile::format::get_le(descriptor.data() + at, 4));
    };
    if (descriptor.size() < descriptor_size ||
        !std::equal(std::begin(descriptor_magic), std::end(descriptor_magic), descriptor.begin()) ||
        word(descriptor_version_offset) != descriptor_version) {
        throw std::runtime_error("its descriptor is not the one this onefile-pack reads");
    }
    const std::uint32_t options = word(descriptor_options_offset);
    summary.error_dialog = (options & option_error_dialog) != 0;
    summary.kill_child_on_exit = (options & option_kill_child_on_exit) != 0;
    summary.keep_releases = word(descriptor_keep_releases_offset);
    return summary;
}

} // namespace

VerifySummary verify_container(std::span<const std::uint8_t> bytes) {
    PayloadLocation location = locate_payload(bytes);
    ArchiveReader reader(location.container);
    NameRegistry names;
    VerifySummary summary;
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunk_size);
    while (auto entry = reader.next_entry()) {
        check_name(*entry, names);
        std::uint32_t crc = 0;
        while (std::size_t count = reader.read_content(buffer.get(), chunk_size)) {
            crc = crc32_update(crc, buffer.get(), count);
        }
        check_checksum(*entry, crc);
        ++summary.entries;
        summary.bytes += entry->size;
    }
    const std::uint64_t frame_size = reader.finish_frame();
    check_container_tail(location.container, frame_size);
    check_frame_checksum(location.container, frame_size);
    summary.container_length = location.container.size();
    return summary;
}

ImageSummary summarize_image(const fs::path& file) {
    return inspect(file, summarize_bytes);
}

void print_summary(const ImageSummary& summary, std::ostream& out) {
    if (!summary.executable) {
        out << "file: payload\n";
        return;
    }
    const auto yes_no = [](bool value) { return value ? "yes" : "no"; };
    out << "file: executable\n";
    out << "built by: " << (summary.built_by.empty() ? "(not recorded)" : summary.built_by) << '\n';
    out << "subsystem: " << (summary.console ? "console" : "gui") << '\n';
    out << "execution level: "
        << (summary.execution_level.empty() ? "(none)" : summary.execution_level) << '\n';
    out << "error dialog: " << yes_no(summary.error_dialog) << '\n';
    out << "kill child on exit: " << yes_no(summary.kill_child_on_exit) << '\n';
    if (summary.keep_releases != 0) {
        out << "keep releases: " << summary.keep_releases << '\n';
    }
    std::string options;
    if (summary.console) {
        options += " --console";
    }
    if (summary.error_dialog) {
        options += " --error-dialog";
    }
    if (summary.kill_child_on_exit) {
        options += " --kill-child-on-exit";
    }
    if (!summary.execution_level.empty() && summary.execution_level != "asInvoker") {
        options += " --execution-level " + summary.execution_level;
    }
    if (summary.keep_releases != 0) {
        options += " --keep-releases " + std::to_string(summary.keep_releases);
    }
    out << "options:" << (options.empty() ? " (none)" : options) << '\n';
}

void list_archive(const fs::path& file, std::ostream& out) {
    inspect(file, [&](std::span<const std::uint8_t> bytes) {
        ArchiveReader reader(locate_payload(bytes).container);
        while (auto entry = reader.next_entry()) {
            char checksum[16];
            std::snprintf(checksum, sizeof checksum, "%08x", entry->checksum);
            out << entry->size << ' ' << checksum << ' ' << printable(entry->name) << '\n';
        }
    });
}

VerifySummary verify_archive(const fs::path& file) {
    return inspect(file, verify_container);
}

void extract_archive(const fs::path& file, const fs::path& folder) {
    inspect(file, [&](std::span<const std::uint8_t> bytes) { extract_container(bytes, folder); });
}

} // namespace tools

/*
 * Lists, verifies and extracts the archive inside a payload file or executable. The three public
 * functions for files map the file through inspect() and work on its bytes: an ArchiveReader over
 * the located container yields one entry at a time, whose content is read in chunks. Verifying and
 * extracting check each name before its content and the checksum after it, and close the frame
 * once the entries have ended. The first problem throws and ends the run.
 */
#include "inspect.h"

#include "container.h"
#include "image.h"
#include "names.h"
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// The registry remembers the names added so far, so one registry has to serve a whole archive for
// clashes to be found.
void check_name(const EntryHeader& entry, NameRegistry& names) {
    if (auto problem = name_problem(entry.name)) {
        refuse_entry(entry, *problem);
    }
    if (auto clash = names.add(entry.name)) {
        refuse_entry(entry, *clash);
    }
}

// The stored value is compared with entry_checksum(crc), not with the raw CRC, and the message
// shows both in that same form.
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
    // Stops before the last component, which is the file itself: a\b\c.txt makes a and a\b, while
    // a plain c.txt makes nothing.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        folder /= components[i];
        // Folders checked or created earlier in this run are not looked at again.
        if (made.contains(folder)) {
            continue;
        }
        std::error_code error;
        // symlink_status describes a link itself and not its target, so a link to a folder does
        // not pass for a folder.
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

// Owns one open descriptor for the life of the object. It cannot be copied, since two owners would
// close the same descriptor twice. When the constructor throws, the destructor does not run, so no
// negative descriptor is closed.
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
            // A write can take fewer bytes than it was given, so the loop goes on with the rest;
            // one interrupted by a signal is tried again.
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

// An error leaves what was written so far in place. That includes the file whose checksum fails,
// as its CRC is complete only after its content has been written.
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
        // Splits at backslashes: "a\b.txt" (7 characters) gives "a" from 0 to 1 and "b.txt" from 2
        // to 7, then start is 8 and the loop ends. A name without one gives a single component.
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
    // The frame's size is known only after all entries are read, and the two checks that follow
    // depend on it.
    const std::uint64_t frame_size = reader.finish_frame();
    check_container_tail(location.container, frame_size);
    check_frame_checksum(location.container, frame_size);
    summary.container_length = location.container.size();
    return summary;
}

void list_archive(const fs::path& file, std::ostream& out) {
    inspect(file, [&](std::span<const std::uint8_t> bytes) {
        // Reads no content and checks no names: the checksum printed is the stored one, not one
        // computed from the data.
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

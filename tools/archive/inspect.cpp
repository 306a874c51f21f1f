/*
 * Describes, lists, verifies and unpacks a container, whether it stands alone in a file or sits
 * inside a Windows executable. The public functions that take a file map it through inspect, which
 * puts the file's name before errors, and pass the bytes to a worker. The workers that walk the
 * archive drive one ArchiveReader strictly forward: next entry, its content, and after the
 * terminator the end of the frame. Verification stops at the first bad checksum, while extraction
 * drops the damaged entry, carries on and reports such entries together at the end. The summary
 * path reads resources and the descriptor instead of the archive, and print_summary turns the
 * result into readable lines and a matching set of build options.
 */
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

// Adding the name to the registry is part of the check, so each entry must pass through here once,
// in archive order, with the same registry for the whole walk.
void check_name(const EntryHeader& entry, NameRegistry& names) {
    if (auto problem = name_problem(entry.name)) {
        refuse_entry(entry, *problem);
    }
    if (auto clash = names.add(entry.name)) {
        refuse_entry(entry, *clash);
    }
}

// "checksum mismatch: stored ..., content has ...", or empty when the checksum matches.
std::string checksum_mismatch(const EntryHeader& entry, std::uint32_t crc) {
    // The stored value is compared with the entry_checksum form of the CRC, not with the raw CRC.
    // The message shows that form too, so its two numbers can be compared directly.
    if (entry_checksum(crc) == entry.checksum)
        return {};
    // The longest text is 26 + 8 + 14 + 8 = 56 characters and a terminating zero, so it fits.
    char text[96];
    std::snprintf(text, sizeof text, "checksum mismatch: stored %08x, content has %08x",
                  entry.checksum, entry_checksum(crc));
    return text;
}

// Throwing variant for verification, where one bad entry settles the result; extraction calls
// checksum_mismatch itself so that it can go on.
void check_checksum(const EntryHeader& entry, std::uint32_t crc) {
    if (std::string mismatch = checksum_mismatch(entry, crc); !mismatch.empty())
        refuse_entry(entry, mismatch);
}

// Creates the folders of an entry below root one by one, never through a symbolic link
// that was already there.
void make_folders(const fs::path& root, const std::vector<fs::path>& components,
                  std::set<fs::path>& made, const EntryHeader& entry) {
    fs::path folder = root;
    // The last component is the file itself and is left out: for a\b\c.txt this handles root/a and
    // then root/a/b.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        folder /= components[i];
        if (made.contains(folder)) {
            continue;
        }
        std::error_code error;
        // Looks at the link itself rather than at what it points to. If the status cannot be read,
        // the folder counts as absent, and create_directory below then supplies the error message.
        fs::file_status status = fs::symlink_status(folder, error);
        if (fs::exists(status)) {
            if (!fs::is_directory(status) || is_symbolic_link(folder)) {
                refuse_entry(entry, folder.string() + " exists and is not a folder");
            }
        } else if (!fs::create_directory(folder, error)) {
            refuse_entry(entry, "cannot create " + folder.string() + ": " + error.message());
        }
        // Existing folders that passed the test are remembered as well, so later entries in the
        // same folder skip the file system calls.
        made.insert(folder);
    }
}

// An entry's content on its way to its name: written beside it, renamed into place by
// keep() once its checksum has matched, removed otherwise, so that a damaged entry leaves
// whatever was at its name as it was.
class OutputFile {
  public:
    // The parameters hide the members target and entry in this body. The entry is kept by
    // reference and must outlive this object, because keep() names it in its error.
    OutputFile(const fs::path& target, const EntryHeader& entry) : target(target), entry(entry) {
        // Only a file is replaced at the name: never a link, which a rename would also
        // replace but which the user may not expect to lose, and never a folder.
        std::error_code error;
        const fs::file_status status = fs::symlink_status(target, error);
        if (is_symbolic_link(target))
            refuse_entry(entry,
                         "cannot create " + target.string() + ": a symbolic link is in its place");
        if (fs::is_directory(status))
            refuse_entry(entry, "cannot create " + target.string() + ": a folder is in its place");
        // The partial file lies in the same folder as the target, so the rename in keep() stays
        // within one file system: app.exe is first written as app.exe.extracting.
        partial = target;
        partial += ".extracting";
        std::string reason;
        descriptor = create_file(partial, reason);
        // Throwing from the constructor means the destructor does not run, so whatever stood at
        // the partial name is not removed by this object.
        if (descriptor < 0) {
            refuse_entry(entry, "cannot create " + partial.string() + ": " + reason);
        }
    }
    // Closes before removing, since Windows does not normally delete a file that is still open.
    // The error code overload is used because an exception leaving a destructor would end the
    // program.
    ~OutputFile() {
        close();
        if (!kept) {
            std::error_code ignored;
            fs::remove(partial, ignored);
        }
    }

    // Call this after the last write, as it closes the descriptor. The kept flag is set only after
    // the rename has succeeded, so after a failed rename the destructor still removes the partial
    // file.
    void keep() {
        close();
        std::error_code error;
        fs::rename(partial, target, error);
        if (error)
            refuse_entry(entry, "cannot rename " + partial.string() + " to " + target.string() +
                                    ": " + error.message());
        kept = true;
    }
    // A copy would close the same descriptor and remove the same partial file a second time.
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const char* data, std::size_t size, const EntryHeader& entry) {
        // One call may write less than asked, so the loop moves on by what was written: if 4096 of
        // 10000 bytes go out, the next round offers the remaining 5904.
        while (size > 0) {
            ssize_t written = ::write(descriptor, data, size);
            // A signal arrived before anything was written, so the same bytes are offered again.
            if (written < 0 && errno == EINTR) {
                continue;
            }
            // A result of 0 counts as a failure too, because retrying it could loop forever.
            if (written <= 0) {
                refuse_entry(entry, std::string("cannot write: ") + std::strerror(errno));
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
    }

  private:
    // Can be called repeatedly: the descriptor becomes -1, so the destructor does nothing here
    // after keep() has already closed it. The leading colons select the system call over this
    // member.
    void close() {
        if (descriptor >= 0)
            ::close(descriptor);
        descriptor = -1;
    }

    fs::path target;
    fs::path partial;
    const EntryHeader& entry;
    int descriptor = -1;
    bool kept = false;
};

void extract_container(std::span<const std::uint8_t> bytes, const fs::path& folder) {
    // Locating the payload and checking its header come before the folder is created, so a file
    // that is no container leaves no empty folder behind.
    ArchiveReader reader(locate_payload(bytes).container);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        throw std::runtime_error("cannot create " + folder.string() + ": " + error.message());
    }
    NameRegistry names;
    std::set<fs::path> made;
    std::vector<std::string> mismatched;
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunk_size);
    while (auto entry = reader.next_entry()) {
        // This must come before the name is used for a path, and the conversion to UTF-8 below is
        // dereferenced without a test of its own.
        check_name(*entry, names);
        std::vector<fs::path> components;
        std::string name = *utf16_to_utf8(entry->name);
        // For bin\app.exe, 11 characters long, the first round takes 0 to 3 and the second 4 to
        // 11; start then becomes 12 and the loop ends. Since start may equal the size, a trailing
        // backslash would yield an empty last component instead of being dropped.
        for (std::size_t start = 0, end; start <= name.size(); start = end + 1) {
            end = std::min(name.find('\\', start), name.size());
            components.push_back(path_from_utf8(name.substr(start, end - start)));
        }
        make_folders(folder, components, made, *entry);
        fs::path target = folder;
        for (const fs::path& component : components) {
            target /= component;
        }
        // Lives for one round of the loop, so the partial file of a mismatched entry is gone
        // before the next entry starts.
        OutputFile output(target, *entry);
        std::uint32_t crc = 0;
        // An empty entry skips this loop: its file is still created, and its checksum is compared
        // with that of a CRC of 0.
        while (std::size_t count = reader.read_content(buffer.get(), chunk_size)) {
            crc = crc32_update(crc, buffer.get(), count);
            output.write(buffer.get(), count, *entry);
        }
        // A bad checksum spoils one entry; the stream goes on, and so do the others.
        if (std::string mismatch = checksum_mismatch(*entry, crc); mismatch.empty())
            output.keep();
        else
            mismatched.push_back(describe_entry(*entry) + ": " + mismatch);
    }
    // Runs before the mismatches are reported, so a frame that does not end properly is the error
    // the caller sees. Files already kept stay in place either way.
    reader.finish_frame();
    if (!mismatched.empty()) {
        std::string message = std::to_string(mismatched.size()) +
                              (mismatched.size() == 1 ? " entry was" : " entries were") +
                              " not written, their content not matching their checksum: ";
        for (std::size_t i = 0; i < mismatched.size(); ++i)
            message += (i == 0 ? "" : "; ") + mismatched[i];
        throw std::runtime_error(message);
    }
}

// Runs an inspection of the mapped file, naming the file in its errors.
template <typename Inspect> auto inspect(const fs::path& file, Inspect body) {
    // Mapped outside the try block, so an error from the mapping itself does not get the prefix
    // added below.
    MappedFile mapped(file);
    try {
        // The mapping ends when this function returns, so body must return values of its own and
        // no span or view into the bytes.
        return body(mapped.bytes());
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(file.string() + ": " + error.what());
    }
}

// The value of an attribute of the manifest's first element of that name, XML entities
// left as they are.
std::string manifest_attribute(std::span<const std::uint8_t> manifest, const std::string& element,
                               const std::string& attribute) {
    const std::string text(manifest.begin(), manifest.end());
    // The space after the name keeps a longer element name with the same beginning from matching.
    const std::size_t start = text.find("<" + element + " ");
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t close = text.find('>', start);
    const std::size_t found = text.find(" " + attribute + "=\"", start);
    // An attribute beyond the closing bracket belongs to a later element. Without a closing
    // bracket close is npos, and the attribute is accepted wherever it is found.
    if (found == std::string::npos || found > close) {
        return {};
    }
    // The 3 covers the space, the equals sign and the opening quotation mark: with level found at
    // 30, the value starts at 30 + 5 + 3 = 38.
    const std::size_t value = found + attribute.size() + 3;
    const std::size_t end = text.find('"', value);
    return end == std::string::npos ? std::string() : text.substr(value, end - value);
}

// A resource's text for one line of the summary: a crafted image could hold anything.
std::string printable_line(std::span<const std::uint8_t> text) {
    constexpr std::size_t longest = 80;
    std::string line;
    for (std::size_t i = 0; i < text.size() && i < longest; ++i) {
        // Line breaks and bytes outside printable ASCII become question marks, so a resource
        // cannot add lines of its own to the summary.
        line += text[i] >= 0x20 && text[i] < 0x7f ? static_cast<char>(text[i]) : '?';
    }
    return line;
}

std::string xml_unescape(std::string text) {
    // The ampersand entity must come last. Replaced earlier, &amp;lt; would turn into &lt; and
    // then wrongly into a bracket.
    for (const auto& [entity, character] : {std::pair{"&lt;", "<"},
                                            {"&gt;", ">"},
                                            {"&quot;", "\""},
                                            {"&apos;", "'"},
                                            {"&amp;", "&"}}) {
        for (std::size_t at = text.find(entity); at != std::string::npos;
             at = text.find(entity, at + 1))
            text.replace(at, std::strlen(entity), character);
    }
    return text;
}

// "X,Y,W,H" as the options take it, "RRGGBB" likewise.
std::string area_text(const SplashArea& area) {
    return std::to_string(area.x) + "," + std::to_string(area.y) + "," +
           std::to_string(area.width) + "," + std::to_string(area.height);
}

std::string colour_text(std::uint32_t colour) {
    char text[8];
    // The mask drops the top byte, so there are at most six digits and the text with its zero
    // needs 7 of the 8 bytes. Small values are padded: 0xFF gives 0000FF.
    std::snprintf(text, sizeof text, "%06X", colour & 0xFFFFFF);
    return text;
}

// A value as one argument on a command line: in double quotation marks unless it is plain.
std::string argument(const std::string& value) {
    // An empty value is quoted too, so it would still count as an argument. 1.2.0 stays as it is,
    // while My App gets quotation marks because of the space.
    const bool plain = !value.empty() && value.find_first_not_of(
                                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                             "0123456789._-,") == std::string::npos;
    return plain ? value : "\"" + value + "\"";
}

} // namespace

// Throws at the first fault, so a returned summary means that the names, the checksums, the end of
// the frame and the tail all passed.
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
        // Adds up uncompressed sizes, unlike container_length below, which is the size of the
        // container as stored.
        summary.bytes += entry->size;
    }
    // The frame's length is known only once the walk has reached the terminator, and both checks
    // below need it. The short tail check goes before the one that decodes the whole frame again.
    const std::uint64_t frame_size = reader.finish_frame();
    check_container_tail(location.container, frame_size);
    check_frame_checksum(location.container, frame_size);
    summary.container_length = location.container.size();
    return summary;
}

ImageSummary summarize_bytes(std::span<const std::uint8_t> bytes) {
    ImageSummary summary;
    // A file that is not an executable gives a default summary, which print_summary reports as a
    // payload. The payload itself is not examined here.
    if (!is_executable(bytes)) {
        return summary;
    }
    summary.executable = true;
    const ImageHeader header = read_image_header(bytes);
    summary.console = header.subsystem == 3;
    // Resources are optional: a missing one leaves its field empty, unlike the descriptor further
    // down, without which the image is refused.
    if (auto manifest = find_resource(bytes, header, rt_manifest, 1)) {
        summary.execution_level = manifest_attribute(*manifest, "requestedExecutionLevel", "level");
        summary.assembly_name =
            xml_unescape(manifest_attribute(*manifest, "assemblyIdentity", "name"));
    }
    if (auto record = find_resource(bytes, header, rt_rcdata, toolkit_record_id)) {
        summary.built_by = printable_line(*record);
    }
    if (auto version = find_resource(bytes, header, rt_version, 1)) {
        summary.version = read_version_resource(
            std::string_view(reinterpret_cast<const char*>(version->data()), version->size()));
    }
    if (auto splash = find_resource(bytes, header, rt_rcdata, splash_resource_id)) {
        summary.splash = png_size(
            std::string_view(reinterpret_cast<const char*>(splash->data()), splash->size()));
    }
    using namespace onefile::format;
    const ImageSection* section = find_section(header, descriptor_section_name);
    if (section == nullptr) {
        throw std::runtime_error(std::string("a Windows executable without a ") +
                                 descriptor_section_name + " section (not built by onefile-build)");
    }
    const std::span<const std::uint8_t> descriptor = section_bytes(bytes, *section);
    // Reads without a bounds check, so apart from the guarded test below it must not be called
    // until the descriptor's size has been checked.
    const auto word = [&](std::size_t at) {
        return static_cast<std::uint32_t>(onefile::format::get_le(descriptor.data() + at, 4));
    };
    // The order matters: the size is tested first, so that comparing the magic and reading the
    // version stay inside the section.
    if (descriptor.size() < descriptor_size ||
        !std::equal(std::begin(descriptor_magic), std::end(descriptor_magic), descriptor.begin()) ||
        word(descriptor_version_offset) != descriptor_version) {
        throw std::runtime_error("its descriptor is not the one this onefile-pack reads");
    }
    const std::uint32_t options = word(descriptor_options_offset);
    summary.error_dialog = (options & option_error_dialog) != 0;
    summary.kill_child_on_exit = (options & option_kill_child_on_exit) != 0;
    summary.keep_releases = word(descriptor_keep_releases_offset);
    summary.sealed = (options & option_sealed) != 0;
    // The index a start would use: where the descriptor says, of a version it reads.
    const auto index_length = get_le(descriptor.data() + descriptor_index_length_offset, 8);
    const auto index = bytes_at_address(
        bytes, header,
        static_cast<std::uint32_t>(get_le(descriptor.data() + descriptor_index_rva_offset, 4)));
    // The length must cover at least the index header and lie wholly within the bytes found at the
    // address, which keeps the reads of magic and version in range. The binding is not recomputed
    // here, so this tells that an index is present, not that it matches the payload.
    if (index_length >= index_header_size && index.size() >= index_length &&
        std::equal(std::begin(index_magic), std::end(index_magic), index.begin())) {
        const auto version = static_cast<std::uint32_t>(get_le(index.data() + 4, 4));
        // A version without a known entry size is recorded as 0, the same as having no index.
        summary.index_version = index_entry_fixed_size(version) != 0 ? version : 0;
    }
    // An area is four consecutive 32-bit words: x, y, width and height at offsets 0, 4, 8 and 12.
    const auto area = [&](std::size_t at) {
        return SplashArea{word(at), word(at + 4), word(at + 8), word(at + 12)};
    };
    // The fields are read only when their option bit is set. Otherwise the area stays without a
    // value, which is how print_summary knows to leave it out.
    if ((options & option_splash_progress) != 0) {
        summary.progress_area = area(descriptor_progress_area_offset);
        summary.progress_colour = word(descriptor_progress_colour_offset);
    }
    if ((options & option_splash_text) != 0) {
        summary.text_area = area(descriptor_text_area_offset);
        summary.text_colour = word(descriptor_text_colour_offset);
    }
    std::u16string spec;
    // The spec field ends where the options begin. A zero unit ends the text early, but a spec
    // that fills the field needs none.
    for (std::size_t at = descriptor_spec_offset; at + 2 <= descriptor_options_offset; at += 2) {
        const auto unit = static_cast<char16_t>(onefile::format::get_le(descriptor.data() + at, 2));
        if (unit == 0)
            break;
        spec.push_back(unit);
    }
    summary.target_spec = printable(spec);
    return summary;
}

ImageSummary summarize_image(const fs::path& file) {
    return inspect(file, summarize_bytes);
}

// Prints one line per property, then a single line of options that would build an image with the
// same settings. A setting that has to survive a rebuild needs a place in both halves.
void print_summary(const ImageSummary& summary, std::ostream& out) {
    if (!summary.executable) {
        out << "file: payload\n";
        return;
    }
    const auto yes_no = [](bool value) { return value ? "yes" : "no"; };
    std::string options;
    // An empty value adds the name alone, which suits plain flags. With the value 3,
    // --keep-releases adds a space, the name, another space and 3.
    const auto option = [&](const std::string& name, const std::string& value = {}) {
        options.append(" ").append(name);
        if (!value.empty())
            options.append(" ").append(argument(value));
    };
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
    out << "target spec: " << summary.target_spec << '\n';
    out << "assembly name: " << summary.assembly_name << '\n';
    const VersionInfo& version = summary.version;
    // The names serve twice: product-name is printed with the label product name and later becomes
    // the option --product-name. Adding a row here therefore extends both halves.
    const std::pair<const char*, std::string> texts[] = {
        {"product-name", version.product_name},
        {"product-version", version.product_version ? dotted(*version.product_version) : ""},
        {"file-version", version.file_version ? dotted(*version.file_version) : ""},
        {"company-name", version.company_name},
        {"file-description", version.file_description},
        {"legal-copyright", version.legal_copyright},
        {"original-filename", version.original_filename},
    };
    for (const auto& [name, value] : texts) {
        if (!value.empty()) {
            std::string label = name;
            std::replace(label.begin(), label.end(), '-', ' ');
            out << label << ": " << value << '\n';
        }
    }
    if (summary.splash) {
        out << "splash: " << summary.splash->width << " x " << summary.splash->height << " PNG\n";
    } else {
        out << "splash: none\n";
    }
    if (summary.progress_area) {
        out << "splash progress: area " << area_text(*summary.progress_area) << ", colour "
            << colour_text(summary.progress_colour) << '\n';
    }
    if (summary.text_area) {
        out << "splash text: area " << area_text(*summary.text_area) << ", colour "
            << colour_text(summary.text_colour) << '\n';
    }
    out << "sealed: " << yes_no(summary.sealed) << '\n';
    // The current index version carries both hashes; another readable version is shown as CRC-32
    // alone.
    out << "entry index: "
        << (summary.index_version == onefile::format::index_version ? "CRC-32 and SHA-256"
            : summary.index_version != 0                            ? "CRC-32"
                                                                    : "none")
        << '\n';

    option("--target-spec", summary.target_spec);
    if (summary.console) {
        option("--console");
    }
    if (summary.error_dialog) {
        option("--error-dialog");
    }
    if (summary.kill_child_on_exit) {
        option("--kill-child-on-exit");
    }
    // asInvoker is treated as the level that needs no option, and so is a manifest without a
    // level.
    if (!summary.execution_level.empty() && summary.execution_level != "asInvoker") {
        option("--execution-level", summary.execution_level);
    }
    if (summary.keep_releases != 0) {
        option("--keep-releases", std::to_string(summary.keep_releases));
    }
    if (!summary.assembly_name.empty()) {
        option("--assembly-name", summary.assembly_name);
    }
    for (const auto& [name, value] : texts) {
        if (!value.empty()) {
            option("--" + std::string(name), value);
        }
    }
    // A splash of its own comes back with --splash FILE, which no image records.
    if (!summary.splash) {
        option("--no-splash");
    }
    // The progress bar has a switch of its own besides area and colour, whereas the text below is
    // expressed by its area and colour alone.
    if (summary.progress_area) {
        option("--splash-progress");
        option("--splash-progress-area", area_text(*summary.progress_area));
        option("--splash-progress-color", colour_text(summary.progress_colour));
    }
    if (summary.text_area) {
        option("--splash-text-area", area_text(*summary.text_area));
        option("--splash-text-color", colour_text(summary.text_colour));
    }
    if (summary.sealed) {
        option("--sealed");
    }
    if (summary.index_version == 0) {
        option("--no-index");
    }
    // Each option brings its own leading space, so none is needed after the colon.
    out << "options:" << options << '\n';
}

// Prints the stored checksums without comparing them to the content, which next_entry skips. The
// name comes last on the line because it may contain spaces.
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

// Errors about the output folder also start with the archive's name, because the whole extraction
// runs inside inspect.
void extract_archive(const fs::path& file, const fs::path& folder) {
    inspect(file, [&](std::span<const std::uint8_t> bytes) { extract_container(bytes, folder); });
}

} // namespace tools

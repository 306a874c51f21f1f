/*
 * Builds one COFF object of Windows resources (icons, splash image and manifest) by running
 * windres. compile_resources loads and checks its inputs first, then writes them with a generated
 * script into the work folder, runs windres there, and finally patches the object that windres
 * wrote. The helpers share no state; they pass file contents as byte strings and report problems
 * by throwing through fail. Icon ids come from the sorted order of load_icons, and both the icon
 * directory and the script rely on it.
 */
#include "tools/resources.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tools {

namespace {

namespace fs = std::filesystem;

constexpr const char* windres_program = "x86_64-w64-mingw32-windres";
constexpr const char* default_assembly_name = "Farrowdin.Client";
constexpr const char* assembly_name_placeholder = "@ASSEMBLY_NAME@";
// These sizes also form the file names, icon-16.png up to icon-256.png, and each of those files
// must exist in the defaults folder when no icons are given.
constexpr std::array<int, 7> default_icon_sizes = {16, 24, 32, 48, 64, 128, 256};
constexpr std::uint32_t western_code_page = 1252;

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned bit_depth = 0;
    unsigned colour_type = 0;
};

// data is the whole PNG file, embedded unchanged; size is its side in pixels.
struct Icon {
    std::string data;
    std::uint32_t size = 0;
};

// Being noreturn, it lets callers go on after a failed test without a return of their own.
[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so a full disk shows in the stream state only after this. The
    // test below must come after it.
    out.close();
    if (!out)
        fail("cannot write " + path.string());
}

// For PNG fields, which are big-endian. The caller must make sure that four bytes exist at offset.
// The cast to unsigned char stops bytes from 0x80 up from being sign-extended over the others.
std::uint32_t read_be32(const std::string& data, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(data[offset + i]);
    return value;
}

std::uint32_t read_le32(const std::string& data, std::size_t offset) {
    std::uint32_t value = 0;
    // Visits the bytes at 3, 2, 1 and 0, so the last one ends up highest: 28 00 00 00 in hex gives
    // 40.
    for (std::size_t i = 4; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(data[offset + i]);
    return value;
}

std::uint16_t read_le16(const std::string& data, std::size_t offset) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(data[offset]) |
                                      static_cast<unsigned char>(data[offset + 1]) << 8);
}

void put_le16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8));
}

// Writes the low byte first whatever the host's byte order: 256 becomes 00 01 00 00.
void put_le32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>(value >> shift & 0xff));
}

// The signature and a well-formed IHDR as first chunk; the rest is left to the decoder.
PngHeader read_png_header(const std::string& data, const fs::path& source) {
    // Signature 8, chunk length and type 8, IHDR body 13 and checksum 4 make 33 bytes. The size is
    // tested first below, which keeps all later reads of the header in range. The checksum's value
    // is not compared.
    const auto header_end = sizeof png_signature + 8 + 13 + 4;
    if (data.size() < header_end || std::memcmp(data.data(), png_signature, 8) != 0 ||
        read_be32(data, 8) != 13 || data.compare(12, 4, "IHDR") != 0)
        fail(source.string() + " is not a PNG file");
    PngHeader header;
    header.width = read_be32(data, 16);
    header.height = read_be32(data, 20);
    header.bit_depth = static_cast<unsigned char>(data[24]);
    header.colour_type = static_cast<unsigned char>(data[25]);
    if (header.width == 0 || header.height == 0)
        fail(source.string() + " is not a PNG file: its header gives no image size");
    return header;
}

Icon load_icon(const fs::path& path) {
    Icon icon{read_file(path), 0};
    const auto header = read_png_header(icon.data, path);
    // An icon directory entry has one byte for each dimension, with 0 standing for 256, so nothing
    // larger can be described.
    if (header.width != header.height || header.width > 256)
        fail("icon " + path.string() + " is " + std::to_string(header.width) + " x " +
             std::to_string(header.height) + " pixels; icons must be square, at most 256");
    if (header.bit_depth != 8 || header.colour_type != 6)
        fail("icon " + path.string() + " must be an 8-bit RGBA PNG (colour type 6)");
    icon.size = header.width;
    return icon;
}

// Ids follow ascending size, as the shell expects of an icon directory.
std::vector<Icon> load_icons(const ResourceOptions& options) {
    // Icons given in the options replace the default set as a whole; the two are not merged.
    std::vector<fs::path> paths = options.icons;
    if (paths.empty())
        for (int size : default_icon_sizes)
            paths.push_back(options.defaults_dir / ("icon-" + std::to_string(size) + ".png"));
    std::vector<Icon> icons;
    for (const auto& path : paths)
        icons.push_back(load_icon(path));
    std::sort(icons.begin(), icons.end(),
              [](const Icon& a, const Icon& b) { return a.size < b.size; });
    // Sorting has put equal sizes side by side, so comparing neighbours finds any duplicate: 32,
    // 16, 32 becomes 16, 32, 32 and is refused.
    const auto twin = std::adjacent_find(icons.begin(), icons.end(),
                                         [](auto& a, auto& b) { return a.size == b.size; });
    if (twin != icons.end())
        fail("two icons are " + std::to_string(twin->size) + " pixels; each size may appear once");
    return icons;
}

// RT_GROUP_ICON: header (reserved, type 1, count), then one 14-byte entry per RT_ICON.
// Planes stay 0 and the bit count is 32, as for PNG-compressed icons.
std::string icon_directory(const std::vector<Icon>& icons) {
    std::string out;
    put_le16(out, 0);
    put_le16(out, 1);
    put_le16(out, static_cast<std::uint16_t>(icons.size()));
    for (std::size_t i = 0; i < icons.size(); ++i) {
        // 256 does not fit in a byte and is stored as 0.
        const auto dimension = static_cast<char>(icons[i].size == 256 ? 0 : icons[i].size);
        out += {dimension, dimension, 0, 0};
        put_le16(out, 0);
        put_le16(out, 32);
        put_le32(out, static_cast<std::uint32_t>(icons[i].data.size()));
        // The id must equal the one that compile_resources gives the same icon in the script,
        // which is also its index plus one.
        put_le16(out, static_cast<std::uint16_t>(i + 1));
    }
    return out;
}

// Works in a single pass, so the ampersand of an entity just written is not escaped again. Bytes
// of multi-byte UTF-8 characters pass through unchanged.
std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string manifest_text(const ResourceOptions& options) {
    const std::string name =
        options.assembly_name.empty() ? default_assembly_name : options.assembly_name;
    // XML 1.0 forbids most control characters even when escaped, so they are refused here. Without
    // the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and would be
    // refused too.
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        fail("the assembly name must not contain control characters");
    const auto template_path = options.defaults_dir / "manifest.xml";
    std::string text = read_file(template_path);
    // Only the first occurrence is replaced; a template without one is an error, since the name
    // would be lost silently.
    const auto at = text.find(assembly_name_placeholder);
    if (at == std::string::npos)
        fail(template_path.string() + " has no " + assembly_name_placeholder + " placeholder");
    text.replace(at, std::strlen(assembly_name_placeholder), xml_escape(name));
    return text;
}

std::string first_line(const std::string& text) {
    const auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return {};
    // When no line end follows, the length is npos minus start, and substr cuts it to the text
    // that remains.
    return text.substr(start, text.find_first_of("\r\n", start) - start);
}

// Runs windres with its output in a log file, which also gives the failure message.
void run_windres(const fs::path& script, const fs::path& object, const fs::path& log) {
    // These strings own the characters that argv points to, so they must live until the spawn
    // call. No shell is involved, and paths with spaces need no quoting. The include folder is the
    // script's own, so the bare file names in the script are found there.
    const std::string program = windres_program;
    const std::string input = script.string();
    const std::string output = object.string();
    const std::string include = script.parent_path().string();
    std::vector<const char*> argv = {program.c_str(),        "--input-format=rc",
                                     "--output-format=coff", "-I",
                                     include.c_str(),        "-i",
                                     input.c_str(),          "-o",
                                     output.c_str(),         nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log_name = log.string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_name.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open above: it copies the descriptor that already points to the log, so both
    // streams end up in one file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int spawn_error = posix_spawnp(&pid, program.c_str(), &actions, nullptr,
                                         const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error != 0)
        fail("cannot run " + program + ": " + std::strerror(spawn_error));
    int status = 0;
    // A signal can interrupt the wait before the child has ended; only other errors are real
    // failures.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail("cannot wait for " + program + ": " + std::strerror(errno));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return;
    std::string message = first_line(read_file(log));
    // windres may start its message with its own name, which fail below adds again, so that prefix
    // is removed.
    if (message.rfind(program + ": ", 0) == 0)
        message.erase(0, program.size() + 2);
    // A child that wrote nothing still gets a reason, its exit status or the fact that a signal
    // ended it.
    if (message.empty())
        message = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                    : "ended by a signal";
    fail(program + " failed: " + message);
}

// windres leaves the code page of every data entry at 0; the image wants 1252 there, and
// the linker keeps whatever the object says.
void set_code_pages(const fs::path& object) {
    std::string data = read_file(object);
    const auto malformed = [&] { fail(object.string() + ": unexpected resource object layout"); };
    if (data.size() < 20)
        malformed();
    // The COFF file header is 20 bytes, with the section count at 2 and the optional header's size
    // at 16. The section table follows both headers.
    const std::size_t sections = read_le16(data, 2);
    const std::size_t table = 20 + read_le16(data, 16);
    std::size_t rsrc = 0, rsrc_size = 0;
    for (std::size_t i = 0; i < sections; ++i) {
        const auto header = table + 40 * i;
        if (header + 40 > data.size())
            malformed();
        // Section names are padded with zero bytes to 8. The explicit length keeps those zeros in
        // the string; without it the string would end after five characters and never match.
        if (data.compare(header, 8, std::string(".rsrc\0\0\0", 8)) == 0) {
            // In a 40-byte section header, the size of the raw data is at 16 and its file position
            // at 20.
            rsrc_size = read_le32(data, header + 16);
            rsrc = read_le32(data, header + 20);
        }
    }
    if (rsrc == 0 || rsrc + rsrc_size > data.size())
        malformed();

    // Offsets in the resource tree count from the start of the section. This checks that the range
    // lies inside it and returns the position in the file.
    const auto in_section = [&](std::size_t offset, std::size_t length) {
        if (offset + length > rsrc_size)
            malformed();
        return rsrc + offset;
    };
    // Three levels: type, id, language; the leaves are the data entries.
    const auto walk = [&](auto& self, std::size_t directory, int depth) -> void {
        const auto at = in_section(directory, 16);
        // The directory header counts named entries at 12 and numbered ones at 14; both kinds
        // follow it as entries of 8 bytes.
        const std::size_t entries = read_le16(data, at + 12) + read_le16(data, at + 14);
        for (std::size_t i = 0; i < entries; ++i) {
            const auto target = read_le32(data, in_section(directory + 16 + 8 * i, 8) + 4);
            // The high bit marks a subdirectory, and the other 31 bits are its offset.
            if ((target & 0x80000000u) != 0) {
                // The depth limit also ends the recursion when a damaged object has a directory
                // that points back to itself.
                if (depth >= 2)
                    malformed();
                self(self, target & 0x7fffffffu, depth + 1);
                continue;
            }
            // A data entry holds address, size, code page and a reserved field of 4 bytes each, so
            // the code page is at 8. 1252 is 0x4E4 and is written as E4 04 00 00.
            auto field = in_section(target, 16) + 8;
            for (int shift = 0; shift < 32; shift += 8)
                data[field++] = static_cast<char>(western_code_page >> shift & 0xff);
        }
    };
    walk(walk, 0, 0);
    // Bytes are only overwritten, never inserted, so every offset in the object stays valid.
    write_file(object, data);
}

} // namespace

fs::path compile_resources(const ResourceOptions& options, const fs::path& work_dir) {
    // Icons, splash and manifest are loaded before the work folder is created, so an unusable
    // input leaves nothing on disk.
    const auto icons = load_icons(options);
    std::string splash;
    if (!options.no_splash) {
        const auto path = options.splash.value_or(options.defaults_dir / "splash.png");
        splash = read_file(path);
        // Called only for its checks. Unlike an icon, the splash may have any nonzero size and any
        // colour type.
        read_png_header(splash, path);
    }
    const auto manifest = manifest_text(options);

    std::error_code error;
    fs::create_directories(work_dir, error);
    // The error is tested, not the return value, because create_directories returns false for a
    // folder that already exists.
    if (error)
        fail("cannot create " + work_dir.string() + ": " + error.message());

    // Numeric types with file data make windres copy every byte as it is:
    // 3 RT_ICON, 14 RT_GROUP_ICON, 10 RT_RCDATA, 24 RT_MANIFEST.
    std::string script = "LANGUAGE 0, 0\n";
    for (std::size_t i = 0; i < icons.size(); ++i) {
        // The script names files without a folder, which keeps the characters of work_dir out of
        // its quoted strings.
        const auto name = "icon" + std::to_string(i + 1) + ".png";
        write_file(work_dir / name, icons[i].data);
        script += std::to_string(i + 1) + " 3 \"" + name + "\"\n";
    }
    write_file(work_dir / "icons.bin", icon_directory(icons));
    script += "1 14 \"icons.bin\"\n";
    if (!options.no_splash) {
        write_file(work_dir / "splash.png", splash);
        script += "28 10 \"splash.png\"\n";
    }
    write_file(work_dir / "manifest.xml", manifest);
    script += "1 24 \"manifest.xml\"\n";
    // Written last, when every file it names is in place.
    write_file(work_dir / "resources.rc", script);

    const auto object = work_dir / "resources.o";
    run_windres(work_dir / "resources.rc", object, work_dir / "windres.log");
    // Must follow windres, since it edits the finished object in place.
    set_code_pages(object);
    return object;
}

} // namespace tools

// The executable image: the default artwork and its generator, and what onefile-build puts
// into a linked bootstrap: the PE header settings, the resource section (icons, icon
// directory, splash, manifest) and the options that change it. The image is read back
// with objdump and with a small PE resource reader of our own, so that types, ids,
// languages, code pages and bytes are all checked.
#include "harness.h"
#include "tools/image/image.h"
#include <onefile/descriptor.h>
#include <onefile/format.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The cases further down use this path in their own initializers. Objects of one source file are
// initialized in order of definition, so it has to stay above them.
const fs::path resources_dir = fs::path(ONEFILE_SOURCE_DIR) / "resources";
constexpr const char* placeholder = "@ASSEMBLY_NAME@";
constexpr int icon_sizes[] = {16, 24, 32, 48, 64, 128, 256};

// These are the Windows resource type numbers. A resource directory is sorted by number, so their
// order is also the order in which read_pe returns the resources.
constexpr std::uint32_t rt_icon = 3;
constexpr std::uint32_t rt_rcdata = 10;
constexpr std::uint32_t rt_group_icon = 14;
constexpr std::uint32_t rt_manifest = 24;

using harness::read_file;

// Reads one to four little-endian bytes, starting from the highest: 0b 02 gives 0x02, then 0x02 <<
// 8 | 0x0b = 0x20b. The at() call throws past the end of a damaged image, and the cast keeps bytes
// above 0x7f from turning negative.
std::uint32_t le(const std::string& data, std::size_t offset, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(data.at(offset + i));
    return value;
}

// PNG stores its numbers with the highest byte first, the reverse of the PE fields that le reads.
std::uint32_t be32(const std::string& data, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(data.at(offset + i));
    return value;
}

std::string icon_name(int size) {
    return "icon-" + std::to_string(size) + ".png";
}

// The first occurrence is replaced and a second one would stay. A template without the placeholder
// is recorded as a failure and comes back unchanged.
std::string replace_placeholder(std::string text, const std::string& value) {
    const auto at = text.find(placeholder);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos)
        text.replace(at, std::strlen(placeholder), value);
    return text;
}

// --- PNG -------------------------------------------------------------------------------------

std::uint32_t crc32_of(const std::string& data) {
    // This is the CRC-32 that PNG chunks carry: it starts from all ones and the result is inverted
    // at the end.
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char byte : data) {
        crc ^= byte;
        // The subtraction turns the lowest bit into a mask, all ones for 1 and zero for 0, so the
        // polynomial is mixed in exactly when a one is shifted out.
        for (int bit = 0; bit < 8; ++bit)
            crc = crc >> 1 ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A chunk without its length and CRC, which png_chunks has checked by the time it stores one.
struct PngChunk {
    std::string type;
    std::string data;
};

// Every chunk in file order; the signature, lengths and CRCs must be right and the file
// must end right after IEND.
std::vector<PngChunk> png_chunks(const std::string& file) {
    std::vector<PngChunk> chunks;
    EXPECT_EQ(file.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::size_t at = 8;
    // Twelve bytes is the smallest chunk: length, type and CRC of four bytes each, with no data.
    while (at + 12 <= file.size()) {
        const auto length = be32(file, at);
        // A length that runs past the end of the file stops the loop with at still before that
        // chunk, so the size check after the loop reports the truncation.
        if (at + 12 + length > file.size())
            break;
        PngChunk chunk{file.substr(at + 4, 4), file.substr(at + 8, length)};
        // The CRC covers the type and the data but not the length field, which is why the range
        // starts at at + 4 and spans 4 + length bytes.
        EXPECT_EQ(be32(file, at + 8 + length), crc32_of(file.substr(at + 4, 4 + length)))
            << "CRC of chunk " << chunk.type;
        chunks.push_back(chunk);
        at += 12 + length;
        // Reading stops at IEND, so bytes behind it leave at short of the file size and fail the
        // check below.
        if (chunk.type == "IEND")
            break;
    }
    EXPECT_EQ(at, file.size()) << "bytes after the last chunk, or a truncated chunk";
    return chunks;
}

std::vector<std::string> chunk_types(const std::vector<PngChunk>& chunks) {
    std::vector<std::string> types;
    for (const auto& chunk : chunks)
        types.push_back(chunk.type);
    return types;
}

struct PngHeader {
    std::uint32_t width, height;
    int bit_depth, colour_type, compression, filter, interlace;
    // Comparing whole headers lets a test state the expected image in one line; the output
    // operator below makes a mismatch readable.
    bool operator==(const PngHeader&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PngHeader& h) {
    return out << h.width << "x" << h.height << " depth " << h.bit_depth << " colour "
               << h.colour_type << " compression " << h.compression << " filter " << h.filter
               << " interlace " << h.interlace;
}

// Width and height take four bytes each and the five remaining fields one each, 13 in total. The
// expectations do not end the test, so a shorter chunk gets as far as at(), which throws.
PngHeader png_header(const PngChunk& ihdr) {
    EXPECT_EQ(ihdr.type, "IHDR");
    EXPECT_EQ(ihdr.data.size(), 13u);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(ihdr.data.at(i)); };
    return {be32(ihdr.data, 0), be32(ihdr.data, 4), byte(8), byte(9), byte(10), byte(11), byte(12)};
}

// A PNG with only a header: enough for the build's format checks, which stop at IHDR.
std::string png_with_header(std::uint32_t width, std::uint32_t height, int depth, int colour,
                            int interlace = 0) {
    // Builds a chunk in the layout png_chunks reads: big-endian length, type, data, then the CRC
    // over type and data.
    const auto chunk = [](const std::string& type, const std::string& data) {
        std::string out;
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>(data.size() >> shift & 0xff));
        const auto crc = crc32_of(type + data);
        out += type + data;
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>(crc >> shift & 0xff));
        return out;
    };
    std::string ihdr;
    for (auto value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            ihdr.push_back(static_cast<char>(value >> shift & 0xff));
    // The two zeros between colour type and interlace are the compression and filter methods, for
    // which PNG defines no other value.
    ihdr +=
        {static_cast<char>(depth), static_cast<char>(colour), 0, 0, static_cast<char>(interlace)};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IEND", "");
}

// --- PE --------------------------------------------------------------------------------------

struct Resource {
    // Type, id and language are the numbers met on the three directory levels; the code page comes
    // from the data entry at the end of that path.
    std::uint32_t type, id, language, code_page;
    std::string data;
};

// Holds the fields the tests ask about, copied out of the file, so an image stays usable after the
// file's bytes are gone. Resources keep the order of the directory.
struct PeImage {
    std::uint16_t machine = 0;
    std::uint16_t characteristics = 0;
    std::uint32_t symbol_table = 0, symbol_count = 0;
    std::uint16_t magic = 0;
    std::vector<std::string> sections;
    std::uint32_t debug_directory_size = 0;
    std::uint32_t relocation_directory_size = 0;
    std::vector<Resource> resources;
    // Any resource directory entry that is named rather than numbered.
    bool named_entries = false;
};

// Reads a 64-bit image by fixed offsets: header fields first, then the section table, then the
// resource tree, which needs the sections to turn addresses into file offsets.
PeImage read_pe(const std::string& file) {
    PeImage image;
    // The four bytes at 0x3c give the position of the PE signature, and the later header offsets
    // count from there.
    const std::size_t pe = le(file, 0x3c, 4);
    EXPECT_EQ(file.substr(pe, 4), std::string("PE\0\0", 4));
    image.machine = static_cast<std::uint16_t>(le(file, pe + 4, 2));
    const auto section_count = le(file, pe + 6, 2);
    image.symbol_table = le(file, pe + 12, 4);
    image.symbol_count = le(file, pe + 16, 4);
    const auto optional_size = le(file, pe + 20, 2);
    image.characteristics = static_cast<std::uint16_t>(le(file, pe + 22, 2));
    // The signature takes 4 bytes and the file header 20, so the optional header starts 24 bytes
    // after the signature.
    const std::size_t optional = pe + 24;
    image.magic = static_cast<std::uint16_t>(le(file, optional, 2));
    // In a 64-bit optional header the data directories start at offset 112, with 8 bytes each:
    // address, then size. Index 2 is the resources, 5 the relocations and 6 the debug data; a size
    // of 0 means there is none.
    const auto directory = [&](int index) {
        return std::pair{le(file, optional + 112 + 8 * index, 4),
                         le(file, optional + 116 + 8 * index, 4)};
    };
    image.debug_directory_size = directory(6).second;
    image.relocation_directory_size = directory(5).second;

    struct Section {
        std::uint32_t address, size, raw;
    };
    std::vector<Section> sections;
    for (std::uint32_t i = 0; i < section_count; ++i) {
        // Section headers of 40 bytes follow the optional header, whose length is taken from the
        // file header and not assumed.
        const auto header = optional + optional_size + 40 * i;
        const auto name = file.substr(header, 8);
        // A name of eight characters has no terminator. The search then finds nothing and substr
        // keeps the full eight.
        image.sections.push_back(name.substr(0, name.find('\0')));
        // Takes the address, the larger of the size in memory and the size in the file, and the
        // file offset. Either size may be the larger one because of alignment.
        sections.push_back({le(file, header + 12, 4),
                            std::max(le(file, header + 8, 4), le(file, header + 16, 4)),
                            le(file, header + 20, 4)});
    }
    // Maps an address in the loaded image to a file offset: with a section at 0x3000 stored at
    // 0x800, address 0x3010 is at 0x810. An address outside the sections is reported as a failure,
    // and 0 lets the reading go on.
    const auto offset_of = [&](std::uint32_t rva) -> std::size_t {
        for (const auto& s : sections)
            if (rva >= s.address && rva < s.address + s.size)
                return s.raw + (rva - s.address);
        ADD_FAILURE() << "address " << rva << " outside every section";
        return 0;
    };

    const auto [rsrc_rva, rsrc_size] = directory(2);
    // An image without resources is a valid result here; the list just stays empty.
    if (rsrc_size == 0)
        return image;
    const auto root = offset_of(rsrc_rva);
    // Type, id and language levels; the path collects the three numbers.
    const auto walk = [&](auto& self, std::uint32_t dir, std::vector<std::uint32_t> path) -> void {
        const auto at = root + dir;
        // The 16-byte directory header ends with two counts, named entries first and numbered ones
        // second. The entries of 8 bytes follow in that same order, so one loop covers both.
        const auto named = le(file, at + 12, 2);
        const auto numbered = le(file, at + 14, 2);
        if (named != 0)
            image.named_entries = true;
        for (std::uint32_t i = 0; i < named + numbered; ++i) {
            const auto entry = at + 16 + 8 * i;
            auto next = path;
            // For a named entry this value is not an id but points to the name; the flag set above
            // lets a test refuse such an image.
            next.push_back(le(file, entry, 4));
            const auto target = le(file, entry + 4, 4);
            // The highest bit marks a subdirectory, and the other 31 bits are its offset from the
            // root of the resource section, not from the current directory.
            if ((target & 0x80000000u) != 0) {
                self(self, target & 0x7fffffffu, next);
                continue;
            }
            // Data may hang only below type, id and language. At another depth the three numbers
            // used below would not exist or would mean something else.
            if (next.size() != 3) {
                ADD_FAILURE() << "resource data entry at directory depth " << next.size();
                continue;
            }
            // A data entry holds address, size and code page. Unlike the directory offsets, its
            // address is one of the loaded image and has to go through offset_of.
            const auto leaf = root + target;
            image.resources.push_back(
                {next[0], next[1], next[2], le(file, leaf + 8, 4),
                 file.substr(offset_of(le(file, leaf, 4)), le(file, leaf + 4, 4))});
        }
    };
    walk(walk, 0, {});
    return image;
}

// Gives the size in place of the data, so that a failed list comparison prints short lines. The
// tests compare the bytes separately.
std::string describe(const Resource& r) {
    return "type " + std::to_string(r.type) + " id " + std::to_string(r.id) + " language " +
           std::to_string(r.language) + " code page " + std::to_string(r.code_page) + " size " +
           std::to_string(r.data.size());
}

// --- Manifest --------------------------------------------------------------------------------

std::string xml_unescape(const std::string& text) {
    // The text is read once from left to right and replaced characters are not looked at again:
    // &amp;lt; becomes &lt; and not a bare <.
    static const std::pair<const char*, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [entity, c] : entities)
            if (text.compare(i, std::strlen(entity), entity) == 0) {
                out.push_back(c);
                i += std::strlen(entity);
                replaced = true;
                break;
            }
        if (!replaced)
            out.push_back(text[i++]);
    }
    return out;
}

// One line per element, indented by depth: {namespace}name, the attributes sorted by name
// (xmlns declarations resolved, not listed) and the text content in quotes.
std::string manifest_outline(const std::string& xml) {
    // The groups are the slash of a closing tag, the name, the attribute list and the slash of an
    // empty element. An XML declaration does not match and would come out as text, which makes the
    // outline differ.
    static const std::regex tag(
        R"(<(/?)([A-Za-z][\w.:-]*)((?:\s+[\w.:-]+\s*=\s*"[^"]*")*)\s*(/?)>)");
    // The backslash before the last quotation mark is needed: a bracket directly followed by a
    // quotation mark would end the raw string early. For the expression it changes nothing.
    static const std::regex attribute(R"(([\w.:-]+)\s*=\s*"([^"]*)\")");
    std::ostringstream out;
    // A stack of default namespaces, with one entry for each open element above the empty one at
    // the bottom. Its size less one is therefore the depth of the next element.
    std::vector<std::string> namespaces = {""};
    std::size_t at = 0;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), tag); it != std::sregex_iterator();
         ++it) {
        const auto& m = *it;
        // Text since the previous tag is written before the current tag is handled, so it lands on
        // the line of the element printed last. Blank text between tags is dropped.
        const auto between = xml.substr(at, m.position() - at);
        at = m.position() + m.length();
        if (between.find_first_not_of(" \t\r\n") != std::string::npos)
            out << " \"" << xml_unescape(between) << "\"";
        if (m[1] == "/") {
            namespaces.pop_back();
            continue;
        }
        std::map<std::string, std::string> attributes;
        std::string ns = namespaces.back();
        // The iterator below refers to the string it searches, so the list needs a named copy that
        // lives as long as the loop.
        const std::string list = m[3];
        for (auto a = std::sregex_iterator(list.begin(), list.end(), attribute);
             a != std::sregex_iterator(); ++a) {
            // A namespace declaration also applies to the element that carries it, so the
            // attributes are read before the element's name is printed.
            if ((*a)[1] == "xmlns")
                ns = (*a)[2];
            else
                attributes[(*a)[1]] = xml_unescape((*a)[2]);
        }
        out << "\n" << std::string(2 * (namespaces.size() - 1), ' ') << "{" << ns << "}" << m[2];
        for (const auto& [name, value] : attributes)
            out << " " << name << "=" << value;
        // An empty element has no closing tag to remove its entry again, so its namespace is not
        // pushed.
        if (m[4] != "/")
            namespaces.push_back(ns);
    }
    EXPECT_EQ(namespaces.size(), 1u) << "unbalanced elements";
    EXPECT_EQ(xml.find_first_not_of(" \t\r\n", at), std::string::npos) << "text after the root";
    return out.str();
}

// The expected text in the form manifest_outline prints: the name is given unescaped, and
// attributes stand in alphabetical order, whatever their order in the XML.
std::string expected_manifest_outline(const std::string& name,
                                      const std::string& level = "asInvoker") {
    const std::string v1 = "{urn:schemas-microsoft-com:asm.v1}";
    const std::string v3 = "{urn:schemas-microsoft-com:asm.v3}";
    const std::string compat = "{urn:schemas-microsoft-com:compatibility.v1}";
    const std::string ws2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}";
    const std::string ws2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}";
    std::string outline = "\n" + v1 + "assembly manifestVersion=1.0" +    //
                          "\n  " + v1 + "assemblyIdentity name=" + name + //
                          " type=win32 version=1.0.0.0" +                 //
                          "\n  " + compat + "compatibility" +             //
                          "\n    " + compat + "application";
    // The outline is compared as one string, so the order of these ids counts as well as their
    // presence.
    for (const char* id :
         {"{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
          "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
          "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
        outline += "\n      " + compat + "supportedOS Id=" + id;
    return outline +                                                               //
           "\n  " + v3 + "application" +                                           //
           "\n    " + v3 + "windowsSettings" +                                     //
           "\n      " + ws2016 + "longPathAware \"true\"" +                        //
           "\n      " + ws2005 + "dpiAware \"true/pm\"" +                          //
           "\n      " + ws2016 + "dpiAwareness \"PerMonitorV2\"" +                 //
           "\n  " + v1 + "dependency" +                                            //
           "\n    " + v1 + "dependentAssembly" +                                   //
           "\n      " + v1 +                                                       //
           "assemblyIdentity language=* name=Microsoft.Windows.Common-Controls" +  //
           " processorArchitecture=* publicKeyToken=6595b64144ccf1df type=win32" + //
           " version=6.0.0.0" +                                                    //
           "\n  " + v3 + "trustInfo" +                                             //
           "\n    " + v3 + "security" +                                            //
           "\n      " + v3 + "requestedPrivileges" +                               //
           "\n        " + v3 + "requestedExecutionLevel level=" + level + " uiAccess=false";
}

// --- Artwork ---------------------------------------------------------------------------------

TEST(Artwork, IconsAreRgbaPngsWithOnlyHeaderDataAndEnd) {
    for (int size : icon_sizes) {
        SCOPED_TRACE(icon_name(size));
        const auto chunks = png_chunks(read_file(resources_dir / icon_name(size)));
        // Exactly these three chunks means no metadata such as text, time or gamma. The test ends
        // here on a mismatch, because chunks[0] is used next.
        ASSERT_EQ(chunk_types(chunks), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
        const auto s = static_cast<std::uint32_t>(size);
        // Depth 8 with colour type 6 is RGBA with 8 bits a channel, the form in which the build
        // takes an icon over unchanged.
        EXPECT_EQ(png_header(chunks[0]), (PngHeader{s, s, 8, 6, 0, 0, 0}));
    }
}

TEST(Artwork, SplashIsOpaqueRgbPngWithOneDataChunk) {
    const auto chunks = png_chunks(read_file(resources_dir / "splash.png"));
    ASSERT_EQ(chunk_types(chunks), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // Colour type 2 is RGB without an alpha channel, which is what makes the picture opaque.
    EXPECT_EQ(png_header(chunks[0]), (PngHeader{780, 300, 8, 2, 0, 0, 0}));
}

TEST(Artwork, ScriptRegeneratesTheCommittedFilesByteForByte) {
    harness::TempDir dir("artwork");
    const auto out = dir.path();
    // The quotation marks keep a path with spaces together when the shell splits the command.
    const auto command = "python3 '" + (resources_dir / "make_artwork.py").string() +
                         "' --output-dir '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<std::string> expected = {"splash.png"};
    for (int size : icon_sizes)
        expected.push_back(icon_name(size));
    // The listing covers the whole output directory, so a file too many fails the test just as a
    // missing one does. Directory order is unspecified, hence the sorting of both lists.
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(out))
        written.push_back(entry.path().filename().string());
    std::sort(expected.begin(), expected.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, expected);
    // The files are compared inside EXPECT_TRUE, so a difference prints the file's name and not
    // two binary images.
    for (const auto& name : expected)
        EXPECT_TRUE(read_file(out / name) == read_file(resources_dir / name)) << name;
}

TEST(Artwork, ManifestTemplateHasEveryElementInItsNamespaceAndOrder) {
    const auto text = read_file(resources_dir / "manifest.xml");
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // asks whether the text begins with the root element.
    EXPECT_EQ(text.rfind("<assembly ", 0), 0u) << "no declaration line, no byte order mark";
    // The template still contains the placeholder, so that stands in the outline as the assembly
    // name.
    EXPECT_EQ(manifest_outline(text), expected_manifest_outline(placeholder));
}

// --- Linked executables ----------------------------------------------------------------------

std::string group_entry(int size, std::size_t bytes, int id) {
    // The directory has one byte for a dimension. 256 does not fit and is written as 0.
    const auto dimension = static_cast<char>(size == 256 ? 0 : size);
    // Width, height, colour count and a reserved byte, then two-byte fields for the planes, 0, and
    // the bits per pixel, 32.
    std::string entry = {dimension, dimension, 0, 0, 0, 0, 32, 0};
    for (int shift = 0; shift < 32; shift += 8)
        entry.push_back(static_cast<char>(bytes >> shift & 0xff));
    // The entry ends with the two-byte id of the icon resource. An .ico file has a four-byte file
    // offset in this place, so an entry here takes 14 bytes and not 16. The id is written as one
    // byte and a zero, enough for ids below 256.
    return entry + std::string{static_cast<char>(id), 0};
}

// GoogleTest names allow letters, digits and underscores only.
std::string test_name(std::string label) {
    // isalnum is undefined for negative values, which a plain char can have; the unsigned
    // parameter avoids them.
    std::replace_if(
        label.begin(), label.end(), [](unsigned char ch) { return std::isalnum(ch) == 0; }, '_');
    return label;
}

// A payload whose single file is the given program.
std::string container(const std::string& name = "app.exe", const std::string& content = "MZ") {
    // The default content is two bytes that cannot run, enough for tests that inspect the image. A
    // test that starts the application passes a real program.
    harness::Entry entry;
    entry.name = name;
    entry.content = content;
    return harness::make_container({entry});
}

TEST(Image, HeaderHasTheSettingsOfAGuiProgram) {
    const auto exe = harness::build_bootstrap(container());
    const auto dump = harness::run_host({"x86_64-w64-mingw32-objdump", "-p", exe.string()});
    ASSERT_EQ(dump.status, 0) << dump.err;
    // The header fields stand at the start of the dump, and emplace keeps the first value of a
    // name, so a later line beginning with the same word does not replace it.
    std::map<std::string, std::string> fields;
    static const std::regex field(R"(^(\w+)\s+(\S+))");
    std::istringstream lines(dump.out);
    for (std::string line; std::getline(lines, line);)
        if (std::smatch m; std::regex_search(line, m, field))
            fields.emplace(m[1], m[2]);
    // Subsystem 2 is a program with windows. The characteristics 0x160 are 0x20 for a 64-bit
    // address range, 0x40 for a movable base and 0x100 for memory that is not executable by
    // default.
    const std::pair<const char*, const char*> expected[] = {
        {"Magic", "020b"},
        {"Subsystem", "00000002"},
        {"MajorSubsystemVersion", "5"},
        {"MinorSubsystemVersion", "2"},
        {"MajorOSystemVersion", "4"},
        {"MinorOSystemVersion", "0"},
        {"DllCharacteristics", "00000160"},
        {"SizeOfStackReserve", "0000000000968000"},
        {"SizeOfStackCommit", "0000000000001000"},
        {"SizeOfHeapReserve", "0000000000100000"},
        {"SizeOfHeapCommit", "0000000000001000"},
    };
    // A field the dump does not contain yields an empty string here and so fails under its own
    // name.
    for (const auto& [name, value] : expected)
        EXPECT_EQ(fields[name], value) << name;

    const auto image = read_pe(read_file(exe));
    EXPECT_EQ(image.machine, 0x8664);
    EXPECT_EQ(image.magic, 0x20b);
    EXPECT_EQ(image.characteristics & 0x0002, 0x0002) << "executable image";
    EXPECT_EQ(image.characteristics & 0x0020, 0x0020) << "large-address aware";
    // An image can be loaded at another base only with its relocations. The flag that they were
    // stripped must be clear, the directory must have a size and the .reloc section must exist.
    EXPECT_EQ(image.characteristics & 0x0001, 0) << "relocations stripped";
    EXPECT_GT(image.relocation_directory_size, 0u);
    EXPECT_NE(std::find(image.sections.begin(), image.sections.end(), ".reloc"),
              image.sections.end());
    // Symbols and debug data are looked for in three places: the symbol table in the file header,
    // the debug directory and the section names.
    EXPECT_EQ(image.symbol_table, 0u);
    EXPECT_EQ(image.symbol_count, 0u);
    EXPECT_EQ(image.debug_directory_size, 0u);
    for (const auto& name : image.sections)
        EXPECT_NE(name.rfind(".debug", 0), 0u) << name;
}

// One build and what it must contain. Arguments and icons go to onefile-build; the splash and the
// two forms of the name describe the expected result.
struct ResourceCase {
    const char* label;
    std::vector<std::string> arguments;
    // Default icons handed over with --icon, in this order; none keeps the default set.
    std::vector<int> icons;
    // No value: no splash resource.
    std::optional<fs::path> splash = resources_dir / "splash.png";
    // The harness writes every bootstrap as app.exe: the default assembly name is the
    // output's.
    std::string escaped_name = "app";
    // The same name as plain text. It is compared with the outline, which undoes the escaping,
    // while the escaped form is compared with the manifest's bytes.
    std::string name = "app";
};

// The third case has the five characters that XML escapes in its name. The last gives its icons
// out of order: 16 must still get id 1, 64 id 2 and 256 id 3.
const ResourceCase resource_cases[] = {
    {"defaults", {}, {}},
    {"no splash", {"--no-splash"}, {}, std::nullopt},
    {"own splash and assembly name",
     {"--splash", (resources_dir / "icon-24.png").string(), "--assembly-name",
      "Acme & \"Sons\" <Tools>.Viewer's"},
     {},
     resources_dir / "icon-24.png",
     "Acme &amp; &quot;Sons&quot; &lt;Tools&gt;.Viewer&apos;s",
     "Acme & \"Sons\" <Tools>.Viewer's"},
    {"own icons, ids by size", {}, {64, 16, 256}},
};

// GoogleTest would otherwise print a case as raw bytes; the label names it in the output.
void PrintTo(const ResourceCase& c, std::ostream* out) {
    *out << c.label;
}

class ImageResources : public testing::TestWithParam<ResourceCase> {};

TEST_P(ImageResources, AreExactlyTheIconsSplashToolkitRecordGroupAndManifest) {
    const auto& c = GetParam();
    auto arguments = c.arguments;
    // Icons are passed in the order of the case, unsorted, so the build has to do the ordering
    // itself.
    for (int size : c.icons)
        arguments.insert(arguments.end(), {"--icon", (resources_dir / icon_name(size)).string()});
    harness::BuildOptions options;
    options.extra_arguments = arguments;
    const auto exe = harness::build_bootstrap(container(), options);
    const auto image = read_pe(read_file(exe));
    // Entries with names in place of numbers would make the ids read above meaningless.
    EXPECT_FALSE(image.named_entries);

    std::vector<int> sizes =
        c.icons.empty() ? std::vector<int>(std::begin(icon_sizes), std::end(icon_sizes)) : c.icons;
    std::sort(sizes.begin(), sizes.end());
    std::vector<Resource> expected;
    // The directory starts with three two-byte numbers: 0, type 1 for icons, and the count.
    std::string group = {0, 0, 1, 0, static_cast<char>(sizes.size()), 0};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto png = read_file(resources_dir / icon_name(sizes[i]));
        const auto id = static_cast<std::uint32_t>(i + 1);
        // Ids count from 1 in order of size. The language is 0, neutral, the code page 1252, and
        // the data is the PNG file byte for byte, since these icons are 8-bit RGBA already.
        expected.push_back({rt_icon, id, 0, 1252, png});
        group += group_entry(sizes[i], png.size(), static_cast<int>(id));
    }
    if (c.splash)
        expected.push_back({rt_rcdata, 28, 0, 1252, read_file(*c.splash)});
    // Resource 29 is a plain text record of the tool and its version, present in each of the
    // cases, with or without a splash.
    expected.push_back({rt_rcdata, 29, 0, 1252, "onefile-build " ONEFILE_PROJECT_VERSION});
    expected.push_back({rt_group_icon, 1, 0, 1252, group});
    // The manifest must be the template with nothing but the name replaced, so its white space is
    // compared too.
    const auto manifest =
        replace_placeholder(read_file(resources_dir / "manifest.xml"), c.escaped_name);
    expected.push_back({rt_manifest, 1, 0, 1252, manifest});

    std::vector<std::string> want, have;
    for (const auto& r : expected)
        want.push_back(describe(r));
    for (const auto& r : image.resources)
        have.push_back(describe(r));
    // Comparing the complete lists also finds resources that should not be there. The test ends on
    // a difference, since the loop below uses the same index for both sides.
    ASSERT_EQ(have, want);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(image.resources[i].data == expected[i].data) << want[i];
    // The manifest has the highest type number of these resources, so the sorted directory puts it
    // last.
    EXPECT_EQ(manifest_outline(image.resources.back().data), expected_manifest_outline(c.name));
}

INSTANTIATE_TEST_SUITE_P(Builds, ImageResources, testing::ValuesIn(resource_cases),
                         [](const auto& info) {
                             // GoogleTest accepts letters, digits and underscores in a name and
                             // refuses duplicates, so labels must still differ once their other
                             // characters have become underscores.
                             std::string name = info.param.label;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char ch) { return !std::isalnum(ch); }, '_');
                             return name;
                         });

TEST(Image, DefaultIconDirectoryMarksThe256PixelIconWithZero) {
    const auto exe = harness::build_bootstrap(container());
    const auto image = read_pe(read_file(exe));
    const auto group = std::find_if(image.resources.begin(), image.resources.end(),
                                    [](const Resource& r) { return r.type == rt_group_icon; });
    ASSERT_NE(group, image.resources.end());
    // A header of 6 bytes and seven entries of 14 make 104. The offsets below rely on that count.
    ASSERT_EQ(group->data.size(), 104u);
    // The seventh entry starts at 6 + 14 * 6 = 90 and belongs to the 256-pixel icon: both
    // dimensions are 0, and 32 bits (0x20) follow. The first entry shows 16 as 0x10.
    EXPECT_EQ(group->data.substr(6 + 14 * 6, 8), std::string("\0\0\0\0\0\0\x20\0", 8));
    EXPECT_EQ(group->data.substr(6, 8), std::string("\x10\x10\0\0\0\0\x20\0", 8));
}

// --- Icons that are converted ----------------------------------------------------------------

using Pixels = std::vector<std::array<std::uint8_t, 4>>;

// The counterpart of be32, for the lengths, CRCs and dimensions of the files made below.
std::string be32_bytes(std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(value >> shift & 0xff));
    return out;
}

std::string png_chunk(const std::string& type, const std::string& data) {
    return be32_bytes(static_cast<std::uint32_t>(data.size())) + type + data +
           be32_bytes(crc32_of(type + data));
}

std::uint8_t paeth_predictor(int a, int b, int c) {
    // The Paeth predictor takes the neighbour nearest to a + b - c, and a tie goes to a, then b.
    // With a = 10, b = 20 and c = 15 the estimate is 15, so c is taken.
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// A PNG file of these raw rows (packed samples, no filter byte), each row filtered with the
// filter type of its index in filters (cycling), and with the extra chunks before IDAT.
std::string png_file(std::uint32_t size, int depth, int colour,
                     const std::vector<std::string>& rows, const std::vector<int>& filters,
                     const std::string& extra = "") {
    // Samples per pixel by colour type: three for RGB, two for grey with alpha, four for RGBA, and
    // one for grey and for a palette index.
    const int channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
    // Filters look back by whole pixels, but by at least one byte: 2-bit palette pixels give 0 and
    // are raised to 1, while RGBA of 16 bits gives 8.
    const std::size_t step = std::max(1, channels * depth / 8);
    std::string raw;
    for (std::size_t y = 0; y < rows.size(); ++y) {
        const int filter = filters[y % filters.size()];
        raw.push_back(static_cast<char>(filter));
        for (std::size_t x = 0; x < rows[y].size(); ++x) {
            // The neighbours are left, above and above left, read from the unfiltered rows.
            // Outside the picture they count as 0, as PNG requires.
            const int a = x >= step ? static_cast<std::uint8_t>(rows[y][x - step]) : 0;
            const int b = y > 0 ? static_cast<std::uint8_t>(rows[y - 1][x]) : 0;
            const int c = y > 0 && x >= step ? static_cast<std::uint8_t>(rows[y - 1][x - step]) : 0;
            const int predicted = filter == 1   ? a
                                  : filter == 2 ? b
                                  : filter == 3 ? (a + b) / 2
                                  : filter == 4 ? paeth_predictor(a, b, c)
                                                : 0;
            // The difference is kept modulo 256: a byte 5 with prediction 10 is stored as 251.
            raw.push_back(static_cast<char>(static_cast<std::uint8_t>(rows[y][x]) - predicted));
        }
    }
    // compressBound gives a size that the result cannot exceed. compress then puts the real length
    // into the same variable, and the string is cut to it.
    uLongf length = compressBound(static_cast<uLong>(raw.size()));
    std::string compressed(length, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(compressed.data()), &length,
                       reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size())),
              Z_OK);
    compressed.resize(length);
    const std::string header =
        be32_bytes(size) + be32_bytes(size) +
        std::string{static_cast<char>(depth), static_cast<char>(colour), 0, 0, 0};
    // The extra chunks stand between the header and the image data, because a palette and its
    // transparency must come before IDAT.
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) + extra +
           png_chunk("IDAT", compressed) + png_chunk("IEND", "");
}

// The pixels of an 8-bit RGBA PNG, whatever filters its rows use.
Pixels rgba_pixels(const std::string& file) {
    const auto chunks = png_chunks(file);
    const PngHeader header = png_header(chunks.at(0));
    EXPECT_EQ(header.bit_depth, 8);
    EXPECT_EQ(header.colour_type, 6);
    std::string compressed;
    // The compressed stream may be spread over several IDAT chunks, so they are joined before
    // inflating.
    for (const auto& chunk : chunks)
        if (chunk.type == "IDAT")
            compressed += chunk.data;
    const std::size_t row = 4 * std::size_t(header.width);
    // Each row has one more byte than its pixels need, the filter type in front.
    std::string raw((row + 1) * header.height, '\0');
    uLongf length = static_cast<uLongf>(raw.size());
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &length,
                         reinterpret_cast<const Bytef*>(compressed.data()),
                         static_cast<uLong>(compressed.size())),
              Z_OK);
    std::vector<std::uint8_t> out(row * header.height);
    for (std::size_t y = 0; y < header.height; ++y) {
        const int filter = raw[y * (row + 1)];
        for (std::size_t x = 0; x < row; ++x) {
            // Here the neighbours come from the bytes already restored, so rows must be handled
            // from the top and bytes from the left. The distance of 4 is one RGBA pixel.
            const int a = x >= 4 ? out[y * row + x - 4] : 0;
            const int b = y > 0 ? out[(y - 1) * row + x] : 0;
            const int c = y > 0 && x >= 4 ? out[(y - 1) * row + x - 4] : 0;
            const int predicted = filter == 1   ? a
                                  : filter == 2 ? b
                                  : filter == 3 ? (a + b) / 2
                                  : filter == 4 ? paeth_predictor(a, b, c)
                                                : 0;
            // The addition undoes the subtraction modulo 256: 251 with prediction 10 is 261, which
            // the cast cuts back to 5.
            out[y * row + x] = static_cast<std::uint8_t>(
                static_cast<std::uint8_t>(raw[y * (row + 1) + 1 + x]) + predicted);
        }
    }
    Pixels pixels;
    for (std::size_t at = 0; at < out.size(); at += 4)
        pixels.push_back({out[at], out[at + 1], out[at + 2], out[at + 3]});
    return pixels;
}

// A bitmap image of an .ico file: header, palette, colour rows and mask rows, bottom-up.
std::string ico_bitmap(std::uint32_t size, int bits, const std::string& palette,
                       const std::vector<std::string>& rows, const std::vector<std::string>& mask) {
    std::string out;
    // The 40-byte bitmap header: its own size, width, height, planes, bits per pixel and six
    // fields left at zero. The height is doubled because it counts the colour rows and the mask
    // rows together.
    for (auto [value, count] : {std::pair<std::uint32_t, unsigned>{40, 4},
                                {size, 4},
                                {2 * size, 4},
                                {1, 2},
                                {static_cast<std::uint32_t>(bits), 2},
                                {0, 4},
                                {0, 4},
                                {0, 4},
                                {0, 4},
                                {0, 4},
                                {0, 4}})
        onefile::format::append_le(out, value, count);
    out += palette;
    // Callers give the rows from the top; they are written from the bottom. Each is padded to a
    // multiple of four bytes, so one byte gets three zeros and eight bytes get none.
    for (const auto* rows_of : {&rows, &mask})
        for (auto row = rows_of->rbegin(); row != rows_of->rend(); ++row)
            out += *row + std::string((4 - row->size() % 4) % 4, '\0');
    return out;
}

std::string ico_file(const std::vector<std::pair<std::uint32_t, std::string>>& images) {
    std::string out;
    for (auto value : {0, 1, static_cast<int>(images.size())})
        onefile::format::append_le(out, static_cast<std::uint32_t>(value), 2);
    // Image data starts behind the 6-byte header and the 16-byte entries: with four images the
    // first one is at 6 + 64 = 70.
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (const auto& [size, data] : images) {
        out += {static_cast<char>(size), static_cast<char>(size), 0, 0};
        onefile::format::append_le(out, 1, 2);
        // The directory claims 32 bits for each image, even for those of 4 bits and 1 bit. The
        // real depth stands in the bitmap's own header.
        onefile::format::append_le(out, 32, 2);
        onefile::format::append_le(out, static_cast<std::uint32_t>(data.size()), 4);
        onefile::format::append_le(out, offset, 4);
        offset += static_cast<std::uint32_t>(data.size());
    }
    // The data must follow in the order of the entries, because the offsets above were added up in
    // that order.
    for (const auto& image : images)
        out += image.second;
    return out;
}

// The map orders the expected icons by size, which is also the order of their ids in the
// executable, so the test can walk through both together.
struct ConvertedCase {
    const char* label;
    std::string file;
    // The icons the executable gets, by size, and their pixels row by row.
    std::map<std::uint32_t, Pixels> icons;
};

std::vector<ConvertedCase> converted_cases() {
    const auto bytes = [](std::initializer_list<int> values) {
        std::string out;
        for (int value : values)
            out.push_back(static_cast<char>(value));
        return out;
    };
    using P = std::array<std::uint8_t, 4>;
    std::vector<ConvertedCase> cases;
    // RGB, every filter type, one colour made transparent by its tRNS key.
    std::vector<std::string> rgb;
    Pixels rgb_pixels;
    for (int y = 0; y < 4; ++y) {
        std::string row;
        for (int x = 0; x < 4; ++x) {
            // The formula gives 16 different colours, so a pixel in the wrong place is noticed and
            // the transparent key matches a single one.
            const P p = {static_cast<std::uint8_t>(40 * x + 3 * y),
                         static_cast<std::uint8_t>(200 - 30 * y),
                         static_cast<std::uint8_t>(x * y * 9), 255};
            row += bytes({p[0], p[1], p[2]});
            // At x = 1 and y = 2 the colour is 40 + 6 = 46, 200 - 60 = 140 and 18. That is the key
            // below, so this pixel keeps its colour and gets alpha 0.
            rgb_pixels.push_back(x == 1 && y == 2 ? P{p[0], p[1], p[2], 0} : p);
        }
        rgb.push_back(row);
    }
    // The key holds two bytes per channel, high byte first, even for 8-bit samples.
    const std::string key = png_chunk("tRNS", bytes({0, 46, 0, 140, 0, 18}));
    cases.push_back({"RGB with a transparent colour and every filter",
                     png_file(4, 8, 2, rgb, {0, 1, 2, 3, 4}, key),
                     {{4, rgb_pixels}}});
    // A palette of 2 bits a pixel, with alpha for its first two entries.
    const std::string palette = bytes({255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9});
    // The transparency chunk of this case has two values, 0 and 128. Palette entries beyond them
    // are opaque.
    const P colours[] = {{255, 0, 0, 0}, {0, 255, 0, 128}, {0, 0, 255, 255}, {9, 9, 9, 255}};
    Pixels indexed;
    std::vector<std::string> indexed_rows;
    for (int y = 0; y < 4; ++y) {
        // Four indexes share a byte, the leftmost pixel in the highest bits: row 0 has 0, 1, 2, 3
        // and packs to 0x1B.
        int packed = 0;
        for (int x = 0; x < 4; ++x) {
            const int index = (x + y) % 4;
            packed = packed << 2 | index;
            indexed.push_back(colours[index]);
        }
        indexed_rows.push_back(bytes({packed}));
    }
    cases.push_back({"palette of 2 bits with alpha",
                     png_file(4, 2, 3, indexed_rows, {0},
                              png_chunk("PLTE", palette) + png_chunk("tRNS", bytes({0, 128}))),
                     {{4, indexed}}});
    // Grey of 1 bit, grey with alpha, and 16-bit RGBA, whose high bytes are kept.
    cases.push_back(
        {"grey of 1 bit",
         png_file(2, 1, 0, {bytes({0x80}), bytes({0x40})}, {0}),
         {{2, {{255, 255, 255, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}}}}});
    // Grey is copied to the three colour channels and alpha is kept: 10, 20 becomes 10, 10, 10,
    // 20. The rows use filters 1 and 2, here with a pixel of two bytes.
    cases.push_back(
        {"grey with alpha",
         png_file(2, 8, 4, {bytes({10, 20, 30, 40}), bytes({50, 60, 70, 80})}, {1, 2}),
         {{2, {{10, 10, 10, 20}, {30, 30, 30, 40}, {50, 50, 50, 60}, {70, 70, 70, 80}}}}});
    cases.push_back({"RGBA of 16 bits",
                     png_file(1, 16, 6, {bytes({1, 2, 3, 4, 5, 6, 7, 8})}, {0}),
                     {{1, {{1, 3, 5, 7}}}}});
    // An .ico file: a 32-bit bitmap with alpha and a 4-bit one of the same size (the 32-bit
    // one is taken), a 1-bit bitmap with its mask, and an RGB PNG.
    const std::string bgra = bytes({1, 2, 3, 200, 4, 5, 6, 0, 7, 8, 9, 255, 10, 11, 12, 100});
    // Bitmap pixels are stored as blue, green, red and alpha, so 1, 2, 3, 200 is expected as 3, 2,
    // 1, 200. The mask is zero throughout and leaves alpha as it is.
    const std::string bitmap32 =
        ico_bitmap(2, 32, "", {bgra.substr(0, 8), bgra.substr(8)}, {bytes({0}), bytes({0})});
    // Each of the 16 palette entries is 0x55, so taking this bitmap by mistake would give a
    // uniform grey that matches none of the expected pixels.
    const std::string bitmap4 = ico_bitmap(
        2, 4, std::string(64, '\x55'), {bytes({0x00}), bytes({0x00})}, {bytes({0}), bytes({0})});
    // The colour bits are 101, 010 and 111, with 1 as white. The mask bits 100 and 001 make the
    // first pixel of the top row and the last pixel of the bottom row transparent, while their
    // colour stays.
    const std::string bitmap1 = ico_bitmap(3, 1, bytes({0, 0, 0, 0, 255, 255, 255, 0}),
                                           {bytes({0xA0}), bytes({0x40}), bytes({0xE0})},
                                           {bytes({0x80}), bytes({0}), bytes({0x20})});
    const std::string png = png_file(1, 8, 2, {bytes({9, 8, 7})}, {0});
    // Four images become three icons. The 4-bit bitmap comes first, so taking the first image of a
    // size would fail the case.
    cases.push_back({".ico of bitmaps and a PNG",
                     ico_file({{2, bitmap4}, {2, bitmap32}, {3, bitmap1}, {1, png}}),
                     {{1, {{9, 8, 7, 255}}},
                      {2, {{3, 2, 1, 200}, {6, 5, 4, 0}, {9, 8, 7, 255}, {12, 11, 10, 100}}},
                      {3,
                       {{255, 255, 255, 0},
                        {0, 0, 0, 255},
                        {255, 255, 255, 255},
                        {0, 0, 0, 255},
                        {255, 255, 255, 255},
                        {0, 0, 0, 255},
                        {255, 255, 255, 255},
                        {255, 255, 255, 255},
                        {255, 255, 255, 0}}}}});
    return cases;
}

// Icons of other kinds become 8-bit RGBA PNG images of the same pixels, one per size.
TEST(ImageResources, IconsOfOtherKindsAreConvertedPixelForPixel) {
    harness::TempDir dir("image-icons");
    harness::write_file(dir.path() / "app.payload", container());
    for (const ConvertedCase& c : converted_cases()) {
        SCOPED_TRACE(c.label);
        // The file has no extension and its name is the same for each case, so its kind has to be
        // recognised from its content.
        harness::write_file(dir.path() / "icon", c.file);
        const fs::path exe = dir.path() / "app.exe";
        const auto built =
            harness::run_host({(harness::bin_dir() / "onefile-build").string(), "--payload",
                               (dir.path() / "app.payload").string(), "--output", exe.string(),
                               "--icon", (dir.path() / "icon").string()});
        ASSERT_EQ(built.status, 0) << built.err;
        std::vector<std::string> icons;
        for (const auto& resource : read_pe(read_file(exe)).resources)
            if (resource.type == rt_icon)
                icons.push_back(resource.data);
        // The count is checked before icons[i] is read; an image left over or merged wrongly ends
        // the test here.
        ASSERT_EQ(icons.size(), c.icons.size());
        std::size_t i = 0;
        for (const auto& [size, pixels] : c.icons) {
            SCOPED_TRACE(size);
            const auto chunks = png_chunks(icons[i]);
            // Whatever the input was, the stored icon must be a square RGBA PNG with 8 bits a
            // channel and no interlacing. rgba_pixels can read no other kind.
            EXPECT_EQ(png_header(chunks.at(0)), (PngHeader{size, size, 8, 6, 0, 0, 0}));
            EXPECT_EQ(rgba_pixels(icons[i++]), pixels);
        }
    }
}

// One input that onefile-build must turn down, with the part of the error message that identifies
// the reason.
struct RefusedCase {
    const char* label;
    // Input files written for the case; an argument equal to one of their names is
    // replaced by its path.
    std::map<std::string, std::string> files;
    std::vector<std::string> arguments;
    const char* message;
};

// The messages begin with the bare file name and its closing quotation mark, because the directory
// before it is a temporary one. The header cut to 20 bytes ends after the width: 8 of signature, 4
// of length, 4 of type and 4 more. The .ico file of six bytes announces one image and has no entry
// for it.
const RefusedCase refused_cases[] = {
    {"splash that is not a PNG",
     {{"splash.png", "GIF89a not really"}},
     {"--splash", "splash.png"},
     "splash.png\" is not a PNG file"},
    {"truncated splash header",
     {{"cut.png", png_with_header(780, 300, 8, 2).substr(0, 20)}},
     {"--splash", "cut.png"},
     "cut.png\" is not a PNG file"},
    {"icon that is neither PNG nor .ico",
     {{"icon.gif", "GIF89a not really"}},
     {"--icon", "icon.gif"},
     "icon.gif\" is not a PNG or .ico file"},
    {".ico file cut short",
     {{"icon.ico", std::string("\0\0\1\0\1\0", 6)}},
     {"--icon", "icon.ico"},
     "icon.ico\" is a damaged .ico file (its directory runs past its end)"},
    {"icon that is not square",
     {{"wide.png", png_with_header(32, 16, 8, 6)}},
     {"--icon", "wide.png"},
     "wide.png\" is 32 x 16 pixels; icons must be square, at most 256"},
    {"icon above 256 pixels",
     {{"big.png", png_with_header(512, 512, 8, 6)}},
     {"--icon", "big.png"},
     "big.png\" is 512 x 512 pixels; icons must be square, at most 256"},
    // Icons of other kinds are converted, which needs their pixels.
    {"icon to convert without its image data",
     {{"rgb.png", png_with_header(16, 16, 8, 2)}},
     {"--icon", "rgb.png"},
     "rgb.png\" is a damaged PNG file (its image data does not inflate to its size)"},
    {"interlaced icon",
     {{"laced.png", png_with_header(16, 16, 8, 2, 1)}},
     {"--icon", "laced.png"},
     "laced.png\" is an interlaced PNG file; save it without interlacing"},
    {"icon of a depth PNG does not have",
     {{"odd.png", png_with_header(16, 16, 4, 2)}},
     {"--icon", "odd.png"},
     "odd.png\" is a PNG file of colour type 2 and depth 4, which no PNG reader takes"},
    {"two icons of one size",
     {{"a.png", png_with_header(32, 32, 8, 6)}, {"b.png", png_with_header(32, 32, 8, 6)}},
     {"--icon", "a.png", "--icon", "b.png"},
     "two icons are 32 pixels; each size may appear once"},
    {"control character in the assembly name",
     {},
     {"--assembly-name", "Acme\tViewer"},
     "the assembly name must not contain control characters"},
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.label;
}

class RefusedInput : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedInput, EndsTheBuildWithOneLineAndNoExecutable) {
    const auto& c = GetParam();
    harness::TempDir dir("image-refused");
    harness::write_file(dir.path() / "app.payload", container());
    const auto output = dir.path() / "app.exe";
    // The payload and the output path are valid, so the case's own arguments are the one reason
    // for the build to fail.
    std::vector<std::string> argv = {(harness::bin_dir() / "onefile-build").string(), "--payload",
                                     (dir.path() / "app.payload").string(), "--output",
                                     output.string()};
    for (const auto& [name, content] : c.files)
        harness::write_file(dir.path() / name, content);
    // The table cannot know the temporary directory, so an argument that names one of the case's
    // files is replaced by the full path. Options and other values pass unchanged.
    for (const auto& argument : c.arguments)
        argv.push_back(c.files.count(argument) != 0 ? (dir.path() / argument).string() : argument);
    const auto result = harness::run_host(argv);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // One line break means the message is a single line, without a usage text or follow-up errors.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // A refused build must not leave an output file behind, not even an unfinished one.
    EXPECT_FALSE(fs::exists(output));
}

INSTANTIATE_TEST_SUITE_P(Inputs, RefusedInput, testing::ValuesIn(refused_cases),
                         [](const auto& info) { return test_name(info.param.label); });

// --- Options written into the header and the manifest ---------------------------------------

// The file offset of the image's descriptor.
std::size_t descriptor_offset(const std::string& image) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(image.data()),
                                              image.size());
    const auto header = tools::read_image_header(bytes);
    // The descriptor has a section of its own, so its file offset is where that section's raw data
    // starts. Without the section a failure is recorded and 0 returned, and the caller goes on.
    const auto* section = tools::find_section(header, onefile::format::descriptor_section_name);
    EXPECT_NE(section, nullptr);
    return section ? section->raw_offset : 0;
}

class ExecutionLevel : public testing::TestWithParam<const char*> {};

TEST_P(ExecutionLevel, IsTheManifestsRequestedExecutionLevelAndListNamesIt) {
    const std::string level = GetParam();
    harness::BuildOptions options;
    options.extra_arguments = {"--execution-level", level};
    const auto exe = harness::build_bootstrap(container(), options);
    const auto image = read_pe(read_file(exe));
    // back() needs at least one resource, and the next check makes sure that the last one is the
    // manifest before it is read as XML.
    ASSERT_FALSE(image.resources.empty());
    ASSERT_EQ(image.resources.back().type, rt_manifest);
    EXPECT_EQ(manifest_outline(image.resources.back().data),
              expected_manifest_outline("app", level));
    // The level is read back a second time through onefile-pack. The line breaks in the searched
    // text make it match a complete line and not part of one.
    const auto listed = harness::run_host(
        {(harness::bin_dir() / "onefile-pack").string(), "list", "--summary", exe.string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("\nexecution level: " + level + "\n"), std::string::npos)
        << listed.out;
    // An elevated application is sealed against the user's other programs, asked or not.
    EXPECT_NE(listed.out.find(level == "asInvoker" ? "\nsealed: no\n" : "\nsealed: yes\n"),
              std::string::npos)
        << listed.out;
}

INSTANTIATE_TEST_SUITE_P(Levels, ExecutionLevel,
                         testing::Values("asInvoker", "highestAvailable", "requireAdministrator"));

// The value resembles the valid ones but is not among them. The build must end with status 2 and
// write nothing.
TEST(ImageOptions, UnknownExecutionLevelIsRefused) {
    harness::TempDir dir("image-level");
    harness::write_file(dir.path() / "app.payload", container());
    const auto result = harness::run_host({(harness::bin_dir() / "onefile-build").string(),
                                           "--payload", (dir.path() / "app.payload").string(),
                                           "--output", (dir.path() / "app.exe").string(),
                                           "--execution-level", "asAdministrator"});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_FALSE(fs::exists(dir.path() / "app.exe"));
}

// Without the options an image is what it was: the default manifest is the template's, and
// the options change only what they are stored in.
TEST(ImageOptions, EachOptionChangesOnlyItsOwnFieldAndTheChecksum) {
    const auto plain = read_file(harness::build_bootstrap(container()));
    const auto with = [](std::vector<std::string> arguments) {
        harness::BuildOptions options;
        options.extra_arguments = std::move(arguments);
        return read_file(harness::build_bootstrap(container(), options));
    };
    // The optional header starts 24 bytes after the PE signature, with the checksum at 64 and the
    // subsystem at 68 inside it.
    const std::size_t optional = le(plain, 0x3c, 4) + 24;
    const std::size_t checksum = optional + 64;
    const std::size_t subsystem = optional + 68;
    // The byte offsets at which two images of the same size differ.
    const auto differences = [](const std::string& a, const std::string& b) {
        // Offsets are collected over the common length. Images of unequal size fail the size
        // check, since one inserted byte would shift everything behind it.
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
            if (a[i] != b[i])
                at.push_back(i);
        EXPECT_EQ(a.size(), b.size());
        return at;
    };
    // Naming the default level must give identical bytes. This also needs two builds of the same
    // input to be equal, with no time stamp or other varying value in the image.
    EXPECT_TRUE(with({"--execution-level", "asInvoker"}) == plain);
    // --console shows no splash unless one is named: it is --no-splash and the subsystem, or
    // the subsystem alone with the splash named.
    const std::string splash = (resources_dir / "splash.png").string();
    const std::pair<std::string, std::string> console_cases[] = {
        {with({"--no-splash"}), with({"--console"})},
        {plain, with({"--console", "--splash", splash})},
    };
    for (const auto& [gui, console] : console_cases) {
        // Two places may differ: the low byte of the subsystem, which goes from 2 to 3, and the
        // four bytes of the checksum, which follows any change in the file.
        for (std::size_t at : differences(gui, console))
            EXPECT_TRUE(at == subsystem || (at >= checksum && at < checksum + 4)) << at;
        EXPECT_EQ(le(console, subsystem, 2), 3u);
    }
    EXPECT_TRUE(with({"--splash", splash}) == plain);
    EXPECT_EQ(le(plain, subsystem, 2), 2u);
    // The options are a four-byte field inside the descriptor, at a fixed distance from the start
    // of its section.
    const std::size_t options =
        descriptor_offset(plain) + onefile::format::descriptor_options_offset;
    EXPECT_EQ(le(plain, options, 4), 0u);
    for (const auto& [option, bit] :
         {std::pair{"--error-dialog", onefile::format::option_error_dialog},
          std::pair{"--kill-child-on-exit", onefile::format::option_kill_child_on_exit}}) {
        const auto image = with({option});
        // Dividing by 4 compares aligned four-byte words, so a changed byte may lie anywhere in
        // the options field, provided the field starts at a multiple of four.
        for (std::size_t at : differences(plain, image))
            EXPECT_TRUE(at / 4 == options / 4 || (at >= checksum && at < checksum + 4))
                << option << " changed byte " << at;
        // The field must equal the one bit, so an option that also set another bit would fail
        // here.
        EXPECT_EQ(le(image, options, 4), bit) << option;
    }
}

TEST(ImageOptions, ListSummaryNamesTheOptionsBeforeUnchangedEntryLines) {
    harness::BuildOptions options;
    options.extra_arguments = {"--console", "--error-dialog", "--kill-child-on-exit",
                               "--execution-level", "requireAdministrator"};
    const auto exe = harness::build_bootstrap(container(), options);
    const auto pack = (harness::bin_dir() / "onefile-pack").string();
    const auto entries = harness::run_host({pack, "list", exe.string()});
    ASSERT_EQ(entries.status, 0) << entries.err;
    // Summary lines have a colon after their name and entry lines have none, which shows that list
    // without --summary prints no summary.
    EXPECT_EQ(entries.out.find(':'), std::string::npos) << "entry lines only: " << entries.out;
    const auto summary = harness::run_host({pack, "list", "--summary", exe.string()});
    ASSERT_EQ(summary.status, 0) << summary.err;
    // The summary stands before the same entry lines that plain list prints. Two lines follow from
    // other options: --console leaves the image without a splash, and requireAdministrator makes
    // it sealed though --sealed was not given.
    EXPECT_EQ(summary.out, "file: executable\n"
                           "built by: onefile-build " ONEFILE_PROJECT_VERSION "\n"
                           "subsystem: console\n"
                           "execution level: requireAdministrator\n"
                           "error dialog: yes\n"
                           "kill child on exit: yes\n"
                           "target spec: {CACHE_DIR}\\Farrowdin\\client-1.10.140\n"
                           "assembly name: app\n"
                           "splash: none\n"
                           "sealed: yes\n"
                           "entry index: CRC-32 and SHA-256\n"
                           "options: --target-spec \"{CACHE_DIR}\\Farrowdin\\client-1.10.140\" "
                           "--console --error-dialog --kill-child-on-exit "
                           "--execution-level requireAdministrator --assembly-name app "
                           "--no-splash --sealed\n" +
                               entries.out);

    const auto plain = harness::build_bootstrap(container());
    const auto plain_summary = harness::run_host({pack, "list", "--summary", plain.string()});
    // The options line contains the assembly name even though it is the default here. The default
    // comes from the output's name, so a rebuild under another name needs it spelled out.
    EXPECT_EQ(plain_summary.out,
              "file: executable\n"
              "built by: onefile-build " ONEFILE_PROJECT_VERSION "\n"
              "subsystem: gui\n"
              "execution level: asInvoker\n"
              "error dialog: no\n"
              "kill child on exit: no\n"
              "target spec: {CACHE_DIR}\\Farrowdin\\client-1.10.140\n"
              "assembly name: app\n"
              "splash: 780 x 300 PNG\n"
              "sealed: no\n"
              "entry index: CRC-32 and SHA-256\n"
              "options: --target-spec \"{CACHE_DIR}\\Farrowdin\\client-1.10.140\" "
              "--assembly-name app\n" +
                  harness::run_host({pack, "list", plain.string()}).out);
}

// The arguments of an options line: words, or text in double quotation marks.
std::vector<std::string> split_options(const std::string& line) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at < line.size();) {
        if (line[at] == ' ') {
            ++at;
        } else if (line[at] == '"') {
            // The next quotation mark ends the value and no escape is known, so a value cannot
            // contain one itself. Spaces inside it are kept: \"Acme Viewer\" is one word.
            const std::size_t end = line.find('"', at + 1);
            words.push_back(line.substr(at + 1, end - at - 1));
            at = end + 1;
        } else {
            // The last word has no space behind it; the search then gives npos, which min turns
            // into the end of the line.
            const std::size_t end = std::min(line.find(' ', at), line.size());
            words.push_back(line.substr(at, end - at));
            at = end;
        }
    }
    return words;
}

// Everything an executable was built with is read back, and its options line builds the same
// bytes again around the same payload.
TEST(ImageOptions, ListSummaryGivesWhatRebuildsTheExecutable) {
    harness::TempDir dir("image-summary");
    harness::write_file(dir.path() / "app.payload", container());
    const std::string build = (harness::bin_dir() / "onefile-build").string();
    const std::string pack = (harness::bin_dir() / "onefile-pack").string();
    const std::vector<std::string> given = {"--target-spec",
                                            "auto",
                                            "--keep-releases",
                                            "2",
                                            "--product-name",
                                            "Acme Viewer",
                                            "--product-version",
                                            "1.2.3.4",
                                            "--file-version",
                                            "5.6.7.8",
                                            "--company-name",
                                            "Acme & Sons",
                                            "--file-description",
                                            "The viewer",
                                            "--legal-copyright",
                                            "(c) Acme",
                                            "--original-filename",
                                            "viewer.exe",
                                            "--splash-progress",
                                            "--splash-progress-area",
                                            "0,290,780,10",
                                            "--splash-progress-color",
                                            "102030",
                                            "--splash-text-area",
                                            "10,10,300,20",
                                            "--error-dialog",
                                            "--execution-level",
                                            "highestAvailable"};
    std::vector<std::string> argv = {build, "--payload", (dir.path() / "app.payload").string(),
                                     "--output", (dir.path() / "first.exe").string()};
    argv.insert(argv.end(), given.begin(), given.end());
    const auto first = harness::run_host(argv);
    ASSERT_EQ(first.status, 0) << first.err;
    // The first line of the build's output holds the spec after 12 characters. It has to be read
    // from there, because auto lets the build choose it.
    const std::string spec = first.out.substr(12, first.out.find('\n') - 12);
    const auto summary =
        harness::run_host({pack, "list", "--summary", (dir.path() / "first.exe").string()});
    ASSERT_EQ(summary.status, 0) << summary.err;
    const std::string options = "--target-spec \"" + spec +
                                "\" --error-dialog --execution-level highestAvailable "
                                "--keep-releases 2 --assembly-name Acme_Viewer";
    // The text is cut after the options line, which leaves out the entry lines. The search for the
    // line break starts one character into the match, behind the break that begins the options
    // line.
    EXPECT_EQ(
        summary.out.substr(0, summary.out.find('\n', summary.out.find("\noptions: ") + 1) + 1),
        "file: executable\n"
        "built by: onefile-build " ONEFILE_PROJECT_VERSION "\n"
        "subsystem: gui\n"
        "execution level: highestAvailable\n"
        "error dialog: yes\n"
        "kill child on exit: no\n"
        "keep releases: 2\n"
        "target spec: " +
            spec +
            "\n"
            "assembly name: Acme_Viewer\n"
            "product name: Acme Viewer\n"
            "product version: 1.2.3.4\n"
            "file version: 5.6.7.8\n"
            "company name: Acme & Sons\n"
            "file description: The viewer\n"
            "legal copyright: (c) Acme\n"
            "original filename: viewer.exe\n"
            "splash: 780 x 300 PNG\n"
            "splash progress: area 0,290,780,10, colour 102030\n"
            "splash text: area 10,10,300,20, colour D2E6F0\n"
            "sealed: yes\n"
            "entry index: CRC-32 and SHA-256\n"
            "options: --target-spec \"" +
            spec +
            "\" --error-dialog --execution-level highestAvailable --keep-releases 2 "
            "--assembly-name Acme_Viewer --product-name \"Acme Viewer\" --product-version "
            "1.2.3.4 --file-version 5.6.7.8 --company-name \"Acme & Sons\" "
            "--file-description \"The viewer\" --legal-copyright \"(c) Acme\" "
            "--original-filename viewer.exe --splash-progress --splash-progress-area "
            "0,290,780,10 --splash-progress-color 102030 --splash-text-area 10,10,300,20 "
            "--splash-text-color D2E6F0 --sealed\n");
    // Ten is the length of the searched text with its line break, so the line starts at the first
    // option.
    const std::string line = summary.out.substr(summary.out.find("\noptions: ") + 10);
    std::vector<std::string> again = {build, "--payload", (dir.path() / "app.payload").string(),
                                      "--output", (dir.path() / "second.exe").string()};
    // The words go to the build as separate arguments and no shell is involved, so split_options
    // has to do the unquoting.
    const auto words = split_options(line.substr(0, line.find('\n')));
    again.insert(again.end(), words.begin(), words.end());
    const auto second = harness::run_host(again);
    ASSERT_EQ(second.status, 0) << second.err;
    // The two files have different names, so a value that defaults to the output's name must have
    // come from the options line for the bytes to agree.
    EXPECT_TRUE(read_file(dir.path() / "first.exe") == read_file(dir.path() / "second.exe"));
}

// The descriptor's keep-releases count, which another option sets, is named when it is not
// zero: written here into a copy of an image at the descriptor's field.
TEST(ImageOptions, ListSummaryNamesKeptReleases) {
    const auto built = harness::build_bootstrap(container());
    auto bytes = read_file(built);
    const std::size_t field =
        descriptor_offset(bytes) + onefile::format::descriptor_keep_releases_offset;
    // The field has to be zero in a plain build; this also confirms that the offset points at the
    // count before it is overwritten.
    ASSERT_EQ(le(bytes, field, 4), 0u);
    // The field is little-endian and was zero, so setting its lowest byte makes the count 3. The
    // checksum in the header is left as it was, and the listing has to accept that.
    bytes[field] = 3;
    harness::TempDir dir("image-keep");
    harness::write_file(dir.path() / "kept.exe", bytes);
    const auto summary = harness::run_host({(harness::bin_dir() / "onefile-pack").string(), "list",
                                            "--summary", (dir.path() / "kept.exe").string()});
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_NE(summary.out.find("\nkeep releases: 3\n"), std::string::npos) << summary.out;
    // The spaces on both sides make this a complete option and value inside the options line, so
    // 30 would not match.
    EXPECT_NE(summary.out.find(" --keep-releases 3 "), std::string::npos) << summary.out;
}

TEST(ImageOptions, ListSummaryOfAPayloadFileSaysSo) {
    harness::TempDir dir("image-payload");
    harness::write_file(dir.path() / "app.payload", container());
    const auto pack = (harness::bin_dir() / "onefile-pack").string();
    const auto summary =
        harness::run_host({pack, "list", "--summary", (dir.path() / "app.payload").string()});
    ASSERT_EQ(summary.status, 0) << summary.err;
    // A payload has no header or descriptor to describe, so one line naming its kind comes before
    // the usual entry lines.
    EXPECT_EQ(summary.out,
              "file: payload\n" +
                  harness::run_host({pack, "list", (dir.path() / "app.payload").string()}).out);
}

// Wine reads the manifest when it maps the image: an executable with the options' resources
// still starts and runs its application.
class ImageRun : public harness::EndToEndTest {};

TEST_F(ImageRun, ExecutableWithOwnResourcesRunsItsApplication) {
    // The fixture's own options are the starting point, and the test changes the splash and the
    // extra arguments on top of them.
    auto options = build_options();
    options.splash = resources_dir / "icon-256.png";
    options.extra_arguments = {"--assembly-name", "Acme & Sons.Viewer",
                               "--icon",          (resources_dir / "icon-16.png").string(),
                               "--icon",          (resources_dir / "icon-48.png").string()};
    // This payload contains the real probe, since the application must start and write its report.
    const auto exe =
        harness::build_bootstrap(container("probe.exe", harness::probe_bytes()), options);
    harness::Command command;
    command.program = exe;
    // 0x1234 needs more than eight bits, so the check shows that the application's full code comes
    // back through the bootstrap.
    command.environment = {{"PROBE_EXIT_CODE", "0x1234"}, {"PROBE_DISMISS_SPLASH", "1"}};
    const auto result = run_with_probe(command);
    EXPECT_EQ(result.exit_code, 0x1234u) << result.err;
    const auto report = harness::read_probe_report(report_path());
    // The field is compared with true and not merely tested, so a report without a value fails as
    // well.
    EXPECT_EQ(report.splash_feedback_deleted, true);
}

} // namespace

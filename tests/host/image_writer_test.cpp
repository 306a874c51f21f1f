// The image writer: executables written from the runtime's template without a toolchain.
// Their layout and header fields against the template's, the PE checksum against the one
// the linker gave the template, the descriptor the runtime checks (damaged ones run under
// Wine), the version resource read back with wrestool and with Windows' version library,
// and --target-spec auto's folders.
#include "e2e_support.h"
#include "harness.h"

#include "tools/image/image.h"
#include "tools/image/image_writer.h"
#include <onefile/descriptor.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using harness::Entry;

// Reads a little-endian number by starting at its last byte and shifting down to the first: bytes
// 34 12 give 0x12, then 0x12 << 8 | 0x34 = 0x1234. The cast to unsigned char keeps bytes from 0x80
// up from being sign-extended over the rest, and at() throws when a header field points past the
// end of the file, so a truncated image fails the test.
std::uint64_t le(const std::string& data, std::size_t offset, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(data.at(offset + i));
    return value;
}

// The inverse of le(). It overwrites bytes in place and never grows the string, so an offset
// outside the image throws from at(). The shift binds tighter than the mask, so each step stores
// byte i of the value.
void put_le(std::string& data, std::size_t offset, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        data.at(offset + i) = static_cast<char>(value >> (8 * i) & 0xff);
}

// One entry of the section table. The defaulted comparison covers the name, both sizes, both
// positions and the flags, so two equal sections also sit at the same place in the file and in
// memory.
struct Section {
    std::string name;
    std::uint32_t virtual_size, address, raw_size, raw_offset, characteristics;
    bool operator==(const Section&) const = default;
};

// The fields of a PE image that the writer changes or must keep.
struct Pe {
    std::size_t optional = 0;
    std::uint32_t file_alignment = 0, section_alignment = 0;
    std::uint32_t size_of_image = 0, size_of_headers = 0, initialised_data = 0, checksum = 0;
    // Pairs of address and size, indexed by the PE directory number: 2 is the resources, 5 the
    // base relocations, 10 the load configuration.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> directories;
    std::vector<Section> sections;

    // Returns a reference into sections, valid as long as this Pe lives. A missing section throws,
    // which ends the test with the name in the message instead of comparing against an empty
    // section.
    const Section& section(const std::string& name) const {
        for (const Section& s : sections)
            if (s.name == name)
                return s;
        throw std::runtime_error("no section " + name);
    }
    // Takes the smaller of the two sizes: raw_size is rounded up to the file alignment, so
    // virtual_size cuts off the padding, while a section that is larger in memory than on disk has
    // no more than raw_size bytes to read.
    std::string bytes(const std::string& file, const Section& s) const {
        return file.substr(s.raw_offset, std::min(s.virtual_size, s.raw_size));
    }
};

// Parses with the offsets of the 64-bit optional header (PE32+), where the directory count is at
// 108 and the directories start at 112. The format is not checked, so the caller must pass a
// 64-bit image.
Pe read_pe(const std::string& file) {
    Pe pe;
    // The field at 0x3c holds the offset of the PE signature. The COFF header follows that 4-byte
    // signature, and the optional header follows the 20 bytes of the COFF header.
    const std::size_t coff = le(file, 0x3c, 4) + 4;
    pe.optional = coff + 20;
    pe.section_alignment = static_cast<std::uint32_t>(le(file, pe.optional + 32, 4));
    pe.file_alignment = static_cast<std::uint32_t>(le(file, pe.optional + 36, 4));
    pe.initialised_data = static_cast<std::uint32_t>(le(file, pe.optional + 8, 4));
    pe.size_of_image = static_cast<std::uint32_t>(le(file, pe.optional + 56, 4));
    pe.size_of_headers = static_cast<std::uint32_t>(le(file, pe.optional + 60, 4));
    pe.checksum = static_cast<std::uint32_t>(le(file, pe.optional + 64, 4));
    for (std::size_t d = 0; d < le(file, pe.optional + 108, 4); ++d)
        pe.directories.emplace_back(le(file, pe.optional + 112 + 8 * d, 4),
                                    le(file, pe.optional + 116 + 8 * d, 4));
    // The section table starts right after the optional header, whose size comes from the COFF
    // header because it varies with the number of directories.
    const std::size_t table = pe.optional + le(file, coff + 16, 2);
    for (std::size_t i = 0; i < le(file, coff + 2, 2); ++i) {
        const std::size_t at = table + 40 * i;
        const std::string name = file.substr(at, 8);
        // Names shorter than eight bytes are padded with zeros and cut at the first one. A name of
        // exactly eight, such as .payload, has no zero: find() returns npos and substr keeps all
        // eight characters.
        pe.sections.push_back({name.substr(0, name.find('\0')),
                               static_cast<std::uint32_t>(le(file, at + 8, 4)),
                               static_cast<std::uint32_t>(le(file, at + 12, 4)),
                               static_cast<std::uint32_t>(le(file, at + 16, 4)),
                               static_cast<std::uint32_t>(le(file, at + 20, 4)),
                               static_cast<std::uint32_t>(le(file, at + 36, 4))});
    }
    return pe;
}

std::uint32_t checksum_of(const std::string& file) {
    return tools::image_checksum({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()});
}

fs::path template_path() {
    return harness::target_build_dir() / "runtime" / "onefile-bootstrap.exe";
}

// Builds a container with the probe program and, if extra is not empty, a release.txt holding that
// text. Different texts therefore give containers with different bytes around the same program.
std::string probe_container(const std::string& extra = "") {
    std::vector<Entry> entries = {{"probe.exe", harness::probe_bytes()}};
    if (!extra.empty())
        entries.push_back({"release.txt", extra});
    return harness::make_container(entries);
}

// --- Layout and header fields ----------------------------------------------------------------

TEST(ImageWriter, ChecksumIsTheOneTheLinkerComputesForTheTemplate) {
    const std::string linked = harness::read_file(template_path());
    const Pe pe = read_pe(linked);
    // A zero field means that no checksum was set, and then there would be nothing to compare the
    // computed one with.
    ASSERT_NE(pe.checksum, 0u) << "the linker left the template without a checksum";
    // The file still contains its checksum field here, so this holds only because the PE checksum
    // leaves that field out of the sum.
    EXPECT_EQ(checksum_of(linked), pe.checksum);
    // An odd length and a changed byte both count.
    std::string changed = linked;
    // The byte lies beyond the headers, so the flipped bit cannot fall into the checksum field,
    // where it would have no effect.
    changed[pe.size_of_headers + 1] ^= 0x40;
    EXPECT_NE(checksum_of(changed), pe.checksum);
    EXPECT_NE(checksum_of(linked + "x"), pe.checksum);
}

// Compares a built image with its template piece by piece: section order, unchanged contents,
// placement of the new sections, totals in the headers, directories, checksum and finally the
// descriptor. The size assertion hidden in the name comparison comes first, because the later
// loops index both section lists with the same i.
TEST(ImageWriter, KeepsTheTemplateAndAddsItsSectionsAfterIt) {
    const std::string container = probe_container();
    const std::string linked = harness::read_file(template_path());
    const std::string file = harness::read_file(harness::build_bootstrap(container));
    const Pe before = read_pe(linked);
    const Pe after = read_pe(file);

    std::vector<std::string> names;
    for (const Section& s : after.sections)
        names.push_back(s.name);
    std::vector<std::string> expected;
    // Leaves out the template's last two sections, which are expected to be .rsrc and .reloc and
    // are written anew. Writing the bound as i + 2 < size avoids the unsigned wrap that size - 2
    // would give for a template with fewer than two sections.
    for (std::size_t i = 0; i + 2 < before.sections.size(); ++i)
        expected.push_back(before.sections[i].name);
    expected.insert(expected.end(), {".rsrc", ".reloc", ".index", ".payload"});
    ASSERT_EQ(names, expected);

    // Everything up to the resources is the template's, but for the headers, the
    // descriptor's contents and the load configuration's dependent load flags.
    const Section& descriptor = after.section(onefile::format::descriptor_section_name);
    for (std::size_t i = 0; i + 2 < before.sections.size(); ++i) {
        // The table entry must be equal even for the two sections whose contents may differ, so
        // nothing in front of the resources has moved or changed size.
        EXPECT_EQ(after.sections[i], before.sections[i]) << before.sections[i].name;
        if (before.sections[i].name != onefile::format::descriptor_section_name &&
            before.sections[i].name != onefile::format::load_configuration_section_name)
            EXPECT_TRUE(after.bytes(file, after.sections[i]) ==
                        before.bytes(linked, before.sections[i]))
                << before.sections[i].name;
    }
    // The expected length is the size in relocation directory 5, not the section's padded size.
    // The result also pins the new section's virtual size, since bytes() cuts by it. EXPECT_TRUE
    // around == keeps a failure from printing whole binary sections.
    EXPECT_TRUE(after.bytes(file, after.section(".reloc")) ==
                linked.substr(before.section(".reloc").raw_offset, before.directories[5].second));

    // Sections follow each other without gaps, aligned, each read-only but for the
    // template's own writable data.
    std::uint64_t initialised = before.initialised_data - before.section(".rsrc").raw_size -
                                before.section(".reloc").raw_size;
    // Starts at the rewritten .rsrc, which has the same index in both images. Its predecessor in
    // the first round is the last section kept from the template.
    for (std::size_t i = before.sections.size() - 2; i < after.sections.size(); ++i) {
        const Section& s = after.sections[i];
        const Section& previous = after.sections[i - 1];
        SCOPED_TRACE(s.name);
        // The next address is the previous one plus its virtual size rounded up to the section
        // alignment. With alignment 0x1000, a section at 0x5000 of size 0x1234 takes two pages, so
        // the next one starts at 0x7000.
        EXPECT_EQ(s.address,
                  previous.address + (previous.virtual_size + after.section_alignment - 1) /
                                         after.section_alignment * after.section_alignment);
        EXPECT_EQ(s.raw_offset, previous.raw_offset + previous.raw_size);
        EXPECT_EQ(s.raw_size % after.file_alignment, 0u);
        // With at least as many bytes on disk as in memory, the whole section comes from the file
        // and has no zero-filled tail.
        EXPECT_GE(s.raw_size, s.virtual_size);
        // The mask picks the write bit 0x80000000, the read bit 0x40000000 and the
        // initialised-data bit 0x40. Read and data must be set and write clear; other flags are
        // not compared.
        EXPECT_EQ(s.characteristics & 0xC0000040u, 0x40000040u) << "read-only initialised data";
        // The sum began as the template's figure without its old .rsrc and .reloc; adding the raw
        // size of each section written here gives the total that the header must state.
        initialised += s.raw_size;
    }
    const Section& last = after.sections.back();
    EXPECT_EQ(after.size_of_image, last.address + (last.virtual_size + 0xFFF) / 0x1000 * 0x1000);
    // The file ends with its last section, so the payload is mapped as part of the image and
    // nothing is appended behind it.
    EXPECT_EQ(file.size(), std::uint64_t(last.raw_offset) + last.raw_size);
    EXPECT_EQ(after.initialised_data, initialised);
    EXPECT_EQ(after.directories[2],
              std::pair(after.section(".rsrc").address, after.section(".rsrc").virtual_size));
    EXPECT_EQ(after.directories[5],
              std::pair(after.section(".reloc").address, before.directories[5].second));
    // The load configuration directory names the template's record, whose dependent load
    // flags now ask for the system folder alone.
    const Section& configuration = after.section(onefile::format::load_configuration_section_name);
    // The template's own directory 10 is empty, so the entry checked next can only come from the
    // writer.
    EXPECT_EQ(before.directories[10], std::pair(0u, 0u));
    EXPECT_EQ(after.directories[10],
              std::pair(configuration.address, onefile::format::load_configuration_size));
    std::string flagged =
        before.bytes(linked, before.section(onefile::format::load_configuration_section_name));
    // The two bytes 00 08 are 0x0800 in little-endian order, LOAD_LIBRARY_SEARCH_SYSTEM32.
    // Patching them into a copy of the template's record and comparing the whole also shows that
    // no other byte of it changed.
    flagged[onefile::format::dependent_load_flags_offset] = 0x00;
    flagged[onefile::format::dependent_load_flags_offset + 1] = 0x08;
    EXPECT_TRUE(after.bytes(file, configuration) == flagged);
    // Apart from resources, relocations and load configuration, each directory must still point
    // where it did, which is possible because the sections before .rsrc stay in place.
    for (std::size_t d = 0; d < after.directories.size(); ++d)
        if (d != 2 && d != 5 && d != 10)
            EXPECT_EQ(after.directories[d], before.directories[d]) << "directory " << d;
    // The checksum covers the other header fields and the descriptor, so this holds only if it was
    // computed after those had their final values.
    EXPECT_EQ(after.checksum, checksum_of(file));

    // The descriptor names the payload and the index where they are.
    const std::string fields = after.bytes(file, descriptor);
    const Section& payload = after.section(".payload");
    const Section& index = after.section(".index");
    // The descriptor stores addresses relative to the loaded image, not file offsets, so they are
    // compared with the sections' address fields.
    EXPECT_EQ(le(fields, onefile::format::descriptor_payload_rva_offset, 8), payload.address);
    EXPECT_EQ(le(fields, onefile::format::descriptor_payload_length_offset, 8), container.size());
    EXPECT_TRUE(after.bytes(file, payload) == container);
    EXPECT_EQ(le(fields, onefile::format::descriptor_index_rva_offset, 8), index.address);
    EXPECT_EQ(le(fields, onefile::format::descriptor_index_length_offset, 8), index.virtual_size);
    EXPECT_EQ(index.address % 8, 0u);
    EXPECT_EQ(payload.address % 8, 0u);
}

// Without an index both of its descriptor fields are zero, the same pair that the "no index" row
// of descriptor_damages writes into a finished image and expects to run.
TEST(ImageWriter, WithoutAnIndexThePayloadFollowsTheRelocations) {
    harness::BuildOptions options;
    options.extra_arguments = {"--no-index"};
    const std::string file =
        harness::read_file(harness::build_bootstrap(probe_container(), options));
    const Pe pe = read_pe(file);
    // Guards the size() - 2 in the next line against wrapping around.
    ASSERT_GE(pe.sections.size(), 2u);
    EXPECT_EQ(pe.sections[pe.sections.size() - 2].name, ".reloc");
    EXPECT_EQ(pe.sections.back().name, ".payload");
    const std::string fields = pe.bytes(file, pe.section(onefile::format::descriptor_section_name));
    EXPECT_EQ(le(fields, onefile::format::descriptor_index_rva_offset, 8), 0u);
    EXPECT_EQ(le(fields, onefile::format::descriptor_index_length_offset, 8), 0u);
}

// --- A build without a toolchain -------------------------------------------------------------

class NoToolchain : public harness::EndToEndTest {};

// PATH names an existing but empty folder and the tool is started by its full path, so a linker or
// other helper that it looked up by name would not be found and the build would fail.
TEST_F(NoToolchain, BuildsWithAnEmptyPathAndTheImageRuns) {
    const fs::path empty = dir() / "empty-path";
    fs::create_directories(empty);
    const fs::path payload = dir() / "app.payload";
    harness::write_file(payload, probe_container("alone"));
    const fs::path exe = dir() / "app.exe";
    const auto built = harness::run_host(
        {"env", "PATH=" + empty.string(), (harness::bin_dir() / "onefile-build").string(),
         "--payload", payload.string(), "--output", exe.string(), "--target-spec", target_spec(),
         "--runtime", (harness::target_build_dir() / "runtime").string(), "--no-splash"});
    ASSERT_EQ(built.status, 0) << built.err;
    harness::Command command;
    command.program = exe;
    // The code does not fit into eight bits: cut short, 0x2345 would arrive as 0x45. A match shows
    // that the probe's full exit code passed through the image.
    command.environment = {{"PROBE_EXIT_CODE", "0x2345"}};
    const auto result = run_with_probe(command);
    EXPECT_EQ(result.exit_code, 0x2345u) << result.out << result.err;
    EXPECT_TRUE(harness::tree_matches(
        target_dir(), {{"probe.exe", harness::probe_bytes()}, {"release.txt", "alone"}}));
}

// --- The descriptor as the runtime checks it -------------------------------------------------

struct DescriptorDamage {
    const char* label;
    // Changes the image; gets the image's sections.
    std::function<void(std::string& image, const Pe& pe, std::size_t descriptor)> change;
    // True by default, so a row that gives just a label and a change expects a refusal. The rows
    // that must still run pass false and prove that editing the image does not by itself stop it.
    bool refused = true;
};

// Writes an address and length pair into the descriptor, for the index or for the payload. Both
// pairs have the length eight bytes after the address. Nothing is checked, so that rows can store
// ranges that do not fit the image.
void set_range(std::string& image, std::size_t descriptor, bool index, std::uint64_t rva,
               std::uint64_t length) {
    const std::size_t at = descriptor + (index ? onefile::format::descriptor_index_rva_offset
                                               : onefile::format::descriptor_payload_rva_offset);
    put_le(image, at, rva, 8);
    put_le(image, at + 8, length, 8);
}

// Each row makes one change to a fresh copy of a working image, so a refusal can be traced to that
// change. Most range rows take their numbers from the parsed sections and stay right when the
// layout shifts.
const DescriptorDamage descriptor_damages[] = {
    {"unchanged", [](std::string&, const Pe&, std::size_t) {}, false},
    {"no index",
     [](std::string& image, const Pe&, std::size_t d) { set_range(image, d, true, 0, 0); }, false},
    {"magic", [](std::string& image, const Pe&, std::size_t d) { image[d + 1] ^= 0x20; }},
    {"version",
     [](std::string& image, const Pe&, std::size_t d) {
         put_le(image, d + onefile::format::descriptor_version_offset,
                onefile::format::descriptor_version + 1, 4);
     }},
    {"spec capacity",
     [](std::string& image, const Pe&, std::size_t d) {
         put_le(image, d + onefile::format::descriptor_capacity_offset, 4097, 4);
     }},
    {"spec without terminator",
     [](std::string& image, const Pe&, std::size_t d) {
         // Fills each 16-bit unit of the spec with 'x', which leaves no zero anywhere within its
         // capacity.
         for (std::size_t i = 0; i < onefile::format::descriptor_spec_capacity; ++i)
             put_le(image, d + onefile::format::descriptor_spec_offset + 2 * i, 'x', 2);
     }},
    {"payload in writable data",
     [](std::string& image, const Pe& pe, std::size_t d) {
         // The range lies fully inside one section and inside the image; what is wrong with it is
         // that .data can be written to.
         set_range(image, d, false, pe.section(".data").address, 16);
     }},
    {"payload one byte past its section",
     [](std::string& image, const Pe& pe, std::size_t d) {
         // Starts correctly and is too long by a single byte. That byte may still fall into the
         // section's padding, so the limit has to be the virtual size and not the rounded one.
         const Section& s = pe.section(".payload");
         set_range(image, d, false, s.address, s.virtual_size + 1);
     }},
    {"payload across two sections",
     [](std::string& image, const Pe& pe, std::size_t d) {
         // .index comes directly before .payload, so the distance between them plus 16 ends 16
         // bytes into .payload. Start and end both lie in read-only sections, yet no single
         // section holds the range.
         const Section& index = pe.section(".index");
         set_range(image, d, false, index.address,
                   pe.section(".payload").address - index.address + 16);
     }},
    {"payload past the image",
     [](std::string& image, const Pe& pe, std::size_t d) {
         // Eight bytes of the range are inside the image and eight are beyond its end.
         set_range(image, d, false, pe.size_of_image - 8, 16);
     }},
    {"payload length that wraps around",
     [](std::string& image, const Pe& pe, std::size_t d) {
         // Adding this length to the address wraps to the address minus one, for example 0x9000 to
         // 0x8FFF, so a check that only compares the computed end with a limit would accept it.
         set_range(image, d, false, pe.section(".payload").address, UINT64_MAX);
     }},
    {"payload in the headers",
     [](std::string& image, const Pe&, std::size_t d) { set_range(image, d, false, 0, 64); }},
    {"index in writable data",
     [](std::string& image, const Pe& pe, std::size_t d) {
         // The payload range stays intact in this row, so the refusal shows that a bad index alone
         // is enough to stop the run.
         set_range(image, d, true, pe.section(".data").address, 16);
     }},
};

class DescriptorCheck : public harness::EndToEndTest {};

// Builds one image and runs a changed copy of it for each row. A refused image must print the
// message, exit with 2 and leave no target folder; an accepted one must run the probe and unpack
// its files.
TEST_F(DescriptorCheck, AnyFailedCheckMeansNoPayloadAndNothingWritten) {
    const std::string image =
        harness::read_file(harness::build_bootstrap(probe_container("checked"), [&] {
            // The options are a copy adjusted in a lambda that is called on the spot, because they
            // are needed as an argument of the same expression.
            auto options = build_options();
            options.no_splash = true;
            return options;
        }()));
    const Pe pe = read_pe(image);
    // The rows edit the file on disk, so they need the descriptor's raw offset and not its address
    // in memory.
    const std::size_t descriptor = pe.section(onefile::format::descriptor_section_name).raw_offset;
    for (const DescriptorDamage& damage : descriptor_damages) {
        SCOPED_TRACE(damage.label);
        std::string changed = image;
        damage.change(changed, pe, descriptor);
        const fs::path exe = dir() / "damaged.exe";
        harness::write_file(exe, changed);
        // A folder left by an earlier row would make the check that nothing was written fail, and
        // would let an accepted row pass on old files.
        fs::remove_all(target_dir());
        harness::Command command;
        command.program = exe;
        command.environment = {{"PROBE_EXIT_CODE", "7"}};
        const auto result = run_with_probe(command);
        if (damage.refused) {
            EXPECT_EQ(result.exit_code, 2u);
            EXPECT_EQ(result.out, "Error, couldn't find attached data header.\r\n");
            EXPECT_FALSE(fs::exists(target_dir()));
        } else {
            // The probe's code 7 differs from the 2 of a refusal, so it proves that the payload
            // ran.
            EXPECT_EQ(result.exit_code, 7u) << result.out << result.err;
            EXPECT_TRUE(harness::tree_matches(
                target_dir(), {{"probe.exe", harness::probe_bytes()}, {"release.txt", "checked"}}));
        }
    }
}

// --- Version resource ------------------------------------------------------------------------

struct VersionNode {
    std::u16string key;
    // The raw bytes of the value, a terminator included if it is text; text_value() decodes them.
    std::string value;
    // As stored in the resource: counted in 16-bit units when type is 1 (text), in bytes when it
    // is 0 (binary).
    std::uint16_t value_length = 0;
    std::uint16_t type = 0;
    std::vector<VersionNode> children;
};

// Rounds up to a multiple of four and leaves multiples alone: 5 gives (5 + 3) & ~3 = 8, and 8
// stays 8.
std::size_t align4(std::size_t value) {
    return (value + 3) & ~std::size_t(3);
}

// One node of a VS_VERSIONINFO tree at offset, read as Windows reads it.
VersionNode read_node(const std::string& data, std::size_t offset) {
    VersionNode node;
    // The node's length covers its header, key, value and children, and so marks where the
    // children end. Padding is worked out from the start of data, so data must begin at the root
    // node.
    const std::size_t length = le(data, offset, 2);
    EXPECT_LE(offset + length, data.size());
    node.value_length = static_cast<std::uint16_t>(le(data, offset + 2, 2));
    node.type = static_cast<std::uint16_t>(le(data, offset + 4, 2));
    std::size_t at = offset + 6;
    // Stops with at on the key's zero unit, which is why the next step adds 2 before aligning to
    // the value.
    for (char16_t unit; (unit = static_cast<char16_t>(le(data, at, 2))) != 0; at += 2)
        node.key += unit;
    at = align4(at + 2);
    // A text node counts its value in 16-bit units: "Acme" with its terminator has length 5 and
    // takes 10 bytes. Reading it as bytes would cut the text in half and look for children in the
    // middle of it.
    const std::size_t value_bytes = node.type == 1 ? 2u * node.value_length : node.value_length;
    node.value = data.substr(at, value_bytes);
    at = align4(at + value_bytes);
    // A child's length leaves out the padding after it, so the step to the next sibling is rounded
    // up to four.
    while (at < offset + length) {
        node.children.push_back(read_node(data, at));
        at = align4(at + le(data, at, 2));
    }
    return node;
}

// Encodes each UTF-16 unit by itself, so it suits text without surrogate pairs. The unit 0xF6 (ö)
// becomes C3 B6: 0xC0 | 3 and 0x80 | 0x36.
std::string utf8(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) {
        if (unit < 0x80) {
            out += static_cast<char>(unit);
        } else if (unit < 0x800) {
            out += static_cast<char>(0xC0 | unit >> 6);
            out += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | unit >> 12);
            out += static_cast<char>(0x80 | (unit >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return out;
}

// Decodes the value of a text node and checks that its stored length includes the terminating
// zero, which is then dropped so that the result compares equal to plain text.
std::u16string text_value(const VersionNode& node) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < node.value.size(); i += 2)
        text += static_cast<char16_t>(le(node.value, i, 2));
    EXPECT_EQ(text.back(), u'\0') << utf8(node.key);
    text.pop_back();
    return text;
}

struct VersionCase {
    const char* label;
    std::vector<std::string> arguments;
    std::uint64_t file_version, product_version;
    // Exactly the strings that must be present. A string whose option was not given must be
    // missing, not empty.
    std::map<std::string, std::string> strings;
};

// A version option shows up twice, as a packed number and as a string. Without it the number is 0
// and there is no string, as the "one string" row expects for both versions. In 65535.0.10.200 the
// parts are FFFF, 0000, 000A and 00C8.
const VersionCase version_cases[] = {
    {"every field",
     {"--file-version", "1.2.3.4", "--product-version", "65535.0.10.200", "--product-name",
      "Acme Viewer", "--company-name", "Acme & S\xC3\xB6hne", "--file-description", "Views things",
      "--legal-copyright", "\xC2\xA9 2026 Acme", "--original-filename", "viewer.exe"},
     0x0001000200030004,
     0xFFFF0000000A00C8,
     {{"CompanyName", "Acme & S\xC3\xB6hne"},
      {"FileDescription", "Views things"},
      {"FileVersion", "1.2.3.4"},
      {"LegalCopyright", "\xC2\xA9 2026 Acme"},
      {"OriginalFilename", "viewer.exe"},
      {"ProductName", "Acme Viewer"},
      {"ProductVersion", "65535.0.10.200"}}},
    {"one string", {"--company-name", "Acme"}, 0, 0, {{"CompanyName", "Acme"}}},
    {"only a version", {"--product-version", "0.0.0.1"}, 0, 1, {{"ProductVersion", "0.0.0.1"}}},
};

class VersionResource : public testing::TestWithParam<VersionCase> {};

fs::path version_reader() {
    return harness::target_build_dir() / "tests" / "support" / "onefile-version-info.exe";
}

// What Windows' version library reads from the image: key=value lines.
harness::RunResult read_version_on_windows(const fs::path& exe) {
    harness::Command command;
    command.program = version_reader();
    command.arguments = {harness::windows_path(exe)};
    return harness::run_windows(command);
}

// Reads the same resource in two independent ways: from the raw bytes that wrestool extracts,
// parsed by read_node(), and through Windows' version library. The second catches a tree that this
// parser accepts but Windows does not.
TEST_P(VersionResource, ReadsBackWithWrestool) {
    const VersionCase& c = GetParam();
    harness::BuildOptions options;
    options.extra_arguments = c.arguments;
    const fs::path exe = harness::build_bootstrap(probe_container(), options);
    // Resource type 16 is RT_VERSION. With --raw the bytes come out as stored, which the parsing
    // below depends on.
    const auto extracted =
        harness::run_host({"wrestool", "-x", "--raw", "--type=16", "--name=1", exe.string()});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    const std::string& data = extracted.out;
    // The smallest root: 6 bytes of header and 32 of key ("VS_VERSION_INFO" and its zero, 16
    // units) make 38, padded to 40, plus 52 bytes of fixed information give 92.
    ASSERT_GE(data.size(), 92u);
    const VersionNode root = read_node(data, 0);
    EXPECT_EQ(le(data, 0, 2), data.size());
    EXPECT_EQ(utf8(root.key), "VS_VERSION_INFO");
    ASSERT_EQ(root.value.size(), 52u);
    EXPECT_EQ(le(root.value, 0, 4), 0xFEEF04BDu) << "signature";
    EXPECT_EQ(le(root.value, 4, 4), 0x00010000u) << "structure version";
    // The fixed information stores each version as two 32-bit halves, the high one first, while
    // each half is little-endian. Reading all eight bytes at once would swap the halves.
    EXPECT_EQ(le(root.value, 8, 4) << 32 | le(root.value, 12, 4), c.file_version);
    EXPECT_EQ(le(root.value, 16, 4) << 32 | le(root.value, 20, 4), c.product_version);
    EXPECT_EQ(le(root.value, 32, 4), 0x00040004u) << "Windows NT";
    EXPECT_EQ(le(root.value, 36, 4), 1u) << "application";

    ASSERT_EQ(root.children.size(), 2u);
    const VersionNode& string_info = root.children[0];
    EXPECT_EQ(utf8(string_info.key), "StringFileInfo");
    ASSERT_EQ(string_info.children.size(), 1u);
    const VersionNode& table = string_info.children[0];
    // The key is the language and code page in hexadecimal: language 0 (neutral) and 0x04B0, which
    // is 1200, UTF-16. The Translation value below must name the same pair, as readers use it to
    // find this table.
    EXPECT_EQ(utf8(table.key), "000004b0");
    std::map<std::string, std::string> strings;
    for (const VersionNode& node : table.children) {
        EXPECT_EQ(node.type, 1);
        strings[utf8(node.key)] = utf8(text_value(node));
    }
    EXPECT_EQ(strings, c.strings);

    const VersionNode& var_info = root.children[1];
    EXPECT_EQ(utf8(var_info.key), "VarFileInfo");
    ASSERT_EQ(var_info.children.size(), 1u);
    EXPECT_EQ(utf8(var_info.children[0].key), "Translation");
    // The same pair as two little-endian words. The explicit length is needed because the literal
    // starts with zero bytes and would otherwise be taken as empty.
    EXPECT_EQ(var_info.children[0].value, std::string("\0\0\xB0\x04", 4));

    const auto read = read_version_on_windows(exe);
    ASSERT_EQ(read.exit_code, 0u) << read.err;
    std::map<std::string, std::string> windows;
    std::istringstream lines(read.out);
    // Splits at the first equals sign, so a value that contains another one stays whole.
    for (std::string line; std::getline(lines, line);)
        windows[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    auto expected = c.strings;
    // Unpacks a version into its dotted form: 0xFFFF0000000A00C8 gives 65535, 0, 10 and 200.
    const auto dotted = [](std::uint64_t v) {
        return std::to_string(v >> 48) + "." + std::to_string(v >> 32 & 0xFFFF) + "." +
               std::to_string(v >> 16 & 0xFFFF) + "." + std::to_string(v & 0xFFFF);
    };
    expected["translation"] = "000004b0";
    expected["file_version"] = dotted(c.file_version);
    expected["product_version"] = dotted(c.product_version);
    EXPECT_EQ(windows, expected);
}

INSTANTIATE_TEST_SUITE_P(Options, VersionResource, testing::ValuesIn(version_cases),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "every field" becomes every_field. The cast is needed
                             // because isalnum is undefined for negative char values.
                             std::string name = info.param.label;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST(VersionResourceAbsent, WithoutOptionsTheImageHasNone) {
    const fs::path exe = harness::build_bootstrap(probe_container());
    const auto listed = harness::run_host({"wrestool", "-l", exe.string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // Type 24 is the manifest. Finding it shows that the listing worked and that the image has
    // resources, so the missing type 16 below means something.
    EXPECT_NE(listed.out.find("--type=24"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("--type=16"), std::string::npos) << listed.out;
    EXPECT_EQ(read_version_on_windows(exe).exit_code, 1u);
}

TEST(VersionResourceRefused, VersionsThatAreNotFourNumbers) {
    harness::TempDir dir("version-refused");
    harness::write_file(dir.path() / "app.payload", probe_container());
    // Among these are too few parts, too many, 65536 as one more than 16 bits can hold, a sign and
    // a letter. Each must be refused before an output file appears.
    for (const char* version : {"1.2.3", "1.2.3.4.5", "1.2.3.65536", "1.2.-3.4", "1.2.3.x", ""}) {
        SCOPED_TRACE(version);
        const auto result =
            harness::run_host({(harness::bin_dir() / "onefile-build").string(), "--payload",
                               (dir.path() / "app.payload").string(), "--output",
                               (dir.path() / "a.exe").string(), "--file-version", version});
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find("not a version A.B.C.D"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(dir.path() / "a.exe"));
    }
}

// --- Folders of their own --------------------------------------------------------------------

class AutoTargetSpec : public harness::EndToEndTest {
  protected:
    struct Built {
        fs::path exe;
        std::string spec;
    };

    // Builds an image with an automatic folder and returns the spec that the tool printed. Builds
    // of one release share a payload file, so they differ only in their output name and the extra
    // arguments.
    Built build(const std::string& output, const std::string& release,
                std::vector<std::string> more) {
        const fs::path payload = dir() / ("release-" + release + ".payload");
        if (!fs::exists(payload))
            harness::write_file(payload, probe_container(release));
        const fs::path exe = dir() / output;
        std::vector<std::string> argv = {(harness::bin_dir() / "onefile-build").string(),
                                         "--payload",
                                         payload.string(),
                                         "--output",
                                         exe.string(),
                                         "--runtime",
                                         (harness::target_build_dir() / "runtime").string(),
                                         "--no-splash",
                                         "--target-spec",
                                         "auto"};
        argv.insert(argv.end(), more.begin(), more.end());
        const auto built = harness::run_host(argv);
        // The EXPECT forms are used because the ASSERT ones return without a value and do not
        // compile in a function that returns one. Hence also the empty spec returned below when
        // the line is missing.
        EXPECT_EQ(built.status, 0) << built.err;
        const std::string prefix = "target spec ";
        const auto at = built.out.find(prefix);
        EXPECT_NE(at, std::string::npos) << built.out;
        const auto end = built.out.find('\n', at);
        return {exe, at == std::string::npos
                         ? ""
                         : built.out.substr(at + prefix.size(), end - at - prefix.size())};
    }

    // The folder the image unpacked its probe into, as a Windows path.
    std::string run_folder(const fs::path& exe) {
        // Runs the image and takes the folder from the module path that the probe reports about
        // itself, so the result is where the program really ran. The folder is also recorded for
        // TearDown().
        harness::Command command;
        command.program = exe;
        const auto result = run_with_probe(command);
        EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
        const std::string module = harness::read_probe_report(report_path()).module_path;
        const std::string folder = module.substr(0, module.rfind('\\'));
        unpacked.push_back(e2e::host_path(folder));
        return folder;
    }

    void TearDown() override {
        std::error_code ignored;
        // Removes the <name> folder above each digest folder. Two releases of one application
        // share it, so a later round can find it already gone, which remove_all accepts.
        for (const fs::path& folder : unpacked)
            fs::remove_all(folder.parent_path(), ignored);
        harness::EndToEndTest::TearDown();
    }

    std::vector<fs::path> unpacked;
};

TEST_F(AutoTargetSpec, EachApplicationAndReleaseUnpacksIntoItsOwnFolder) {
    // The colon and the question mark are not allowed in Windows file names; the folder name
    // checked below has an underscore for each of them.
    const std::vector<std::string> viewer = {"--product-name", "Acme: Viewer?"};
    const Built builds[] = {
        build("viewer-1.exe", "1", viewer),
        build("viewer-2.exe", "2", viewer),
        build("other-tool.exe", "1", {}),
        build("other-tool-2.exe", "2", {}),
    };
    std::set<std::string> folders;
    std::set<std::string> digests;
    for (const Built& built : builds) {
        SCOPED_TRACE(built.exe.filename().string());
        const std::string folder = run_folder(built.exe);
        folders.insert(folder);
        // {CACHE_DIR}\<name>\<12 hex digits>, and the image unpacked where the spec says.
        const auto first = built.spec.find('\\');
        const auto last = built.spec.rfind('\\');
        // Ends the test if the spec has no backslash or just one, since both searches then return
        // the same position and the pieces cut out below would be meaningless.
        ASSERT_NE(first, last) << built.spec;
        EXPECT_EQ(built.spec.substr(0, first), "{CACHE_DIR}");
        const std::string digest = built.spec.substr(last + 1);
        EXPECT_EQ(digest.size(), 12u);
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
        digests.insert(digest);
        EXPECT_EQ(folder.substr(folder.size() - (built.spec.size() - first)),
                  built.spec.substr(first));
    }
    EXPECT_EQ(folders.size(), 4u);
    // Four builds from two payloads give two digests, so the digest follows the contents and not
    // the product or output name. Folders of applications with equal contents are kept apart by
    // the name part alone.
    EXPECT_EQ(digests.size(), 2u) << "one digest per release";
    EXPECT_NE(builds[0].spec.find("\\Acme_ Viewer_\\"), std::string::npos) << builds[0].spec;
    EXPECT_NE(builds[2].spec.find("\\other-tool\\"), std::string::npos) << builds[2].spec;

    // The same inputs again: the same bytes and the same folder.
    const Built again = build("elsewhere.exe", "1", viewer);
    // The output is called elsewhere.exe this time, so equal specs show that a given product name
    // takes precedence over the file name.
    EXPECT_EQ(again.spec, builds[0].spec);
    // Equal bytes mean that neither the output path nor the time of the build gets into the image.
    EXPECT_TRUE(harness::read_file(again.exe) == harness::read_file(builds[0].exe));
    EXPECT_EQ(run_folder(again.exe), run_folder(builds[0].exe));
}

// The user guide's first command, for two applications: each unpacks into a folder of its
// own, named after its output, and runs its own files.
TEST_F(AutoTargetSpec, TheGuidesFirstCommandGivesTwoApplicationsFoldersOfTheirOwn) {
    std::vector<std::string> folders;
    for (const std::string name : {"Viewer", "Editor"}) {
        SCOPED_TRACE(name);
        const fs::path app = dir() / (name + "-app");
        fs::create_directories(app);
        harness::write_file(app / (name + ".exe"), harness::probe_bytes());
        // One file of the same name in both, with different content.
        harness::write_file(app / "data.txt", name + "'s data");
        const fs::path exe = dir() / (name + "-onefile.exe");
        // No --target-spec is given, so the folder comes from the default; its name part is
        // expected to be the output's name without .exe.
        const auto built =
            harness::run_host({(harness::bin_dir() / "onefile-build").string(), "--app-dir",
                               app.string(), "--main", name + ".exe", "--output", exe.string()});
        ASSERT_EQ(built.status, 0) << built.err;
        EXPECT_EQ(built.err, "");
        EXPECT_NE(built.out.find("target spec {CACHE_DIR}\\" + name + "-onefile\\"),
                  std::string::npos)
            << built.out;
        folders.push_back(run_folder(exe));
        EXPECT_EQ(harness::read_file(e2e::host_path(folders.back()) / "data.txt"),
                  name + "'s data");
    }
    EXPECT_NE(folders[0], folders[1]);
    // The first still runs from its own folder, with its own file, after the second.
    EXPECT_EQ(run_folder(dir() / "Viewer-onefile.exe"), folders[0]);
    // Read after the second application has unpacked a data.txt of its own, so it would show if
    // that one had overwritten the first.
    EXPECT_EQ(harness::read_file(e2e::host_path(folders[0]) / "data.txt"), "Viewer's data");
}

// The default is auto, in any case; the shared folder of earlier builds is there when named.
TEST(DefaultTargetSpec, IsAFolderOfTheApplicationsOwn) {
    harness::TempDir dir("default-spec");
    harness::write_file(dir.path() / "app.payload", probe_container());
    const std::string tool = (harness::bin_dir() / "onefile-build").string();
    // Each build writes app.exe into a folder of its own. The application name is thus the same
    // throughout, and specs and images can be compared directly. Only the first line of the output
    // is returned.
    auto build = [&](const std::string& name, std::vector<std::string> more) {
        std::vector<std::string> argv = {tool, "--payload", (dir.path() / "app.payload").string(),
                                         "--output", (dir.path() / name / "app.exe").string()};
        fs::create_directories(dir.path() / name);
        argv.insert(argv.end(), more.begin(), more.end());
        const auto built = harness::run_host(argv);
        EXPECT_EQ(built.status, 0) << built.err;
        EXPECT_EQ(built.err, "") << name;
        return built.out.substr(0, built.out.find('\n'));
    };
    const std::string by_default = build("default", {});
    EXPECT_TRUE(by_default.starts_with("target spec {CACHE_DIR}\\app\\")) << by_default;
    for (const char* spelling : {"auto", "AUTO", "Auto"}) {
        // The spelling must change neither the printed spec nor, as checked next, a single byte of
        // the image.
        EXPECT_EQ(build(spelling, {"--target-spec", spelling}), by_default);
        EXPECT_TRUE(harness::read_file(dir.path() / spelling / "app.exe") ==
                    harness::read_file(dir.path() / "default" / "app.exe"))
            << spelling;
    }
    const std::string shared = build("shared", {"--target-spec", harness::shared_target_spec});
    // With a spec named on the command line the first line of output does not announce one, so the
    // spec is read back from the image itself.
    EXPECT_EQ(shared.find("target spec"), std::string::npos) << shared;
    const auto summary =
        harness::run_host({(harness::bin_dir() / "onefile-pack").string(), "list", "--summary",
                           (dir.path() / "shared" / "app.exe").string()});
    // The line breaks on both sides make this match a whole line, so a longer spec that merely
    // starts with the shared one does not pass.
    EXPECT_NE(summary.out.find("\ntarget spec: " + harness::shared_target_spec + "\n"),
              std::string::npos)
        << summary.out;
}

} // namespace

/*
 * Builds a Windows executable by copying a template image and replacing its tail. write_image has
 * write_layout produce a file beside the output and renames it once complete. write_layout keeps
 * the template up to its .rsrc section, plans new resource, relocation, optional index and payload
 * sections, and patches the headers in memory before writing anything. ImageFile then writes the
 * parts in the planned order, sums them on the way and stores the checksum last. image_checksum
 * computes the same value from a finished file.
 */
#include "tools/image/image_writer.h"

#include "tools/image/image.h"

#include <onefile/descriptor.h>

#include <onefile/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace tools {
namespace {

namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little,
              "the checksum reads the image in little-endian words");

constexpr std::size_t section_header_size = 40;
constexpr std::uint32_t read_only_data = 0x40000040; // initialised data, readable
constexpr std::uint32_t writable = 0x80000000;
constexpr std::uint32_t initialised_data = 0x00000040;
constexpr std::size_t resource_directory = 2;
// In this directory the address field is a file offset rather than an address of the image, so
// write_layout tests its size alone.
constexpr std::size_t security_directory = 4;
constexpr std::size_t relocation_directory = 5;
constexpr std::size_t load_configuration_directory = 10;
// LOAD_LIBRARY_SEARCH_SYSTEM32: what the image's imports need comes from the system folder.
constexpr std::uint16_t system_folder_only = 0x800;
// The payload passes through memory in pieces of 1 MiB, so its size does not affect how much
// memory is used.
constexpr std::size_t copy_chunk = 1 << 20;

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// For reading the template: four bytes that do not fit are reported as damage to it.
std::uint32_t get32(std::string_view bytes, std::size_t at) {
    if (at + 4 > bytes.size())
        fail("the bootstrap template is damaged: its headers run past its end");
    return static_cast<std::uint32_t>(
        onefile::format::get_le(reinterpret_cast<const unsigned char*>(bytes.data() + at), 4));
}

// There is no range check here. Callers must pass offsets already known to lie inside the image,
// with count bytes left after them.
void set(std::string& bytes, std::size_t at, std::uint64_t value, unsigned count) {
    onefile::format::put_le(reinterpret_cast<unsigned char*>(&bytes[at]), value, count);
}

void set16(std::string& bytes, std::size_t at, std::uint64_t value) {
    set(bytes, at, value, 2);
}

void set32(std::string& bytes, std::size_t at, std::uint64_t value) {
    set(bytes, at, value, 4);
}

void set64(std::string& bytes, std::size_t at, std::uint64_t value) {
    set(bytes, at, value, 8);
}

// The alignment must not be zero, which read_headers makes sure of. With 0x200, 0x1234 becomes
// 0x1400, while 0 and exact multiples stay as they are. Working in 64 bits keeps sizes near 4 GiB
// from wrapping before they are checked.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The PE checksum as a running sum: 16-bit little-endian words added with end-around
// carry. Words are summed 32 bits at a time, which leaves the sum's value modulo 0xFFFF
// unchanged since 0x10000 is 1 modulo 0xFFFF; the carries are folded in at the end.
class ChecksumSum {
  public:
    // Data may arrive in pieces of any length, since position remembers where in a 32-bit word the
    // next byte belongs. After 6 bytes, the next two are added by themselves, shifted by 16 and 24
    // bits, and whole words follow from position 8.
    void add(const char* data, std::size_t size) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        while (size > 0 && position % 4 != 0) {
            add_byte(*bytes++);
            --size;
        }
        for (; size >= 4; size -= 4, bytes += 4, position += 4) {
            std::uint32_t word;
            // The caller's buffer need not be aligned for 32-bit reads, so the word is copied out.
            std::memcpy(&word, bytes, 4);
            sum += word;
        }
        while (size-- > 0)
            add_byte(*bytes++);
    }

    // Folding repeats because adding the carries can carry again: 0x2FFFF becomes 0x10001, then 2.
    // The file length is added last, as the PE format defines. Nothing is changed, so more data
    // could still be added afterwards.
    std::uint32_t value() const {
        std::uint64_t folded = sum;
        while (folded > 0xFFFF)
            folded = (folded & 0xFFFF) + (folded >> 16);
        return static_cast<std::uint32_t>(folded + position);
    }

  private:
    void add_byte(unsigned char byte) {
        // A file length that is no multiple of 4 is summed as though zeros filled its last word.
        sum += std::uint64_t(byte) << (8 * (position % 4));
        ++position;
    }

    // Each 4 bytes add less than 2^32, so the sum could not overflow before 16 GiB of input.
    std::uint64_t sum = 0;
    std::uint64_t position = 0;
};

using Section = ImageSection;

// The template's headers, with what writing a copy of it relies on checked.
ImageHeader read_headers(std::string_view image) {
    // Both write_layout and image_checksum start here, so a finished image has to pass the same
    // checks as the template.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(image.data()),
                                              image.size());
    if (!is_executable(bytes))
        fail("the bootstrap template is not a Windows executable");
    ImageHeader h;
    try {
        h = read_image_header(bytes);
    } catch (const std::runtime_error& error) {
        fail(std::string("the bootstrap template is damaged: ") + error.what());
    }
    // Zero has no single bit set and is refused too, which protects the division in align_up.
    if (!std::has_single_bit(h.section_alignment) || !std::has_single_bit(h.file_alignment) ||
        h.file_alignment > h.section_alignment)
        fail("the bootstrap template has unusable alignments");
    // At least 6 directories must exist, so that the resource, security and relocation entries can
    // be read and set by number.
    if (h.directory_count <= relocation_directory)
        fail("the bootstrap template has too few data directories");
    // The sum is made in 64 bits, since two 32-bit values could wrap and pass. Later code reads
    // and patches inside sections relying on this check.
    for (const Section& s : h.sections)
        if (std::uint64_t(s.raw_offset) + s.raw_size > image.size())
            fail("the bootstrap template's " + s.name + " section runs past its end");
    return h;
}

void put_section_header(std::string& image, std::size_t at, const Section& s) {
    // Clearing the entry first pads a short name with zeros and leaves the fields not set below,
    // those for relocations and line numbers, at zero. A name may have at most 8 bytes, the room
    // before the virtual size.
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(at), section_header_size, '\0');
    std::copy(s.name.begin(), s.name.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    set32(image, at + 8, s.virtual_size);
    set32(image, at + 12, s.virtual_address);
    set32(image, at + 16, s.raw_size);
    set32(image, at + 20, s.raw_offset);
    set32(image, at + 36, s.characteristics);
}

void patch_descriptor(std::string& image, const Section& section, const Section& payload,
                      const std::optional<Section>& index, const ImageContents& contents) {
    const std::u16string& spec = contents.target_spec;
    using namespace onefile::format;
    // The sizes are tested before the contents, so the comparisons and the writes below stay
    // inside the section. Magic, version and capacity must all agree, as the fields are written at
    // fixed offsets.
    if (section.virtual_size < descriptor_size || section.raw_size < descriptor_size ||
        image.compare(section.raw_offset, sizeof descriptor_magic,
                      reinterpret_cast<const char*>(descriptor_magic),
                      sizeof descriptor_magic) != 0 ||
        get32(image, section.raw_offset + descriptor_version_offset) != descriptor_version ||
        get32(image, section.raw_offset + descriptor_capacity_offset) != descriptor_spec_capacity)
        fail("the bootstrap template's descriptor is not the one this onefile-build writes");
    // A spec as long as the capacity is refused as well, since one unit has to remain for the
    // terminating zero.
    if (spec.empty() || spec.size() >= descriptor_spec_capacity)
        fail("the target spec does not fit the bootstrap's buffer");
    const std::size_t at = section.raw_offset;
    set64(image, at + descriptor_payload_rva_offset, payload.virtual_address);
    set64(image, at + descriptor_payload_length_offset, payload.virtual_size);
    // An image without an index gets address 0 and length 0.
    set64(image, at + descriptor_index_rva_offset, index ? index->virtual_address : 0);
    set64(image, at + descriptor_index_length_offset, index ? index->virtual_size : 0);
    // The whole buffer is written, not just the spec, so nothing the template held there stays
    // behind the new text.
    for (std::size_t i = 0; i < descriptor_spec_capacity; ++i) {
        const char16_t unit = i < spec.size() ? spec[i] : u'\0';
        set16(image, at + descriptor_spec_offset + 2 * i, unit);
    }
    set32(image, at + descriptor_options_offset, contents.options);
    set32(image, at + descriptor_keep_releases_offset, contents.keep_releases);
    const auto set_area = [&](std::size_t offset, const SplashArea& area) {
        set32(image, at + offset, area.x);
        set32(image, at + offset + 4, area.y);
        set32(image, at + offset + 8, area.width);
        set32(image, at + offset + 12, area.height);
    };
    set_area(descriptor_progress_area_offset, contents.progress_area);
    set32(image, at + descriptor_progress_colour_offset, contents.progress_colour);
    set_area(descriptor_text_area_offset, contents.text_area);
    set32(image, at + descriptor_text_colour_offset, contents.text_colour);
}

// The output file as it is written: every byte goes into the checksum on its way.
class ImageFile {
  public:
    // An existing file at the path is emptied, so what an interrupted run left there does no harm.
    explicit ImageFile(const fs::path& path)
        : path(path), out(path, std::ios::binary | std::ios::trunc) {
        if (!out)
            fail("cannot write " + path.string());
    }

    // Errors are not tested here: a failed stream stays failed, and finish reports it.
    void write(const char* data, std::size_t size) {
        out.write(data, static_cast<std::streamsize>(size));
        sum.add(data, size);
    }

    // Section data, padded with zeros to its raw size.
    void write_section(const std::string& data, const Section& section) {
        write(data.data(), data.size());
        // The raw size must be at least the data's size or the subtraction would wrap; sections
        // planned by write_layout have it rounded up from that size. Data of 0x1234 bytes with raw
        // size 0x1400 gets 0x1CC zeros.
        pad(section.raw_size - data.size());
    }

    void pad(std::size_t count) {
        const std::string zeros(count, '\0');
        write(zeros.data(), zeros.size());
    }

    // Copies exactly the size measured when the layout was planned, because headers and descriptor
    // already state it. Bytes the source gained since then are left out.
    void copy_file(const fs::path& source, const Section& section) {
        std::ifstream in(source, std::ios::binary);
        std::string buffer(copy_chunk, '\0');
        std::uint64_t left = section.virtual_size;
        while (left > 0 && in) {
            const std::size_t part =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, copy_chunk));
            in.read(buffer.data(), static_cast<std::streamsize>(part));
            // A short read puts the stream in a failed state but still delivers bytes. They are
            // written, and then the loop ends.
            const auto got = static_cast<std::size_t>(in.gcount());
            write(buffer.data(), got);
            left -= got;
        }
        // This also catches a source that could not be opened, unless its planned size is 0.
        if (left != 0)
            fail("cannot read " + source.string() + ": it changed or ended while it was copied");
        pad(section.raw_size - section.virtual_size);
    }

    // Must come last, and the checksum field must have been written as zero, since the sum covers
    // it. The four bytes go straight to the stream so that they do not enter the sum.
    void finish(std::size_t checksum_field) {
        const std::uint32_t checksum = sum.value();
        char bytes[4];
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<char>(checksum >> (8 * i) & 0xff);
        out.seekp(static_cast<std::streamoff>(checksum_field));
        out.write(bytes, 4);
        // Closing flushes what is still buffered, so a full disk may show only now; the stream is
        // tested after it for that reason.
        out.close();
        if (!out)
            fail("cannot write " + path.string());
    }

  private:
    fs::path path;
    std::ofstream out;
    ChecksumSum sum;
};

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read the bootstrap template " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_layout(const ImageContents& contents, const fs::path& partial) {
    std::string image = read_whole(contents.template_image);
    const ImageHeader h = read_headers(image);

    // The template ends with its resources and relocations: nothing addresses either
    // section but the data directories, so both can be rewritten and moved.
    const std::size_t count = h.sections.size();
    // At least three sections means that something is kept before the last two, and that the
    // indexes count - 2 and count - 1 are valid.
    if (count < 3 || h.sections[count - 2].name != ".rsrc" ||
        h.sections[count - 1].name != ".reloc")
        fail("the bootstrap template does not end with its .rsrc and .reloc sections");
    const Section& old_resources = h.sections[count - 2];
    const Section& old_relocations = h.sections[count - 1];
    // The template's bytes before this offset are kept, apart from patched fields; everything from
    // here on is written anew.
    const std::uint32_t kept_end = old_resources.raw_offset;
    std::vector<Section> sections(h.sections.begin(), h.sections.end() - 2);
    const auto found = std::find_if(sections.begin(), sections.end(), [](const Section& s) {
        return s.name == onefile::format::descriptor_section_name;
    });
    if (found == sections.end())
        fail("the bootstrap template has no descriptor section");
    const Section descriptor = *found;
    // A copy: sections grows below, which moves its elements.
    const auto found_configuration =
        std::find_if(sections.begin(), sections.end(), [](const Section& s) {
            return s.name == onefile::format::load_configuration_section_name;
        });
    // The structure begins with its own size, so its first four bytes must equal the expected one.
    // The iterator and sizes are tested before that read.
    if (found_configuration == sections.end() ||
        found_configuration->virtual_size < onefile::format::load_configuration_size ||
        found_configuration->raw_size < onefile::format::load_configuration_size ||
        get32(image, found_configuration->raw_offset) != onefile::format::load_configuration_size ||
        h.directory_count <= load_configuration_directory)
        fail("the bootstrap template has no load configuration this onefile-build writes");
    const Section configuration = *found_configuration;
    // Data beyond kept_end would be cut off when the image is shortened below. Sections without
    // file data are exempt, as their offset means nothing.
    for (const Section& s : sections)
        if (s.raw_size != 0 && s.raw_offset + s.raw_size > kept_end)
            fail("the bootstrap template's " + s.name + " section overlaps its resources");
    for (std::size_t d = 0; d < h.directory_count; ++d) {
        const std::uint32_t rva = get32(image, h.directory(d));
        const std::uint32_t size = get32(image, h.directory(d) + 4);
        // The security directory must be empty, because a signature would not match the changed
        // file. Other directories in use must start below the old resources, whose addresses are
        // handed out again: with .rsrc at 0x9000, one at 0x7000 passes and one at 0xA000 is
        // refused. Resources and relocations are exempt since their entries are rewritten.
        if (d == security_directory ? size != 0
                                    : d != resource_directory && d != relocation_directory &&
                                          size != 0 && rva >= old_resources.virtual_address)
            fail("the bootstrap template has data directory " + std::to_string(d) +
                 " where the writer places its own sections");
    }
    const std::uint32_t relocation_size = get32(image, h.directory(relocation_directory) + 4);
    if (get32(image, h.directory(relocation_directory)) != old_relocations.virtual_address ||
        relocation_size > old_relocations.virtual_size ||
        old_relocations.virtual_size > old_relocations.raw_size)
        fail("the bootstrap template's relocations are not where its headers say");
    // Copied out because shortening the image drops the old section. The contents stay valid at a
    // new address: they name places in the kept sections, which do not move.
    const std::string relocations = image.substr(old_relocations.raw_offset, relocation_size);

    std::uint64_t next_address = old_resources.virtual_address;
    std::uint64_t next_offset = kept_end;
    // Plans the next section, so the order of calls is the order in memory and in the file. With
    // alignments 0x1000 and 0x200, a size of 0x1234 takes 0x1400 bytes of file and 0x2000 of
    // address space.
    const auto add = [&](const char* name, std::uint64_t size, std::uint32_t characteristics) {
        Section s;
        s.name = name;
        s.virtual_address = static_cast<std::uint32_t>(next_address);
        s.raw_offset = static_cast<std::uint32_t>(next_offset);
        s.virtual_size = static_cast<std::uint32_t>(size);
        s.raw_size = static_cast<std::uint32_t>(align_up(size, h.file_alignment));
        s.characteristics = characteristics;
        next_address += align_up(size, h.section_alignment);
        next_offset += s.raw_size;
        // Values cut to 32 bits above do no harm, since this throws before the section is stored.
        if (size > 0xFFFFFFFFu || next_address > 0xFFFFFFFFu)
            fail("the executable would be larger than the 4 GiB a Windows image can span");
        sections.push_back(s);
        // The returned copy stays usable while later calls make the vector grow.
        return s;
    };
    // Resource data entries hold image addresses, so the section is built for the place it will
    // have. That place is the old one, because .rsrc is the first section added; adding another
    // before it would break those addresses.
    const std::string resources =
        resource_section(contents.resources, old_resources.virtual_address);
    const Section resource_section_header = add(".rsrc", resources.size(), read_only_data);
    const Section relocation_section =
        add(".reloc", relocations.size(), old_relocations.characteristics);
    std::optional<Section> index_section;
    if (contents.index)
        index_section = add(index_section_name, contents.index->size(), read_only_data);
    std::error_code error;
    // The payload's size is fixed here and copy_file later holds the source to it.
    const std::uint64_t payload_size = fs::file_size(contents.payload, error);
    if (error)
        fail("cannot read payload " + contents.payload.string() + ": " + error.message());
    const Section payload_section = add(payload_section_name, payload_size, read_only_data);

    // The table grows by one entry for the payload and one more if there is an index, 40 bytes
    // each, which must fit into space the template left free.
    const std::size_t table_end = h.section_table + section_header_size * sections.size();
    const auto first_data =
        std::min_element(sections.begin(), sections.end(), [](const Section& a, const Section& b) {
            // A section without file data often has offset 0, which would wrongly win as the
            // lowest; it is ranked last instead.
            return (a.raw_size == 0 ? UINT32_MAX : a.raw_offset) <
                   (b.raw_size == 0 ? UINT32_MAX : b.raw_offset);
        });
    // Both limits matter: the loader maps only the stated header size, and the table must not
    // overwrite the first section's data.
    if (table_end > h.size_of_headers || table_end > first_data->raw_offset)
        fail("the bootstrap template's headers have no room for " +
             std::to_string(sections.size()) + " sections");

    patch_descriptor(image, descriptor, payload_section, index_section, contents);

    // Initialised data counts whole file-aligned sections, as the linker counted them.
    std::uint64_t initialised = get32(image, h.optional + 8);
    // The two replaced sections are taken out of the template's total, then the new ones are
    // added.
    for (const Section& s : {old_resources, old_relocations})
        if (s.characteristics & initialised_data)
            initialised -= s.raw_size;
    // sections held count - 2 entries before add was called, so the new ones start at that index.
    for (std::size_t i = count - 2; i < sections.size(); ++i)
        initialised += sections[i].raw_size;
    if (initialised > 0xFFFFFFFFu)
        fail("the executable's initialised data exceeds 4 GiB");

    // Ends the image exactly where the new .rsrc section was planned to begin in the file.
    image.resize(kept_end);
    set16(image, h.coff + 2, sections.size());
    set32(image, h.optional + 8, initialised);
    // The image size in memory: add has already rounded this up to the section alignment.
    set32(image, h.optional + 56, next_address);
    // The checksum is defined with its own field as zero, and ImageFile sums these bytes as they
    // are.
    set32(image, h.checksum_field(), 0);
    if (contents.console) {
        // get32 reads the neighbouring 16-bit field as well; the remainder keeps the low half,
        // which is the subsystem. Only those two bytes are changed below.
        if (get32(image, h.optional + subsystem_offset) % 0x10000 != subsystem_gui)
            fail("the bootstrap template is not a GUI program");
        set16(image, h.optional + subsystem_offset, subsystem_console);
    }
    for (std::size_t i = 0; i < sections.size(); ++i)
        put_section_header(image, h.section_table + section_header_size * i, sections[i]);
    set32(image, h.directory(resource_directory), resource_section_header.virtual_address);
    // The directories state the exact size of the data, without the padding in the raw size.
    set32(image, h.directory(resource_directory) + 4, resources.size());
    set32(image, h.directory(relocation_directory), relocation_section.virtual_address);
    set32(image, h.directory(relocation_directory) + 4, relocations.size());
    set16(image, configuration.raw_offset + onefile::format::dependent_load_flags_offset,
          system_folder_only);
    // The directory is pointed at the section just patched, whatever the template's entry held, so
    // the loader reads the flags set above.
    set32(image, h.directory(load_configuration_directory), configuration.virtual_address);
    set32(image, h.directory(load_configuration_directory) + 4,
          onefile::format::load_configuration_size);

    // The parts must be written in the order add planned them. Each is padded to its raw size, so
    // the next begins at the offset its header gives.
    ImageFile file(partial);
    file.write(image.data(), image.size());
    file.write_section(resources, resource_section_header);
    file.write_section(relocations, relocation_section);
    if (index_section)
        file.write_section(*contents.index, *index_section);
    file.copy_file(contents.payload, payload_section);
    file.finish(h.checksum_field());
}

} // namespace

// Gives the value finish stored, so it can be compared with the field in the file. The field is
// replaced by four zeros, and the three pieces sum like one run because ChecksumSum keeps its
// position between calls.
std::uint32_t image_checksum(std::span<const std::uint8_t> file) {
    const std::string_view bytes(reinterpret_cast<const char*>(file.data()), file.size());
    const std::size_t field = read_headers(bytes).checksum_field();
    ChecksumSum sum;
    sum.add(bytes.data(), field);
    sum.add("\0\0\0\0", 4);
    sum.add(bytes.data() + field + 4, bytes.size() - field - 4);
    return sum.value();
}

void write_image(const ImageContents& contents, const fs::path& output) {
    // The name is extended, not replaced: app.exe is built as app.exe.partial in the same folder,
    // which lets the rename stay within one file system.
    fs::path partial = output;
    partial += ".partial";
    try {
        write_layout(contents, partial);
        // By now write_layout has returned and its file is closed, which Windows needs for a
        // rename. An older output stays untouched until this step.
        fs::rename(partial, output);
    } catch (...) {
        std::error_code ignored;
        // The form with an error code does not throw, so a failed removal cannot hide the error
        // that is passed on below.
        fs::remove(partial, ignored);
        throw;
    }
}

} // namespace tools

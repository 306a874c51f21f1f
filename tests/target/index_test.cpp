// Unpacking through the entry index, in-process on the real file system. The payloads are
// cut short where a test needs to show that the stream is not read past a point: reading
// there would end the process.
#include "paths/directories.h"
#include "paths/program.h"
#include "payload/sha256.h"
#include "payload/unpack.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <map>
#include <onefile/format.h>
#include <string>
#include <vector>
#include <windows.h>
#include <zlib.h>
#include <zstd.h>

namespace {

using Bytes = std::string;

// Builds container payloads and their indexes in memory, unpacks them into a target folder and
// checks the files, their write times and the returned result. An image starts as a list of files:
// each is compressed as one flushed entry, then the index is written over the finished payload and
// bound to it. Tests damage the index, or cut the payload and bind a new index to what is left.
// The target folder is process-wide state, so a test sets it before it unpacks. The fixture runs
// its cases once for each of the two index versions.
struct File {
    std::wstring name;
    Bytes content;
};

namespace format = onefile::format;

// The count is in bytes: 2 for name units and lengths, 4 for the version and checksums, 8 for
// sizes and the binding.
void put_le(Bytes& out, uint64_t value, unsigned count) {
    format::append_le(out, value, count);
}

// The raw CRC passes through the format's own mapping, so expected values must come from here and
// not straight from zlib.
uint32_t entry_checksum(const Bytes& content) {
    return format::entry_checksum(static_cast<uint32_t>(crc32(
        0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()))));
}

void put_binding(Bytes& index, const Bytes& payload) {
    // The binding is computed over the payload and all index bytes present so far, so it has to be
    // appended last; anything added or changed later breaks it.
    put_le(index, format::index_binding(payload.data(), payload.size(), index.data(), index.size()),
           8);
}

// Writes the units alone. The index puts a length before them, while the stream ends them with a
// zero unit.
void put_name(Bytes& out, const std::wstring& name) {
    for (wchar_t unit : name) {
        put_le(out, unit, 2);
    }
}

struct Image {
    Bytes payload;
    Bytes index;
    // Compressed offset, from the payload's start, at which each entry's content ends on a
    // block boundary: a payload cut there still decodes every entry up to it.
    std::vector<size_t> entry_ends;
};

Bytes digest_of(const Bytes& content) {
    payload::Sha256 hash;
    unsigned char digest[payload::sha256_bytes];
    // The calls depend on each other in this order, and the first failure stops the chain.
    // ADD_FAILURE is used because a function that returns a value cannot use the ASSERT macros.
    if (!payload::open_sha256() || !payload::sha256_start(hash) ||
        !payload::sha256_add(hash, content.data(), static_cast<unsigned long>(content.size())) ||
        !payload::sha256_finish(hash, digest)) {
        ADD_FAILURE() << "no SHA-256";
    }
    return Bytes(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Index bytes of the version with a binding computed for the given payload.
Bytes make_index(const std::vector<File>& files, const Bytes& payload,
                 const std::map<size_t, uint32_t>& checksum_overrides = {},
                 uint32_t version = format::index_version) {
    Bytes index(std::begin(format::index_magic), std::end(format::index_magic));
    // After the four magic bytes come the version at offset 4, the payload length at 8, the entry
    // count at 16 and the first entry at 24. The damage table of the malformed index test relies
    // on these offsets.
    put_le(index, version, 4);
    put_le(index, payload.size(), 8);
    put_le(index, files.size(), 8);
    for (size_t i = 0; i < files.size(); ++i) {
        // Counted in UTF-16 units, not bytes: app.exe is stored as 7, followed by 14 bytes.
        put_le(index, files[i].name.size(), 2);
        put_name(index, files[i].name);
        put_le(index, files[i].content.size(), 8);
        // An override, keyed by the entry's position, lets a test claim a checksum that the
        // content does not have. The digest below still comes from the real content.
        auto forced = checksum_overrides.find(i);
        put_le(index,
               forced != checksum_overrides.end() ? forced->second
                                                  : entry_checksum(files[i].content),
               4);
        // The two versions differ in entry length by this digest, so reading one as the other
        // loses its place after the first entry.
        if (version == format::index_version) {
            index += digest_of(files[i].content);
        }
    }
    put_binding(index, payload);
    return index;
}

Image make_image(const std::vector<File>& files, uint32_t version = format::index_version) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    Bytes payload(std::begin(format::container_header), std::end(format::container_header));
    std::vector<size_t> ends;
    auto feed = [&](const Bytes& piece, ZSTD_EndDirective directive) {
        // Room for the worst case of one piece plus some slack. If the output filled up, the loop
        // below would never see the 0 that means all is flushed.
        Bytes out(ZSTD_compressBound(piece.size()) + 4096, '\0');
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        ZSTD_inBuffer input{piece.data(), piece.size(), 0};
        while (ZSTD_compressStream2(context, &output, &input, directive) != 0) {
        }
        payload.append(out.data(), output.pos);
    };
    for (const File& file : files) {
        Bytes entry;
        put_name(entry, file.name);
        // A zero unit ends the name; size, checksum and content follow.
        put_le(entry, 0, 2);
        put_le(entry, file.content.size(), 8);
        put_le(entry, entry_checksum(file.content), 4);
        entry += file.content;
        // The flush closes the block, so everything fed so far can be decoded from the bytes
        // written so far. The offset taken next is therefore a valid place to cut.
        feed(entry, ZSTD_e_flush);
        ends.push_back(payload.size());
    }
    // An empty name, just its zero unit, ends the list of entries, and the same call closes the
    // zstd frame.
    feed(Bytes(2, '\0'), ZSTD_e_end);
    ZSTD_freeCCtx(context);
    put_le(payload, 0, 2);
    // The size is read before the eight bytes are appended, so it leaves them out. With 1000 bytes
    // of header and frame, the two zeros make 1002, which is the value stored, and the payload
    // ends at 1010 bytes.
    put_le(payload, payload.size(), 8);
    return {payload, make_index(files, payload, {}, version), ends};
}

// The payload cut short at the given offset, with an index bound to the cut payload.
Image cut_at(const Image& image, const std::vector<File>& files, size_t offset) {
    Bytes payload = image.payload.substr(0, offset);
    // Takes the version from the image's own index, so the cut image keeps the same entry layout.
    const auto version = static_cast<uint32_t>(
        format::get_le(reinterpret_cast<const unsigned char*>(image.index.data()) + 4, 4));
    return {payload, make_index(files, payload, {}, version), image.entry_ends};
}

std::wstring fresh_target(const wchar_t* name) {
    std::wstring path = test_support::unused_temp_path(L"onefile-index-test-", name);
    // Every later unpack in this process writes here until the next call. The folder itself is not
    // created.
    wcscpy(paths::target_directory(), path.c_str());
    return path;
}

// As a start does it: the target folder held, the index opened and its files checksummed
// ahead on other threads before the walk.
bool unpack_started_early(const Image& image) {
    paths::hold_target_directory();
    // Both calls get the same buffers, which the caller's image keeps alive until this function
    // returns.
    payload::start_index_checks(
        reinterpret_cast<const unsigned char*>(image.payload.data()), image.payload.size(),
        reinterpret_cast<const unsigned char*>(image.index.data()), image.index.size());
    Sleep(50); // let the threads run ahead
    return payload::unpack_with_index(
        reinterpret_cast<const unsigned char*>(image.payload.data()), image.payload.size(),
        reinterpret_cast<const unsigned char*>(image.index.data()), image.index.size());
}

// With held, the target folder is held first, as every start does.
bool unpack(const Image& image, bool held = true) {
    // Passing false lets a test show that a refused index creates nothing, not even the target
    // folder.
    if (held) {
        paths::hold_target_directory();
    }
    return payload::unpack_with_index(
        reinterpret_cast<const unsigned char*>(image.payload.data()), image.payload.size(),
        reinterpret_cast<const unsigned char*>(image.index.data()), image.index.size());
}

std::optional<Bytes> read_file(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // No value means the file could not be opened, which keeps a missing file apart from an
        // empty one.
        return std::nullopt;
    }
    // Reads at most 1 MiB; a larger sample file would come back cut short. The largest one now has
    // 200000 bytes.
    Bytes content(1 << 20, '\0');
    DWORD read = 0;
    ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &read, nullptr);
    CloseHandle(file);
    content.resize(read);
    return content;
}

void write_file(const std::wstring& path, const Bytes& content) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
}

// One 64-bit number from the two halves, in units of 100 ns. A file that cannot be queried gives
// 0.
uint64_t write_time(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
    return (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
           data.ftLastWriteTime.dwLowDateTime;
}

// Tests refer to these by position: 1 is the empty file, 2 is lib\one.dll and 3 is
// lib\deep\two.dll. A change of order changes what they check.
std::vector<File> sample_files() {
    std::vector<File> files = {
        {L"app.exe", Bytes(70000, 'e')},         {L"empty.txt", ""},
        {L"lib\\one.dll", Bytes(50000, '1')},    {L"lib\\deep\\two.dll", Bytes(3000, '2')},
        {L"data\\three.bin", Bytes(90000, '3')}, {L"data\\last.bin", Bytes(200000, '4')}};
    for (size_t i = 0; i < files.size(); ++i) {
        for (size_t j = 0; j < files[i].content.size(); j += 97) {
            // Every 97th byte depends on the file and the offset: in file 2, offset 97 gets 2 * 31
            // + 97 = 159.
            files[i].content[j] = static_cast<char>(i * 31 + j);
        }
    }
    return files;
}

void expect_tree(const std::wstring& target, const std::vector<File>& files) {
    for (const File& file : files) {
        // A missing file fails too, since no value never equals content. Files in the target that
        // are not listed go unnoticed.
        EXPECT_EQ(read_file(target + L"\\" + file.name), file.content) << file.name.c_str();
    }
}

// Every case for the index a build writes today, and for the one without digests that images
// built before them carry.
class Index : public ::testing::TestWithParam<uint32_t> {
  protected:
    void SetUp() override {
        files = sample_files();
        image = make_image(files, GetParam());
    }
    // Unpacks the whole image into a new target and notes each file's write time. The times are
    // appended, so a test that calls this more than once has to clear them in between.
    std::wstring first_start(const wchar_t* name) {
        std::wstring target = fresh_target(name);
        EXPECT_TRUE(unpack(image));
        expect_tree(target, files);
        for (size_t i = 0; i < files.size(); ++i) {
            times.push_back(write_time(target + L"\\" + files[i].name));
        }
        Sleep(20); // a rewrite must show in the write times
        return target;
    }
    std::vector<File> files;
    Image image;
    // Runs parallel to files: times[i] belongs to files[i].
    std::vector<uint64_t> times;
};

TEST_P(Index, AllCurrentNeverReadsTheStream) {
    std::wstring target = first_start(L"current");
    // Cut right after the header: any read of the stream would fail.
    EXPECT_TRUE(unpack(cut_at(image, files, 3)));
    EXPECT_TRUE(unpack_started_early(cut_at(image, files, 3)));
    expect_tree(target, files);
    for (size_t i = 0; i < files.size(); ++i) {
        // Empty files are left out, as they may be written again without any read of the stream.
        if (!files[i].content.empty()) {
            EXPECT_EQ(write_time(target + L"\\" + files[i].name), times[i]) << i;
        }
    }
}

TEST_P(Index, EmptyEntriesAreWrittenWithoutTheStream) {
    std::wstring target = first_start(L"empty");
    // First a file with wrong content that has to be emptied, then one that is gone; with only the
    // header left, neither can come from the stream.
    write_file(target + L"\\empty.txt", "stale");
    EXPECT_TRUE(unpack(cut_at(image, files, 3)));
    EXPECT_EQ(read_file(target + L"\\empty.txt"), Bytes());
    DeleteFileW((target + L"\\empty.txt").c_str());
    EXPECT_TRUE(unpack(cut_at(image, files, 3)));
    EXPECT_EQ(read_file(target + L"\\empty.txt"), Bytes());
}

TEST_P(Index, StaleFileIsWrittenReadingOnlyUpToIt) {
    // The first entry, one in a nested folder midway, and the last.
    for (size_t stale : {size_t(0), size_t(3), files.size() - 1}) {
        std::wstring target = first_start((L"stale" + std::to_wstring(stale)).c_str());
        write_file(target + L"\\" + files[stale].name, "other content");
        // Checksummed ahead before the walk reaches it, the stale file is still written.
        EXPECT_TRUE(unpack_started_early(cut_at(image, files, image.entry_ends[stale])));
        expect_tree(target, files);
        for (size_t i = 0; i < files.size(); ++i) {
            if (i != stale && !files[i].content.empty()) {
                EXPECT_EQ(write_time(target + L"\\" + files[i].name), times[i]) << i;
            }
        }
        times.clear();
    }
}

TEST_P(Index, MissingFileIsWritten) {
    std::wstring target = first_start(L"missing");
    DeleteFileW((target + L"\\lib\\deep\\two.dll").c_str());
    // Entry 3 is the deleted file, so the payload holds just enough to restore it.
    EXPECT_TRUE(unpack(cut_at(image, files, image.entry_ends[3])));
    expect_tree(target, files);
}

TEST_P(Index, IndexThatDoesNotBelongToThePayloadIsIgnored) {
    std::wstring target = first_start(L"foreign");
    write_file(target + L"\\lib\\one.dll", "stale");
    uint64_t stale_time = write_time(target + L"\\lib\\one.dll");

    // The index claims the stale file is current; its binding no longer holds.
    Image forged = image;
    forged.index = make_index(files, image.payload, {{2, entry_checksum("stale")}}, GetParam());
    // Flips one bit in the last byte, which belongs to the binding; the rest of the index stays
    // well formed.
    forged.index.back() ^= 1;
    EXPECT_FALSE(unpack(forged));
    EXPECT_FALSE(unpack_started_early(forged));

    // Bound to another payload of the same length.
    Image other = image;
    // With equal lengths the length field matches, so only the binding can tell the two payloads
    // apart.
    other.index = make_index(files, Bytes(image.payload.size(), 'x'), {}, GetParam());
    EXPECT_FALSE(unpack(other));

    Image damaged = image;
    damaged.index.resize(damaged.index.size() - 1);
    EXPECT_FALSE(unpack(damaged));

    EXPECT_EQ(read_file(target + L"\\lib\\one.dll"), Bytes("stale"));
    EXPECT_EQ(write_time(target + L"\\lib\\one.dll"), stale_time) << "nothing written";
}

// Rebinds an index after a change, so that only the structure checks can refuse it.
Bytes rebound(Bytes index, const Bytes& payload) {
    // Drops the old 8-byte binding first, so that the new one covers just the changed index bytes.
    index.resize(index.size() - 8);
    put_binding(index, payload);
    return index;
}

TEST_P(Index, MalformedIndexesAreIgnoredWithNothingWritten) {
    std::wstring target = fresh_target(L"malformed");
    // Each row overwrites bytes at an offset of the index. For one entry too many, the low byte of
    // the count goes from 6 to 7; for the name too long, the length becomes 0x0400, or 1024 units.
    const struct {
        const char* name;
        size_t offset;
        Bytes bytes;
    } damages[] = {
        {"magic", 0, "QZIY"},
        {"version", 4, Bytes("\x01\0\0\0", 4)},
        // The entries then have another layout, which the index's end gives away.
        {"the other version", 4,
         Bytes(1, static_cast<char>(GetParam() == format::index_version
                                        ? format::index_version_without_digests
                                        : format::index_version)) +
             Bytes(3, '\0')},
        {"payload length", 8, Bytes("\x01", 1)},
        {"entry count too large", 16, Bytes("\xff\xff\xff\xff\xff\xff\xff\x7f", 8)},
        {"entry count one more", 16, Bytes(1, static_cast<char>(files.size() + 1))},
        {"empty name", 24, Bytes("\0\0", 2)},
        {"name too long", 24, Bytes("\x00\x04", 2)},
        {"zero unit in a name", 26, Bytes("\0\0", 2)},
    };
    for (const auto& damage : damages) {
        Image broken = image;
        // Replaces as many bytes as it inserts, so everything behind the damage stays at its
        // offset.
        broken.index.replace(damage.offset, damage.bytes.size(), damage.bytes);
        broken.index = rebound(broken.index, broken.payload);
        EXPECT_FALSE(unpack(broken, false)) << damage.name;
    }
    Image zero_checksum = image;
    // Entry 1 claims a checksum of 0, the value file_checksum gives when it can make none; an
    // index holding it is refused.
    zero_checksum.index = make_index(files, image.payload, {{1, 0}}, GetParam());
    EXPECT_FALSE(unpack(zero_checksum, false));
    EXPECT_EQ(GetFileAttributesW(target.c_str()), INVALID_FILE_ATTRIBUTES) << "nothing written";
}

INSTANTIATE_TEST_SUITE_P(Versions, Index,
                         ::testing::Values(format::index_version,
                                           format::index_version_without_digests));

TEST(IndexWithoutOne, NoIndexMeansThePlainPath) {
    fresh_target(L"none");
    // False with a null index tells the caller that nothing was unpacked this way.
    EXPECT_FALSE(
        payload::unpack_with_index(reinterpret_cast<const unsigned char*>("QZY"), 3, nullptr, 0));
}

} // namespace

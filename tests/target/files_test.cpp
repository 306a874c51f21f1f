// Directory creation and the file checksum on the real file system of the Wine prefix.
#include "paths/directories.h"
#include "paths/expand.h"
#include "payload/checksum.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <string>
#include <windows.h>
#include <winioctl.h>
#include <zlib.h>

namespace {

// Exercises directory creation and file checksums by calling the real functions on folders and
// files made under an unused temp path, then looking at the disk through Win32. The record of
// created directories and the count of creation calls belong to the process, so tests compare with
// counts taken just before a step, not with fixed numbers. Cases that end the process, or that
// would swell the shared cache, run as death tests in a child process. Checksums are held against
// zlib's CRC-32, with 0 standing for "none could be made".
std::wstring fresh_directory(const wchar_t* name) {
    std::wstring path = test_support::unused_temp_path(L"onefile-files-test-", name);
    CreateDirectoryW(path.c_str(), nullptr);
    return path;
}

// INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so without the first test
// a missing path would pass as a directory.
bool is_directory(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Replaces whatever the path held. It returns void because ASSERT_NE needs that; a failed
// assertion leaves only this helper, and the calling test goes on.
void write_file(const std::wstring& path, const std::string& content) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    if (!content.empty()) {
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    }
    CloseHandle(file);
}

bool in_cache(const std::wstring& directory) {
    // Compares text, not files: case and spelling must match the entry exactly.
    for (int i = 0; i < paths::created_directory_count(); ++i) {
        if (directory == paths::created_directory(i)) {
            return true;
        }
    }
    return false;
}

TEST(Directories, MissingChainIsMadeOnceAndRemembered) {
    const std::wstring base = fresh_directory(L"chain");
    paths::create_containing_directories((base + L"\\A\\B\\f.dll").c_str());

    wchar_t home[paths::path_capacity];
    ASSERT_TRUE(paths::expand_path_spec(home, L"{HOME}", paths::path_capacity));
    EXPECT_TRUE(in_cache(home)) << "a walk up seeds the cache with the profile directory";

    EXPECT_TRUE(is_directory(base + L"\\A"));
    EXPECT_TRUE(is_directory(base + L"\\A\\B"));
    EXPECT_TRUE(in_cache(base + L"\\A"));
    EXPECT_TRUE(in_cache(base + L"\\A\\B"));

    // Both counts are taken after the first walk, so the second path, in the same folder, must
    // leave them as they are.
    unsigned long calls = paths::directory_creation_calls();
    int cached = paths::created_directory_count();
    paths::create_containing_directories((base + L"\\A\\B\\g.dll").c_str());
    EXPECT_EQ(paths::directory_creation_calls(), calls) << "a cached directory costs no call";
    EXPECT_EQ(paths::created_directory_count(), cached);

    // Exact comparison: another spelling of the same directory is a new entry.
    paths::create_containing_directories((base + L"\\a\\B\\h.dll").c_str());
    // Just one call: the file system ignores case, so a\B is already there and the walk has no
    // need to go up and try a.
    EXPECT_EQ(paths::directory_creation_calls(), calls + 1);
    EXPECT_TRUE(in_cache(base + L"\\a\\B"));
}

TEST(Directories, NothingToMakeForDrivesAndBarePaths) {
    unsigned long calls = paths::directory_creation_calls();
    // The containing part is a bare drive, nothing at all, or the root: none of them is a folder
    // that could be made.
    paths::create_containing_directories(L"C:\\f.dll");
    paths::create_containing_directories(L"f.dll");
    paths::create_containing_directories(L"\\f.dll");
    EXPECT_EQ(paths::directory_creation_calls(), calls);
    EXPECT_TRUE(paths::ensure_directory(L"C:"));
    EXPECT_EQ(paths::directory_creation_calls(), calls);
}

// Windows reports a name as already existing whether a file or a folder holds it. The result is
// true and the path is cached, so true from ensure_directory does not prove that a folder is
// there.
TEST(Directories, FileStandingWhereADirectoryIsNeededCountsAsPresent) {
    const std::wstring base = fresh_directory(L"blocked");
    write_file(base + L"\\F", "not a directory");
    EXPECT_TRUE(paths::ensure_directory((base + L"\\F").c_str()));
    EXPECT_TRUE(in_cache(base + L"\\F"));
    EXPECT_FALSE(is_directory(base + L"\\F"));
}

TEST(Directories, DirectoryThatCannotBeMadeIsFalse) {
    const std::wstring base = fresh_directory(L"invalid");
    // Windows forbids the character | in file names. The parent exists, so the name alone makes
    // the creation fail, and a failed path must stay out of the cache.
    EXPECT_FALSE(paths::ensure_directory((base + L"\\bad|name").c_str()));
    EXPECT_FALSE(in_cache(base + L"\\bad|name"));
}

// Every folder made is remembered, past any fixed number: folders below the target folder are
// held through the cache, and a sealed start holds every folder of its release.
TEST(Directories, CacheGrowsWithTheTree) {
    // In a process of its own: the cache lives as long as the process.
    EXPECT_EXIT(
        {
            const std::wstring base = fresh_directory(L"many");
            bool all_true = true;
            for (int i = 0; i < 1100; ++i) {
                // The &= does not short-circuit, so all 1100 folders, 0 to 1099, are tried even
                // after a failure. The last one made must also be the last cache entry.
                all_true &= paths::ensure_directory((base + L"\\" + std::to_wstring(i)).c_str());
            }
            const int count = paths::created_directory_count();
            bool ok = all_true && count >= 1100 && is_directory(base + L"\\1099") &&
                      paths::created_directory(count - 1) == base + L"\\1099";
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Directories, OverlongPathAborts) {
    // Three characters of drive and root plus 4093 make 4096, before the terminating zero.
    std::wstring path = L"C:\\" + std::wstring(4093, L'x');
    EXPECT_EXIT(paths::create_containing_directories(path.c_str()), ::testing::ExitedWithCode(3),
                "");
}

uint32_t crc(const std::string& content) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                       static_cast<uInt>(content.size())));
}

// Missing, empty, directory and locked all give 0, so a caller cannot tell these cases apart by
// the value.
TEST(Checksum, ZeroWhenNoChecksumCanBeMade) {
    const std::wstring base = fresh_directory(L"checksum");
    EXPECT_EQ(payload::file_checksum((base + L"\\missing").c_str()), 0u);
    write_file(base + L"\\empty", "");
    EXPECT_EQ(payload::file_checksum((base + L"\\empty").c_str()), 0u);
    EXPECT_EQ(payload::file_checksum(base.c_str()), 0u) << "a directory";

    write_file(base + L"\\locked", "content");
    // Share mode 0 refuses every other open while the handle lives. The same file gives its real
    // CRC once the handle is closed, which shows that the lock caused the 0.
    HANDLE holder = CreateFileW((base + L"\\locked").c_str(), GENERIC_READ, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(payload::file_checksum((base + L"\\locked").c_str()), 0u);
    CloseHandle(holder);
    EXPECT_EQ(payload::file_checksum((base + L"\\locked").c_str()), crc("content"));
}

TEST(Checksum, CrcOfZeroIsReportedAsOne) {
    const std::string zero_crc("crc zero\xd0\xcfS\xe8", 12);
    // If these 12 bytes did not have a CRC of 0, the expectation of 1 below would prove nothing.
    // The 1 keeps such content apart from the 0 that means no checksum.
    ASSERT_EQ(crc(zero_crc), 0u);
    const std::wstring base = fresh_directory(L"zero");
    write_file(base + L"\\z", zero_crc);
    EXPECT_EQ(payload::file_checksum((base + L"\\z").c_str()), 1u);
    write_file(base + L"\\plain", "plain");
    EXPECT_EQ(payload::file_checksum((base + L"\\plain").c_str()), crc("plain"));
}

TEST(Checksum, FilesAbove4GiBAreChecksummedWhole) {
    const std::wstring base = fresh_directory(L"large");
    const std::wstring path = base + L"\\sparse";
    // 4 GiB + 7 bytes: all zeros but the last byte. Checksumming only the low 32 bits of
    // the size would see just 7 zero bytes.
    const uint64_t size = (1ull << 32) + 7;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    // Marked sparse before the seek, so the skipped range need not take up 4 GiB of disk.
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER last;
    // The offset is 4 GiB + 6; one byte written there makes the size 4 GiB + 7, and the gap before
    // it reads as zeros.
    last.QuadPart = static_cast<LONGLONG>(size - 1);
    SetFilePointerEx(file, last, nullptr, FILE_BEGIN);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, "x", 1, &written, nullptr));
    CloseHandle(file);

    // The expected CRC: 4 GiB + 6 zero bytes, then "x", computed in pieces.
    std::string zeros(1 << 24, '\0');
    uLong expected = crc32(0, Z_NULL, 0);
    // zlib takes a 32-bit length, too small for one call. With a buffer of 16 MiB this makes 256
    // full pieces and a last one of 6 bytes.
    for (uint64_t left = size - 1; left > 0;) {
        uInt k = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
        expected = crc32(expected, reinterpret_cast<const Bytef*>(zeros.data()), k);
        left -= k;
    }
    expected = crc32(expected, reinterpret_cast<const Bytef*>("x"), 1);
    EXPECT_EQ(payload::file_checksum(path.c_str()), static_cast<uint32_t>(expected));
    DeleteFileW(path.c_str());
}

} // namespace

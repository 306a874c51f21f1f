// The steps of a warm start, one at a time and under Wine, through the bootstrap
// runtime's own stream reader and file checksum, so that a start's time can be split
// into its parts. Each mode prints "key=value" lines; "seconds" covers the step only,
// not the process start.
//
//   steps walk PAYLOAD     read the archive stream of a payload file to its terminator,
//                          decompressing every entry and discarding its content
//   steps checksum LIST    file_checksum of every file; LIST lines are "<checksum> <path>"
//                          and "current" counts the files whose checksum matches
//   steps checksum-cores LIST  the same on one thread per core
//   steps read LIST [THREADS]  the checksum of every file read through a 1 MiB buffer
//                          with ReadFile and the runtime's fast CRC, without a size query or
//                          a mapping, on THREADS threads (default 1)
//   steps read-cores LIST  the same on one thread per core
//   steps read-at LIST [THREADS]  the same, each file opened with NtCreateFile by its name
//                          relative to a handle of the folder that holds every listed file
//   steps create LIST FOLDER  make every listed file anew, empty, below FOLDER (in place of
//                          the folder that holds every listed file), each folder on the way
//                          made once: the file-system calls of a first start without content
//   steps map LIST         open, size, map and unmap every file without reading it
//   steps open LIST        open, size and close every file
//   steps crc MIB          crc32 over MIB MiB in memory: the checksum's arithmetic alone
//   steps crcfile FILE     crc32 over a mapping of the whole file, as the entry index's
//                          binding check does over the payload
//   steps sha256 MIB       the runtime's SHA-256 (the system's CNG) over MIB MiB in memory, in
//                          the 1 MiB pieces a sealed start reads: the digest's arithmetic alone
#include "payload/attached.h"
#include "payload/checksum.h"
#include "payload/crc.h"
#include "payload/sha256.h"
#include "payload/stream.h"

#include <onefile/format.h>
#include <windows.h>
#include <winternl.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

// The runtime's reader names the attached payload; this program reads payload files
// instead and never opens the attached one.
namespace payload {

const AttachedData& attached() {
    static const AttachedData none = {nullptr, 0, nullptr, 0, L"", 0, 0};
    return none;
}

} // namespace payload

namespace {

double now_seconds() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

[[noreturn]] void fail(const char* what, const wchar_t* detail) {
    fprintf(stderr, "steps: %s: %ls (error %lu)\n", what, detail, GetLastError());
    exit(2);
}

struct ListedFile {
    uint32_t checksum;
    std::wstring path;
};

std::vector<ListedFile> read_list(const wchar_t* list_path) {
    FILE* list = _wfopen(list_path, L"rb");
    if (!list) {
        fail("cannot read list", list_path);
    }
    std::vector<ListedFile> files;
    char line[8192];
    while (fgets(line, sizeof line, list)) {
        char* end = nullptr;
        const unsigned long checksum = strtoul(line, &end, 10);
        if (end == line || *end != ' ') {
            continue;
        }
        std::string path(end + 1);
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) {
            path.pop_back();
        }
        const int units =
            MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
        std::wstring wide(static_cast<size_t>(units), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(),
                            units);
        files.push_back({static_cast<uint32_t>(checksum), wide});
    }
    fclose(list);
    return files;
}

HANDLE open_for_checksum(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

uint64_t read_number(unsigned count) {
    unsigned char bytes[8];
    payload::read_payload_bytes(bytes, count);
    uint64_t value = 0;
    for (unsigned i = count; i > 0; --i) {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

// A whole file mapped read-only, as the loader maps the image's payload section; the
// mapping stays until the process ends.
const unsigned char* map_whole_file(const wchar_t* path, uint64_t& length) {
    HANDLE file =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail("cannot open", path);
    }
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    length = static_cast<uint64_t>(size.QuadPart);
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const auto* bytes =
        mapping ? static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0))
                : nullptr;
    if (!bytes) {
        fail("cannot map", path);
    }
    return bytes;
}

// crc32 takes a 32-bit length.
uLong crc_of(const unsigned char* bytes, uint64_t count) {
    uLong crc = crc32(0, Z_NULL, 0);
    while (count > 0) {
        const uInt k = static_cast<uInt>(count < (1u << 30) ? count : (1u << 30));
        crc = crc32(crc, bytes, k);
        bytes += k;
        count -= k;
    }
    return crc;
}

int walk(const wchar_t* payload_path) {
    uint64_t length = 0;
    const unsigned char* bytes = map_whole_file(payload_path, length);
    static unsigned char discard[32768];
    const double start = now_seconds();
    payload::open_payload_stream(bytes, length);
    uint64_t entries = 0;
    uint64_t content = 0;
    for (;; ++entries) {
        bool empty_name = true;
        for (;;) {
            const uint64_t unit = read_number(2);
            if (unit == 0) {
                break;
            }
            empty_name = false;
        }
        if (empty_name) {
            break;
        }
        uint64_t left = read_number(8);
        read_number(4);
        content += left;
        while (left > 0) {
            const uint64_t k = left < sizeof discard ? left : sizeof discard;
            payload::read_payload_bytes(discard, k);
            left -= k;
        }
    }
    payload::close_payload_stream();
    printf("entries=%llu\ncontent_bytes=%llu\nseconds=%.6f\n",
           static_cast<unsigned long long>(entries), static_cast<unsigned long long>(content),
           now_seconds() - start);
    return 0;
}

// The pass on the given number of threads, each taking the next file in the list; on one
// thread per core it is the least a start that checksums every file can spend on it.
std::vector<ListedFile> listed;
std::atomic<size_t> next_file{0};
std::atomic<size_t> current_files{0};

uint32_t (*checksum_of)(const wchar_t* path);

// Reads until ReadFile reports the end, then closes the file; each thread has a buffer of
// its own.
uint32_t read_and_close(HANDLE file) {
    static thread_local unsigned char buffer[1 << 20];
    uint32_t crc = 0;
    DWORD got = 0;
    BOOL ok;
    while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr)) && got > 0) {
        crc = payload::crc32_of(crc, buffer, got);
    }
    CloseHandle(file);
    return ok ? onefile::format::entry_checksum(crc) : 0;
}

uint32_t read_checksum(const wchar_t* path) {
    HANDLE file = open_for_checksum(path);
    return file == INVALID_HANDLE_VALUE ? 0 : read_and_close(file);
}

HANDLE root_folder;
size_t root_length; // units of the folder's path, its last separator included

void open_root_folder() {
    const std::wstring& first = listed.front().path;
    root_length = first.rfind(L'\\') + 1;
    for (const ListedFile& f : listed) {
        while (root_length > 0 && f.path.compare(0, root_length, first, 0, root_length) != 0) {
            root_length = first.rfind(L'\\', root_length - 2) + 1;
        }
    }
    const std::wstring root = first.substr(0, root_length);
    root_folder = CreateFileW(root.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (root_folder == INVALID_HANDLE_VALUE) {
        fail("cannot open the folder", root.c_str());
    }
}

uint32_t read_at_checksum(const wchar_t* path) {
    constexpr ULONG open_existing = 1;              // FILE_OPEN
    constexpr ULONG synchronous_file = 0x20 | 0x40; // ..._IO_NONALERT, NON_DIRECTORY_FILE
    const wchar_t* relative = path + root_length;
    UNICODE_STRING name;
    name.Buffer = const_cast<wchar_t*>(relative);
    name.Length = static_cast<USHORT>(wcslen(relative) * sizeof(wchar_t));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, root_folder, nullptr);
    IO_STATUS_BLOCK status;
    HANDLE file;
    if (NtCreateFile(&file, GENERIC_READ | SYNCHRONIZE, &attributes, &status, nullptr, 0,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, open_existing,
                     synchronous_file, nullptr, 0) < 0) {
        return 0;
    }
    return read_and_close(file);
}

DWORD WINAPI checksum_next_files(void*) {
    for (size_t i; (i = next_file++) < listed.size();) {
        current_files += checksum_of(listed[i].path.c_str()) == listed[i].checksum;
    }
    return 0;
}

int checksum(const wchar_t* list_path, DWORD thread_count, uint32_t (*how)(const wchar_t*)) {
    listed = read_list(list_path);
    checksum_of = how;
    const double start = now_seconds();
    std::vector<HANDLE> threads;
    for (DWORD i = 1; i < thread_count; ++i) {
        threads.push_back(CreateThread(nullptr, 0, checksum_next_files, nullptr, 0, nullptr));
    }
    checksum_next_files(nullptr);
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    printf("files=%zu\ncurrent=%zu\nthreads=%lu\nseconds=%.6f\n", listed.size(),
           current_files.load(), thread_count, now_seconds() - start);
    return 0;
}

// Every file-system call that file_checksum makes, without reading the content.
int map_only(const wchar_t* list_path) {
    const auto files = read_list(list_path);
    const double start = now_seconds();
    size_t mapped = 0;
    for (const ListedFile& f : files) {
        HANDLE file = open_for_checksum(f.path);
        if (file == INVALID_HANDLE_VALUE) {
            continue;
        }
        LARGE_INTEGER size;
        GetFileSizeEx(file, &size);
        if (HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr)) {
            if (void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) {
                ++mapped;
                UnmapViewOfFile(view);
            }
            CloseHandle(mapping);
        }
        CloseHandle(file);
    }
    printf("files=%zu\nmapped=%zu\nseconds=%.6f\n", files.size(), mapped, now_seconds() - start);
    return 0;
}

int open_only(const wchar_t* list_path) {
    const auto files = read_list(list_path);
    const double start = now_seconds();
    size_t opened = 0;
    for (const ListedFile& f : files) {
        HANDLE file = open_for_checksum(f.path);
        if (file == INVALID_HANDLE_VALUE) {
            continue;
        }
        LARGE_INTEGER size;
        opened += GetFileSizeEx(file, &size) != 0;
        CloseHandle(file);
    }
    printf("files=%zu\nopened=%zu\nseconds=%.6f\n", files.size(), opened, now_seconds() - start);
    return 0;
}

// Makes the folder and its missing ancestors once each, outermost first.
void make_folders(const std::wstring& folder, std::set<std::wstring>& made) {
    if (folder.empty() || made.count(folder) != 0) {
        return;
    }
    const size_t separator = folder.rfind(L'\\');
    if (separator != std::wstring::npos && separator > 2) {
        make_folders(folder.substr(0, separator), made);
    }
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        fail("cannot make the folder", folder.c_str());
    }
    made.insert(folder);
}

int create_files(const wchar_t* list_path, const wchar_t* folder) {
    listed = read_list(list_path);
    open_root_folder();
    CloseHandle(root_folder);
    const std::wstring base = std::wstring(folder) + L"\\";
    std::set<std::wstring> made;
    const double start = now_seconds();
    for (const ListedFile& f : listed) {
        const std::wstring path = base + f.path.substr(root_length);
        make_folders(path.substr(0, path.rfind(L'\\')), made);
        // As the bootstrap opens a file it writes.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            fail("cannot make the file", path.c_str());
        }
        CloseHandle(file);
    }
    printf("files=%zu\nfolders=%zu\nseconds=%.6f\n", listed.size(), made.size(),
           now_seconds() - start);
    return 0;
}

int crc_in_memory(const wchar_t* mebibytes) {
    const size_t size = static_cast<size_t>(wcstoul(mebibytes, nullptr, 10)) << 20;
    std::vector<unsigned char> buffer(size);
    for (size_t i = 0; i < size; ++i) {
        buffer[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    }
    const double start = now_seconds();
    const uLong crc = crc_of(buffer.data(), size);
    printf("bytes=%zu\ncrc=%lu\nseconds=%.6f\n", size, crc, now_seconds() - start);
    return 0;
}

int sha256_in_memory(const wchar_t* mebibytes) {
    const size_t size = static_cast<size_t>(wcstoul(mebibytes, nullptr, 10)) << 20;
    std::vector<unsigned char> buffer(size);
    for (size_t i = 0; i < size; ++i) {
        buffer[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    }
    payload::Sha256 hash;
    unsigned char digest[payload::sha256_bytes];
    const double start = now_seconds();
    bool hashed = payload::open_sha256() && payload::sha256_start(hash);
    for (size_t at = 0; hashed && at < size; at += 1 << 20) {
        hashed = payload::sha256_add(hash, buffer.data() + at, 1 << 20);
    }
    hashed = hashed && payload::sha256_finish(hash, digest);
    const double seconds = now_seconds() - start;
    if (!hashed) {
        fail("no SHA-256 from the system", mebibytes);
    }
    printf("bytes=%zu\ndigest_first_byte=%u\nseconds=%.6f\n", size, digest[0], seconds);
    return 0;
}

int crc_of_file(const wchar_t* path) {
    uint64_t length = 0;
    const unsigned char* bytes = map_whole_file(path, length);
    const double start = now_seconds();
    const uLong crc = crc_of(bytes, length);
    printf("bytes=%llu\ncrc=%lu\nseconds=%.6f\n", static_cast<unsigned long long>(length), crc,
           now_seconds() - start);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const bool threads_given =
        argc == 4 && (wcscmp(argv[1], L"read") == 0 || wcscmp(argv[1], L"read-at") == 0);
    const bool folder_given = argc == 4 && wcscmp(argv[1], L"create") == 0;
    if (argc != 3 && !threads_given && !folder_given) {
        fprintf(stderr, "usage: steps "
                        "walk|checksum|checksum-cores|read|read-cores|read-at|create|map|open|crc|"
                        "crcfile ARG [THREADS|FOLDER]\n");
        return 2;
    }
    const std::wstring mode = argv[1];
    if (mode == L"walk") {
        return walk(argv[2]);
    }
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    // Any file, as the plain unpacker checks all but the first.
    auto any_file = [](const wchar_t* path) { return payload::file_checksum(path); };
    if (mode == L"checksum") {
        return checksum(argv[2], 1, any_file);
    }
    if (mode == L"checksum-cores") {
        return checksum(argv[2], system.dwNumberOfProcessors, any_file);
    }
    const DWORD threads = threads_given ? wcstoul(argv[3], nullptr, 10) : 1;
    if (mode == L"read") {
        return checksum(argv[2], threads, read_checksum);
    }
    if (mode == L"read-at") {
        listed = read_list(argv[2]);
        open_root_folder();
        return checksum(argv[2], threads, read_at_checksum);
    }
    if (mode == L"read-cores") {
        return checksum(argv[2], system.dwNumberOfProcessors, read_checksum);
    }
    if (mode == L"create" && folder_given) {
        return create_files(argv[2], argv[3]);
    }
    if (mode == L"map") {
        return map_only(argv[2]);
    }
    if (mode == L"open") {
        return open_only(argv[2]);
    }
    if (mode == L"crc") {
        return crc_in_memory(argv[2]);
    }
    if (mode == L"sha256") {
        return sha256_in_memory(argv[2]);
    }
    if (mode == L"crcfile") {
        return crc_of_file(argv[2]);
    }
    fprintf(stderr, "steps: unknown mode\n");
    return 2;
}

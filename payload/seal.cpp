#include "payload/seal.h"

#include "base/handles.h"
#include "base/report.h"
#include "paths/files.h"
#include "payload/checksum.h"
#include "payload/sha256.h"

#include <cstdlib>
#include <cstring>
#include <windows.h>

namespace payload {
namespace {

bool sealed = false;

// Every file held, kept open until the process ends; written by the checking threads and the
// writer alike.
SRWLOCK held_lock = SRWLOCK_INIT;
HANDLE* held_files = nullptr;
size_t held_count = 0;
size_t held_capacity = 0;

void hold(HANDLE file) {
    AcquireSRWLockExclusive(&held_lock);
    if (held_count == held_capacity) {
        size_t capacity = held_capacity ? 2 * held_capacity : 1024;
        auto* grown = static_cast<HANDLE*>(realloc(held_files, capacity * sizeof(HANDLE)));
        if (!grown) {
            ReleaseSRWLockExclusive(&held_lock);
            base::stop_out_of_memory();
        }
        held_files = grown;
        held_capacity = capacity;
    }
    held_files[held_count++] = file;
    ReleaseSRWLockExclusive(&held_lock);
}

// Reads the open file from where it stands through buffer: true when it holds exactly size
// bytes whose SHA-256 is digest.
bool holds_content(HANDLE file, uint64_t size, const unsigned char* digest, unsigned char* buffer) {
    Sha256 hash;
    if (!sha256_start(hash)) {
        return false;
    }
    bool same = read_exactly(file, size, buffer, [&hash](const unsigned char* bytes, DWORD count) {
        return sha256_add(hash, bytes, count);
    });
    unsigned char found[sha256_bytes];
    return sha256_finish(hash, found) && same && memcmp(found, digest, sha256_bytes) == 0;
}

} // namespace

void begin_sealing() {
    if (!open_sha256()) {
        base::stop_with_message("Error, couldn't load the system's SHA-256 to check the files.");
    }
    sealed = true;
}

bool sealing() {
    return sealed;
}

bool seal_file(const wchar_t* path, uint64_t size, const unsigned char* digest,
               unsigned char* buffer, paths::FolderMemo* memo, bool main) {
    // Read sharing only: the application and other starts may read the file, no one may
    // write, rename or delete it while this start holds it.
    base::FileHandle file(open_own_file(path, FILE_FLAG_SEQUENTIAL_SCAN, memo, FILE_SHARE_READ));
    // open_own_file took a file with one name only. Windows opens a link as itself, and a link
    // has no content, so a file that should hold some is told by its content alone; for an
    // empty one the attributes must tell. Under Wine a symbolic link to a file opens as that
    // file, and only the path it reached tells; that costs a call to the server per file,
    // paid for the main file, which the launch checks that way too.
    if (!file || (size == 0 && !paths::is_single_plain_file(file.get())) ||
        (main && !paths::is_reached_in_target(file.get(), path)) ||
        !holds_content(file.get(), size, digest, buffer)) {
        return false;
    }
    if (main) {
        HANDLE copy = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), file.get(), GetCurrentProcess(), &copy, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
            keep_main_file(copy);
        }
    }
    hold(file.release());
    return true;
}

namespace {

// The buffer that written files are checked through. Files are written, and so checked, by one
// thread at a time (the writer, or the main thread when there is none): one buffer, made with
// the first written file and kept, spares a first start an allocation of 1 MiB per file.
unsigned char* written_check_buffer = nullptr;

unsigned char* check_buffer() {
    if (!written_check_buffer) {
        written_check_buffer = static_cast<unsigned char*>(malloc(read_buffer_bytes));
        if (!written_check_buffer) {
            base::stop_out_of_memory();
        }
    }
    return written_check_buffer;
}

} // namespace

bool seal_written_file(const wchar_t* path, uint64_t size, const unsigned char* digest) {
    return seal_file(path, size, digest, check_buffer(), nullptr, false);
}

bool file_has_content(HANDLE file, uint64_t size, const unsigned char* digest) {
    LARGE_INTEGER start{};
    bool same = SetFilePointerEx(file, start, nullptr, FILE_BEGIN) &&
                holds_content(file, size, digest, check_buffer());
    // Left at its start, as a file that is written next must be.
    return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && same;
}

} // namespace payload

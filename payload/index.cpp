#include "payload/index.h"

#include "base/handles.h"
#include "paths/directories.h"
#include "paths/expand.h"
#include "paths/files.h"
#include "paths/program.h"
#include "payload/checksum.h"
#include "payload/crc.h"
#include "payload/progress.h"
#include "payload/seal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <onefile/format.h>
#include <windows.h>

namespace payload {
namespace {

namespace format = onefile::format;

// How far the helpers may run ahead of the caller when two entries may name one file: after
// a first write their results are then dropped, so this bounds the files checksummed twice
// in a start that writes. With distinct files nothing is dropped and they run freely.
constexpr uint64_t lookahead = 64;
// Threads that checksum ahead of the caller, which helps them. Most of a file's cost under
// Wine is the wineserver's work for its open and close, and the server answers one call at
// a time, so threads beyond the cores only queue there; two in all, as measured so far.
constexpr unsigned helper_count = 1;
// Each checking thread reads files through a buffer of its own.

enum : uint8_t { unclaimed, claimed, done };

struct Index {
    const unsigned char* payload;
    uint64_t payload_length;
    const unsigned char* bytes;
    uint64_t length;
    uint64_t count;
    bool has_digests;
    const unsigned char** entries; // where each entry starts
    uint32_t* sums;
    std::atomic<uint8_t>* states;
    // Whether the entry's size is in the splash bar's total already.
    std::atomic<bool>* counted;
    // Sealed: whether every folder of the entry's path was made or met, checked and held before
    // the checks began, which then need not look at them again.
    bool* folders_held;
    std::atomic<uint64_t> next_claim;
    std::atomic<uint64_t> caller_position;
    std::atomic<bool> stop;
    base::Thread helpers[helper_count];
    unsigned char* caller_buffer;
    bool distinct_files;
    // The target folder was not there when the index opened: no file in it was either.
    bool target_absent;
};

Index index;
// The calling thread's folders found real.
paths::FolderMemo caller_memo;

// Claims the next entry not yet taken by either thread, within the lookahead window.
bool claim(uint64_t& number) {
    uint64_t next = index.next_claim.load();
    for (;;) {
        if (index.stop.load() || next >= index.count ||
            (!index.distinct_files && next > index.caller_position.load() + lookahead)) {
            return false;
        }
        if (index.next_claim.compare_exchange_weak(next, next + 1)) {
            number = next;
            index.states[number].store(claimed);
            return true;
        }
    }
}

// The file checksum of a file that should hold size bytes, read through buffer with the size
// from the index (see read_exactly). 0, which never matches, when the file cannot be read or
// its length differs, and for an empty file, which is written on every start as the plain
// unpacker does.
uint32_t read_through(HANDLE file, uint64_t size, unsigned char* buffer) {
    uint32_t crc = 0;
    bool whole = read_exactly(file, size, buffer, [&crc](const unsigned char* bytes, DWORD count) {
        crc = crc32_of(crc, bytes, count);
        return true;
    });
    return whole ? format::entry_checksum(crc) : 0;
}

// Only the start's own files count (see open_own_file). The main file is opened refusing
// writers, and kept open when it is current, so that what runs is what was checked.
uint32_t read_checksum(uint64_t number, const wchar_t* path, const IndexEntry& entry,
                       unsigned char* buffer, paths::FolderMemo& memo) {
    const bool main = number == 0;
    if (entry.size == 0) {
        return 0;
    }
    // Sealed, a file counts by its digest, and is held from its check on.
    if (sealing()) {
        return buffer && seal_file(path, entry.size, entry.digest, buffer,
                                   index.folders_held[number] ? nullptr : &memo, main)
                   ? entry.checksum
                   : 0;
    }
    base::FileHandle file(main ? open_main_file(path)
                               : open_own_file(path, FILE_FLAG_SEQUENTIAL_SCAN, &memo));
    if (!file) {
        return 0;
    }
    // No memory for a buffer: the mapping needs none.
    uint32_t sum =
        buffer ? read_through(file.get(), entry.size, buffer) : open_file_checksum(file.get());
    if (main && sum == entry.checksum) {
        keep_main_file(file.release());
    }
    return sum;
}

// An entry that needs writing counts toward the splash bar's total once, whichever thread
// found it first.
void count_to_write(uint64_t number, uint64_t size) {
    if (!index.counted[number].exchange(true)) {
        add_bytes_to_write(size);
    }
}

// The first entry is the file the start launches.
uint32_t checksum_entry(uint64_t number, const wchar_t* path, unsigned char* buffer,
                        paths::FolderMemo& memo) {
    IndexEntry entry = index_entry(number);
    uint32_t sum = read_checksum(number, path, entry, buffer, memo);
    if (sum != entry.checksum) {
        count_to_write(number, entry.size);
    }
    return sum;
}

void checksum_claimed(uint64_t number, wchar_t* path, unsigned char* buffer,
                      paths::FolderMemo& memo) {
    // A path that does not fit is the caller's to deal with; 0 never matches.
    wchar_t name[format::name_buffer_units];
    index_entry_name(number, name);
    index.sums[number] =
        paths::compose_target_path(path, name) ? checksum_entry(number, path, buffer, memo) : 0;
    index.states[number].store(done);
}

bool binding_matches(const unsigned char* payload, uint64_t payload_length,
                     const unsigned char* bytes, uint64_t length) {
    return format::index_binding(payload, payload_length, bytes,
                                 length - format::index_binding_size) ==
           format::get_le(bytes + length - format::index_binding_size, 8);
}

DWORD WINAPI check_ahead(void*) {
    wchar_t path[paths::path_capacity];
    paths::FolderMemo memo;
    auto* buffer = static_cast<unsigned char*>(malloc(read_buffer_bytes));
    while (!index.stop.load() && buffer != nullptr) {
        uint64_t number;
        if (claim(number)) {
            checksum_claimed(number, path, buffer, memo);
        } else if (index.next_claim.load() >= index.count) {
            break;
        } else {
            Sleep(1); // the caller is busy with an entry far behind
        }
    }
    free(buffer);
    return 0;
}

const wchar_t* entry_name_units(uint64_t number) {
    // Entries start at even offsets of an index aligned by the linker, so the units can be
    // read in place.
    return reinterpret_cast<const wchar_t*>(index.entries[number] + 2);
}

// The names as the system resolves them to files, one after another, for the comparison
// below.
struct ResolvedNames {
    wchar_t* units;
    uint64_t* start; // entry i's resolved name is units[start[i], start[i + 1])
};

ResolvedNames resolved;

// Writes the part of a name that decides which file it opens, as far as the name alone
// decides: "\" and "/" alike, empty and "." components dropped, and the dots and spaces
// that end a component cut, as Windows cuts them before it looks a name up. Returns the
// units written.
uint64_t resolve_name(const wchar_t* name, unsigned length, wchar_t* out) {
    uint64_t written = 0;
    for (unsigned at = 0; at < length;) {
        unsigned end = at;
        while (end < length && name[end] != L'\\' && name[end] != L'/') {
            ++end;
        }
        unsigned kept = end;
        while (kept > at && (name[kept - 1] == L'.' || name[kept - 1] == L' ')) {
            --kept;
        }
        if (kept > at) {
            if (written > 0) {
                out[written++] = L'\\';
            }
            wmemcpy(out + written, name + at, kept - at);
            written += kept - at;
        }
        at = end + 1;
    }
    return written;
}

int compare_resolved(const void* left, const void* right) {
    uint64_t a = *static_cast<const uint64_t*>(left);
    uint64_t b = *static_cast<const uint64_t*>(right);
    // The system's own case folding, as the file system compares names.
    return CompareStringOrdinal(resolved.units + resolved.start[a],
                                static_cast<int>(resolved.start[a + 1] - resolved.start[a]),
                                resolved.units + resolved.start[b],
                                static_cast<int>(resolved.start[b + 1] - resolved.start[b]), TRUE) -
           CSTR_EQUAL;
}

// Whether no two entries can name the same file, so that writing one entry's file cannot
// change what another's checksum finds. Names are compared as the system resolves them and
// without regard to case; a name with a "~" could be another's short form, and one with a
// ":" could name a stream of another's file, so either makes the answer no.
bool names_are_distinct() {
    uint64_t units = 0;
    for (uint64_t i = 0; i < index.count; ++i) {
        IndexEntry entry = index_entry(i);
        if (wmemchr(entry_name_units(i), L'~', entry.name_length) ||
            wmemchr(entry_name_units(i), L':', entry.name_length)) {
            return false;
        }
        units += entry.name_length;
    }
    auto* order = static_cast<uint64_t*>(malloc(index.count * sizeof(uint64_t) + 1));
    resolved.start = static_cast<uint64_t*>(malloc((index.count + 1) * sizeof(uint64_t)));
    resolved.units = static_cast<wchar_t*>(malloc(units * sizeof(wchar_t) + 1));
    bool distinct = order && resolved.start && resolved.units;
    if (distinct) {
        resolved.start[0] = 0;
        for (uint64_t i = 0; i < index.count; ++i) {
            order[i] = i;
            resolved.start[i + 1] =
                resolved.start[i] + resolve_name(entry_name_units(i), index_entry(i).name_length,
                                                 resolved.units + resolved.start[i]);
        }
        qsort(order, index.count, sizeof *order, compare_resolved);
        for (uint64_t i = 1; i < index.count && distinct; ++i) {
            distinct = compare_resolved(&order[i - 1], &order[i]) != 0;
        }
    }
    free(order);
    free(resolved.start);
    free(resolved.units);
    resolved = {};
    return distinct;
}

// Makes and holds every folder of the release, from the target folder down, before any file is
// checked: a sealed start keeps them all from being renamed or replaced until it ends. Made on
// this thread, before the helpers start, since the folder cache is this thread's.
void hold_release_folders() {
    wchar_t name[format::name_buffer_units];
    wchar_t path[paths::path_capacity];
    for (uint64_t number = 0; number < index.count; ++number) {
        index_entry_name(number, name);
        // A name that climbs out of the target folder, or a path that does not fit, is the
        // walk's to report; a folder that cannot be held ends the start there too, when the
        // file in it is checked or written.
        index.folders_held[number] = !format::names_a_parent(name, wcslen(name)) &&
                                     paths::compose_target_path(path, name) &&
                                     paths::create_containing_directories(path);
    }
}

} // namespace

bool open_index(const unsigned char* payload, uint64_t payload_length, const unsigned char* bytes,
                uint64_t length) {
    // Every field is bounds-checked: the index is read before the payload vouches for it.
    if (length < format::index_header_size + format::index_binding_size ||
        memcmp(bytes, format::index_magic, sizeof format::index_magic) != 0 ||
        format::get_le(bytes + 8, 8) != payload_length) {
        return false;
    }
    const uint32_t version = static_cast<uint32_t>(format::get_le(bytes + 4, 4));
    const size_t fixed_size = format::index_entry_fixed_size(version);
    // A sealed start judges files by their digests: an index without them is of no use to it.
    if (fixed_size == 0 || (sealing() && version != format::index_version)) {
        return false;
    }
    uint64_t count = format::get_le(bytes + 16, 8);
    const unsigned char* end = bytes + length - format::index_binding_size;
    // Each entry takes at least one unit of name besides its fixed fields, which bounds
    // what a damaged count can allocate.
    if (count > static_cast<uint64_t>(end - bytes) / (fixed_size + 2)) {
        return false;
    }
    auto** entries =
        static_cast<const unsigned char**>(malloc(count * sizeof(const unsigned char*) + 1));
    if (!entries) {
        return false;
    }
    const unsigned char* at = bytes + format::index_header_size;
    for (uint64_t i = 0; i < count; ++i) {
        if (end - at < 2) {
            free(entries);
            return false;
        }
        unsigned name_length = static_cast<unsigned>(format::get_le(at, 2));
        bool fits = name_length >= 1 && name_length <= format::max_name_units &&
                    static_cast<uint64_t>(end - at) >= fixed_size + 2ull * name_length;
        for (unsigned u = 0; fits && u < name_length; ++u) {
            fits = format::get_le(at + 2 + 2 * u, 2) != 0;
        }
        // A stored checksum is never 0; an index that says so was not made from a payload.
        if (!fits || format::get_le(at + 2 + 2 * name_length + 8, 4) == 0) {
            free(entries);
            return false;
        }
        entries[i] = at;
        at += fixed_size + 2 * name_length;
    }
    // The binding covers only the payload's ends, so it is checked here, before anything
    // else relies on the index.
    if (at != end || !binding_matches(payload, payload_length, bytes, length)) {
        free(entries);
        return false;
    }
    auto* sums = static_cast<uint32_t*>(malloc(count * sizeof(uint32_t) + 1));
    auto* states =
        static_cast<std::atomic<uint8_t>*>(malloc(count * sizeof(std::atomic<uint8_t>) + 1));
    auto* counted = static_cast<std::atomic<bool>*>(malloc(count * sizeof(std::atomic<bool>) + 1));
    // Only a sealed start holds the release's folders ahead of the checks.
    auto* folders_held = sealing() ? static_cast<bool*>(calloc(count + 1, sizeof(bool))) : nullptr;
    if (!sums || !states || !counted || (sealing() && !folders_held)) {
        free(entries);
        free(sums);
        free(states);
        free(counted);
        free(folders_held);
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        new (&states[i]) std::atomic<uint8_t>(unclaimed);
        new (&counted[i]) std::atomic<bool>(false);
    }
    index.payload = payload;
    index.payload_length = payload_length;
    index.bytes = bytes;
    index.length = length;
    index.count = count;
    index.has_digests = version == format::index_version;
    index.entries = entries;
    index.sums = sums;
    index.states = states;
    index.counted = counted;
    index.folders_held = folders_held;
    index.next_claim.store(0);
    index.caller_position.store(0);
    index.stop.store(false);
    index.distinct_files = names_are_distinct();
    index.caller_buffer = static_cast<unsigned char*>(malloc(read_buffer_bytes));
    // A first start finds no target folder. Looking for each of its files anyway costs a
    // failed open apiece, which under Wine contends for the server with the writes. A target
    // folder that could not be held has no file of the start's own either.
    index.target_absent = paths::target_directory_was_absent() ||
                          paths::target_directory_handle() == INVALID_HANDLE_VALUE;
    if (sealing()) {
        hold_release_folders();
    }
    if (index.target_absent) {
        return true;
    }
    for (base::Thread& helper : index.helpers) {
        helper.reset(CreateThread(nullptr, 0, check_ahead, nullptr, 0, nullptr));
    }
    return true;
}

uint64_t index_entry_count() {
    return index.count;
}

IndexEntry index_entry(uint64_t number) {
    const unsigned char* at = index.entries[number];
    unsigned name_length = static_cast<unsigned>(format::get_le(at, 2));
    const unsigned char* after_name = at + 2 + 2 * name_length;
    return {at + 2, name_length, format::get_le(after_name, 8),
            static_cast<uint32_t>(format::get_le(after_name + 8, 4)),
            index.has_digests ? after_name + format::size_field_bytes + format::checksum_field_bytes
                              : nullptr};
}

void index_entry_name(uint64_t number, wchar_t* name) {
    IndexEntry entry = index_entry(number);
    for (unsigned i = 0; i < entry.name_length; ++i) {
        name[i] = static_cast<wchar_t>(format::get_le(entry.name_units + 2 * i, 2));
    }
    name[entry.name_length] = L'\0';
}

uint32_t entry_file_checksum(uint64_t number, const wchar_t* path) {
    if (index.target_absent) {
        count_to_write(number, index_entry(number).size);
        return 0;
    }
    if (!index.stop.load()) {
        index.caller_position.store(number);
        // Help with the work ahead rather than wait for a helper to reach this entry.
        wchar_t other_path[paths::path_capacity];
        while (index.states[number].load() != done) {
            uint64_t other;
            if (claim(other)) {
                checksum_claimed(other, other_path, index.caller_buffer, caller_memo);
            } else if (index.states[number].load() == unclaimed) {
                break; // nothing claimed it and nothing more may be: make it here
            } else {
                // A helper is on this very entry: wait without taking the core that it,
                // and the wineserver it calls, need.
                Sleep(1);
            }
        }
        if (index.states[number].load() == done) {
            return index.sums[number];
        }
    }
    return checksum_entry(number, path, index.caller_buffer, caller_memo);
}

bool index_names_distinct_files() {
    return index.distinct_files;
}

void stop_checking_ahead() {
    index.stop.store(true);
    // Waiting for the helpers here keeps their reads and the caller's writes apart.
    for (base::Thread& helper : index.helpers) {
        helper.join();
    }
}

void close_index() {
    stop_checking_ahead();
    free(index.caller_buffer);
    index.caller_buffer = nullptr;
    free(index.entries);
    free(index.sums);
    free(index.states);
    free(index.counted);
    free(index.folders_held);
    index.folders_held = nullptr;
    index.entries = nullptr;
    index.sums = nullptr;
    index.states = nullptr;
    index.counted = nullptr;
}

} // namespace payload

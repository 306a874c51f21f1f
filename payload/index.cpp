#include "payload/index.h"

#include "paths/expand.h"
#include "paths/program.h"
#include "payload/checksum.h"
#include "payload/xxhash64.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <windows.h>

namespace payload {
namespace {

constexpr size_t header_size = 24;
constexpr size_t binding_size = 8;
constexpr unsigned longest_name = 1023;
// How far the helper may run ahead of the caller when two entries may name one file: after
// a first write its results are then dropped, so this bounds the files checksummed twice in
// a start that writes. With distinct files nothing is dropped and the helper runs freely.
constexpr uint64_t lookahead = 64;

enum : uint8_t { unclaimed, claimed, done };

struct Index {
    const unsigned char* payload;
    uint64_t payload_length;
    const unsigned char* bytes;
    uint64_t length;
    uint64_t count;
    const unsigned char** entries; // where each entry starts
    uint32_t* sums;
    std::atomic<uint8_t>* states;
    std::atomic<uint64_t> next_claim;
    std::atomic<uint64_t> caller_position;
    std::atomic<bool> stop;
    std::atomic<int> binding; // -1 while unknown
    HANDLE helper;
    HANDLE binder;
    bool distinct_files;
};

Index index;

uint64_t little_endian(const unsigned char* bytes, unsigned count) {
    uint64_t value = 0;
    for (unsigned i = count; i > 0; --i) {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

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

void checksum_claimed(uint64_t number, wchar_t* path) {
    // A path that does not fit is the caller's to deal with; 0 never matches.
    wchar_t name[longest_name + 1];
    index_entry_name(number, name);
    index.sums[number] = paths::compose_target_path(path, name) ? file_checksum(path) : 0;
    index.states[number].store(done);
}

bool binding_matches() {
    return index_binding(index.payload, index.payload_length, index.bytes, index.length) ==
           little_endian(index.bytes + index.length - binding_size, 8);
}

DWORD WINAPI check_binding(void*) {
    index.binding.store(binding_matches());
    return 0;
}

void join_binder() {
    if (index.binder) {
        WaitForSingleObject(index.binder, INFINITE);
        CloseHandle(index.binder);
        index.binder = nullptr;
    }
}

DWORD WINAPI check_ahead(void*) {
    wchar_t path[paths::path_capacity];
    while (!index.stop.load()) {
        uint64_t number;
        if (claim(number)) {
            checksum_claimed(number, path);
        } else if (index.next_claim.load() >= index.count) {
            break;
        } else {
            Sleep(1); // the caller is busy with an entry far behind
        }
    }
    return 0;
}

const wchar_t* entry_name_units(uint64_t number) {
    // Entries start at even offsets of an index aligned by the linker, so the units can be
    // read in place.
    return reinterpret_cast<const wchar_t*>(index.entries[number] + 2);
}

int compare_names(const void* left, const void* right) {
    uint64_t a = *static_cast<const uint64_t*>(left);
    uint64_t b = *static_cast<const uint64_t*>(right);
    // The system's own case folding, as the file system compares names.
    return CompareStringOrdinal(entry_name_units(a), index_entry(a).name_length,
                                entry_name_units(b), index_entry(b).name_length, TRUE) -
           CSTR_EQUAL;
}

// Whether no two entries can name the same file: no names equal without regard to case,
// and none with a "~", which could be another name's short form. Then writing one entry's
// file cannot change what another's checksum finds.
bool names_are_distinct() {
    auto* order = static_cast<uint64_t*>(malloc(index.count * sizeof(uint64_t) + 1));
    if (!order) {
        return false;
    }
    bool distinct = true;
    for (uint64_t i = 0; i < index.count && distinct; ++i) {
        order[i] = i;
        distinct = !wmemchr(entry_name_units(i), L'~', index_entry(i).name_length);
    }
    if (distinct) {
        qsort(order, index.count, sizeof *order, compare_names);
        for (uint64_t i = 1; i < index.count && distinct; ++i) {
            distinct = compare_names(&order[i - 1], &order[i]) != 0;
        }
    }
    free(order);
    return distinct;
}

} // namespace

uint64_t index_binding(const unsigned char* payload, uint64_t payload_length,
                       const unsigned char* index_bytes, uint64_t index_length) {
    return xxh64(payload, payload_length, xxh64(index_bytes, index_length - binding_size, 0));
}

bool open_index(const unsigned char* payload, uint64_t payload_length, const unsigned char* bytes,
                uint64_t length) {
    // Every field is bounds-checked: the index is read before the payload vouches for it.
    if (length < header_size + binding_size || memcmp(bytes, "QZIX", 4) != 0 ||
        little_endian(bytes + 4, 4) != 2 || little_endian(bytes + 8, 8) != payload_length) {
        return false;
    }
    uint64_t count = little_endian(bytes + 16, 8);
    const unsigned char* end = bytes + length - binding_size;
    // Each entry takes at least 16 bytes, which bounds what a damaged count can allocate.
    if (count > static_cast<uint64_t>(end - bytes) / 16) {
        return false;
    }
    auto** entries =
        static_cast<const unsigned char**>(malloc(count * sizeof(const unsigned char*) + 1));
    if (!entries) {
        return false;
    }
    const unsigned char* at = bytes + header_size;
    for (uint64_t i = 0; i < count; ++i) {
        if (end - at < 2) {
            free(entries);
            return false;
        }
        unsigned name_length = static_cast<unsigned>(little_endian(at, 2));
        bool fits = name_length >= 1 && name_length <= longest_name &&
                    static_cast<uint64_t>(end - at) >= 2 + 2ull * name_length + 12;
        for (unsigned u = 0; fits && u < name_length; ++u) {
            fits = little_endian(at + 2 + 2 * u, 2) != 0;
        }
        // A stored checksum is never 0; an index that says so was not made from a payload.
        if (!fits || little_endian(at + 2 + 2 * name_length + 8, 4) == 0) {
            free(entries);
            return false;
        }
        entries[i] = at;
        at += 2 + 2 * name_length + 12;
    }
    if (at != end) {
        free(entries);
        return false;
    }
    auto* sums = static_cast<uint32_t*>(malloc(count * sizeof(uint32_t) + 1));
    auto* states =
        static_cast<std::atomic<uint8_t>*>(malloc(count * sizeof(std::atomic<uint8_t>) + 1));
    if (!sums || !states) {
        free(entries);
        free(sums);
        free(states);
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        new (&states[i]) std::atomic<uint8_t>(unclaimed);
    }
    index.payload = payload;
    index.payload_length = payload_length;
    index.bytes = bytes;
    index.length = length;
    index.count = count;
    index.entries = entries;
    index.sums = sums;
    index.states = states;
    index.next_claim.store(0);
    index.caller_position.store(0);
    index.stop.store(false);
    index.binding.store(-1);
    index.distinct_files = names_are_distinct();
    // The binding is a pass over the whole payload, on a thread of its own so that the
    // helper starts checksumming at once; both overlap with the caller's work.
    index.binder = CreateThread(nullptr, 0, check_binding, nullptr, 0, nullptr);
    index.helper = CreateThread(nullptr, 0, check_ahead, nullptr, 0, nullptr);
    if (!index.helper) {
        index.stop.store(true);
    }
    return true;
}

uint64_t index_entry_count() {
    return index.count;
}

IndexEntry index_entry(uint64_t number) {
    const unsigned char* at = index.entries[number];
    unsigned name_length = static_cast<unsigned>(little_endian(at, 2));
    const unsigned char* after_name = at + 2 + 2 * name_length;
    return {at + 2, name_length, little_endian(after_name, 8),
            static_cast<uint32_t>(little_endian(after_name + 8, 4))};
}

void index_entry_name(uint64_t number, wchar_t* name) {
    IndexEntry entry = index_entry(number);
    for (unsigned i = 0; i < entry.name_length; ++i) {
        name[i] = static_cast<wchar_t>(little_endian(entry.name_units + 2 * i, 2));
    }
    name[entry.name_length] = L'\0';
}

uint32_t entry_file_checksum(uint64_t number, const wchar_t* path) {
    if (!index.stop.load()) {
        index.caller_position.store(number);
        // Help with the work ahead rather than wait for the helper to reach this entry.
        wchar_t other_path[paths::path_capacity];
        while (index.states[number].load() != done) {
            uint64_t other;
            if (claim(other)) {
                checksum_claimed(other, other_path);
            } else if (index.states[number].load() == unclaimed) {
                break; // nothing claimed it and nothing more may be: make it here
            } else {
                // The helper is on this very entry: wait without taking the core that it,
                // and the wineserver it calls, need.
                Sleep(1);
            }
        }
        if (index.states[number].load() == done) {
            return index.sums[number];
        }
    }
    return file_checksum(path);
}

bool index_names_distinct_files() {
    return index.distinct_files;
}

void stop_checking_ahead() {
    index.stop.store(true);
    if (index.helper) {
        // Waiting for the helper here keeps its reads and the caller's writes apart.
        WaitForSingleObject(index.helper, INFINITE);
        CloseHandle(index.helper);
        index.helper = nullptr;
    }
}

bool index_binding_holds() {
    join_binder();
    // Without a thread of its own, the binding is checked here.
    if (index.binding.load() < 0) {
        index.binding.store(binding_matches());
    }
    return index.binding.load() == 1;
}

void close_index() {
    stop_checking_ahead();
    join_binder();
    free(index.entries);
    free(index.sums);
    free(index.states);
    index.entries = nullptr;
    index.sums = nullptr;
    index.states = nullptr;
}

} // namespace payload

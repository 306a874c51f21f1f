#include "payload/unpack.h"

#include "base/handles.h"
#include "paths/directories.h"
#include "paths/expand.h"
#include "paths/program.h"
#include "payload/attached.h"
#include "payload/checksum.h"
#include "payload/index.h"
#include "payload/progress.h"
#include "payload/stream.h"
#include "payload/target_file.h"
#include "payload/write_queue.h"

#include <cstdlib>
#include <cwchar>
#include <onefile/format.h>
#include <windows.h>

namespace payload {
namespace {

namespace format = onefile::format;

constexpr uint64_t copy_capacity = 32768;

wchar_t entry_name[format::name_buffer_units];
wchar_t target_path[paths::path_capacity];
wchar_t launch_path_buffer[paths::path_capacity];
uint32_t launch_checksum_value = 0;
// The folders the plain unpacker found real.
paths::FolderMemo unpack_memo;
unsigned char copy_buffer[copy_capacity];

enum class IndexState { not_started, open, unusable };
IndexState index_state = IndexState::not_started;

bool names_a_parent(const wchar_t* name) {
    return format::names_a_parent(name, wcslen(name));
}

// Names are read one code unit at a time up to their terminating zero unit.
void read_entry_name() {
    for (size_t length = 0;; ++length) {
        // Only a damaged payload holds a name that does not fit: the stream cannot be
        // trusted past this point, so it is reported as undecodable.
        if (length == format::name_buffer_units) {
            stop_decoding();
        }
        unsigned char unit[2];
        read_payload_bytes(unit, 2);
        entry_name[length] = static_cast<wchar_t>(unit[0] | (unit[1] << 8));
        if (entry_name[length] == L'\0') {
            // No payload that onefile-pack writes holds such a name: it is damaged.
            if (names_a_parent(entry_name)) {
                stop_decoding();
            }
            return;
        }
    }
}

uint64_t read_little_endian(unsigned count) {
    unsigned char bytes[8];
    read_payload_bytes(bytes, count);
    return format::get_le(bytes, count);
}

struct EntryFields {
    uint64_t size;
    uint32_t checksum;
};

// One step of the archive walk, shared by both ways of unpacking: the next name into
// entry_name, then what the caller does with a name, then the entry's size and stored
// checksum, leaving the stream at the content. False at the terminator.
template <class OnName> bool read_entry(EntryFields& fields, OnName&& on_name) {
    read_entry_name();
    if (entry_name[0] == L'\0') {
        return false;
    }
    on_name();
    fields.size = read_little_endian(format::size_field_bytes);
    fields.checksum = static_cast<uint32_t>(read_little_endian(format::checksum_field_bytes));
    return true;
}

// Only a composed path beyond the path buffers ends the process: the limit is internal.
void compose_target_path() {
    if (!paths::compose_target_path(target_path, entry_name)) {
        abort();
    }
}

void discard_content(uint64_t size) {
    while (size > 0) {
        uint64_t k = size < copy_capacity ? size : copy_capacity;
        read_payload_bytes(copy_buffer, k);
        size -= k;
    }
}

void write_content(const Content& content) {
    uint64_t size = content.size;
    TargetFile file;
    TargetOpen outcome = paths::create_containing_directories(target_path)
                             ? open_target_file(target_path, content, file)
                             : TargetOpen::failed;
    switch (outcome) {
    case TargetOpen::opened:
        break;
    case TargetOpen::current:
        discard_content(size);
        return;
    case TargetOpen::failed:
        stop_open_failure(target_path);
    }
    while (size > 0) {
        DWORD k = static_cast<DWORD>(size < copy_capacity ? size : copy_capacity);
        read_payload_bytes(copy_buffer, k);
        DWORD written;
        if (!WriteFile(file.handle.get(), copy_buffer, k, &written, nullptr)) {
            stop_write_failure(GetLastError());
        }
        add_bytes_written(written);
        size -= k;
    }
    if (!close_target_file(file, target_path, content)) {
        stop_open_failure(target_path);
    }
}

void remember_launch_path() {
    if (launch_path_buffer[0] == L'\0') {
        wcscpy(launch_path_buffer, target_path);
    }
}

// A later entry may name the file the start launches again: the last one decides what the
// launch must find there, and the main file, held since its check, is let go to be rewritten.
void note_launch_file_written(uint32_t checksum) {
    if (CompareStringOrdinal(target_path, -1, launch_path_buffer, -1, TRUE) == CSTR_EQUAL) {
        launch_checksum_value = checksum;
        keep_main_file(nullptr);
    }
}

// The main file counts as current only through a handle that refuses writers, which is kept
// open until the process ends so that what runs is what was checked.
uint32_t main_file_checksum(uint32_t checksum) {
    launch_checksum_value = checksum;
    base::FileHandle file(open_main_file(target_path));
    uint32_t sum = file ? open_file_checksum(file.get()) : 0;
    if (sum == checksum) {
        keep_main_file(file.release());
    }
    return sum;
}

// The stream as the index walk uses it: opened only when a first file needs content, and
// read forward only as far as the last entry that is written.
struct LazyStream {
    const unsigned char* payload;
    uint64_t payload_length;
    bool open = false;
    uint64_t entries_read = 0;

    // Skips to the given entry and returns its content size, leaving the stream at its
    // content.
    uint64_t seek_content(uint64_t entry_number) {
        if (!open) {
            open_payload_stream(payload, payload_length);
            open = true;
        }
        for (;;) {
            EntryFields fields;
            // The binding guarantees the stream holds the indexed entries; a terminator
            // here means the payload is not what it claims.
            if (!read_entry(fields, [] {})) {
                stop_decoding();
            }
            if (entries_read++ == entry_number) {
                return fields.size;
            }
            discard_content(fields.size);
        }
    }
};

} // namespace

void start_index_checks() {
    const AttachedData& data = attached();
    start_index_checks(data.payload_bytes, data.payload_length, data.payload_index_bytes,
                       data.payload_index_length);
}

void start_index_checks(const unsigned char* payload, uint64_t payload_length,
                        const unsigned char* index, uint64_t index_length) {
    index_state = index_length != 0 && open_index(payload, payload_length, index, index_length)
                      ? IndexState::open
                      : IndexState::unusable;
}

bool unpack_with_index() {
    const AttachedData& data = attached();
    return unpack_with_index(data.payload_bytes, data.payload_length, data.payload_index_bytes,
                             data.payload_index_length);
}

bool unpack_with_index(const unsigned char* payload, uint64_t payload_length,
                       const unsigned char* index, uint64_t index_length) {
    if (index_state == IndexState::not_started) {
        start_index_checks(payload, payload_length, index, index_length);
    }
    bool usable = index_state == IndexState::open;
    index_state = IndexState::not_started;
    if (!usable) {
        return false;
    }
    // The index is bound to the payload once it is open. Checking ahead stops before a first
    // write when two entries may name one file, since a write may change what was found; for
    // the same reason only files that no other entry names are written in the background.
    bool writing = false;
    bool in_background = false;
    auto start_writing = [&] {
        if (!writing) {
            if (index_names_distinct_files()) {
                in_background = start_writer();
            } else {
                stop_checking_ahead();
            }
        }
        writing = true;
    };
    LazyStream stream{payload, payload_length};
    for (uint64_t number = 0; number < index_entry_count(); ++number) {
        IndexEntry entry = index_entry(number);
        index_entry_name(number, entry_name);
        // Where the plain unpacker would end the process, so does the walk.
        if (names_a_parent(entry_name)) {
            stop_decoding();
        }
        if (!paths::compose_target_path(target_path, entry_name)) {
            finish_writes(); // a failure before this entry is reported first
            abort();
        }
        remember_launch_path();
        if (number == 0) {
            launch_checksum_value = entry.checksum;
        }
        // Each file is checksummed at its turn, after the entries before it have been
        // dealt with, exactly as the plain unpacker does: duplicate names and names that
        // reach the same file end up alike.
        if (entry_file_checksum(number, target_path) == entry.checksum) {
            continue;
        }
        note_launch_file_written(entry.checksum);
        start_writing();
        // Empty content needs no stream at all.
        uint64_t size = entry.size == 0 ? 0 : stream.seek_content(number);
        if (in_background) {
            queue_write(target_path, {size, entry.checksum, entry.digest});
        } else {
            write_content({size, entry.checksum, entry.digest});
        }
    }
    finish_writes();
    close_index();
    if (stream.open) {
        close_payload_stream();
    }
    return true;
}

void unpack_payload() {
    EntryFields fields;
    bool first = true;
    while (read_entry(fields, [] {
        compose_target_path();
        remember_launch_path();
    })) {
        // The first entry is the file the start launches.
        uint32_t sum =
            first ? main_file_checksum(fields.checksum) : file_checksum(target_path, &unpack_memo);
        if (sum == fields.checksum) {
            discard_content(fields.size);
        } else {
            note_launch_file_written(fields.checksum);
            measure_by_decoding();
            write_content({fields.size, fields.checksum, nullptr});
        }
        first = false;
    }
}

const wchar_t* launch_path() {
    return launch_path_buffer;
}

uint32_t launch_checksum() {
    return launch_checksum_value;
}

} // namespace payload

#include "payload/write_queue.h"

#include "base/report.h"
#include "paths/directories.h"
#include "paths/expand.h"
#include "payload/progress.h"
#include "payload/stream.h"
#include "payload/target_file.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <windows.h>

namespace payload {
namespace {

// Content in flight is bounded by the blocks: 32 MiB, beside the decoder's window.
constexpr uint32_t block_size = 256 * 1024;
constexpr uint32_t block_count = 128;
constexpr uint32_t job_capacity = 64;
constexpr uint32_t no_block = UINT32_MAX;
// Content comes from the stream in the pieces that the plain unpacker copies, so that a
// file cut short by damaged data keeps the same bytes either way.
constexpr uint32_t stream_piece = 32768;

struct Job {
    wchar_t* path;
    Content content;
    uint32_t first_block; // content handed over and not yet written, linked by block_next
    uint32_t last_block;
    bool content_ended; // no more blocks come: all handed over, or cut short
    bool writing;       // opened, and no write has failed
    bool done;
};

enum class Failure { none, open, write };

// Everything below is guarded by lock, except the writer's directories, open and writes, which
// touch only its own job and block.
struct Queue {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE work = CONDITION_VARIABLE_INIT; // the writer waits here
    CONDITION_VARIABLE room = CONDITION_VARIABLE_INIT; // the caller waits here
    unsigned char* blocks;
    uint32_t block_next[block_count];
    uint32_t block_length[block_count];
    uint32_t free_blocks;
    Job jobs[job_capacity];
    wchar_t* paths;
    uint64_t queued;  // jobs handed to the writer
    uint64_t claimed; // jobs the writer has taken
    uint64_t opened;  // jobs whose open is dealt with
    bool closing;
    Failure failure;
    uint64_t failed_job;
    DWORD failure_code;
    wchar_t failed_path[paths::path_capacity];
    // One writer overlaps the writes with decompression. It opens the files in archive order,
    // which keeps failures as a start that writes them one after another meets them; more
    // writers could then only overlap the writes and closes, and under Wine gained nothing.
    base::Thread writer;
    bool started;
    // The block the caller is filling, outside the lock, and the bytes in it so far.
    uint32_t filling_block;
    uint32_t filling_length;
};

Queue queue;

class Locked {
  public:
    Locked() {
        AcquireSRWLockExclusive(&queue.lock);
    }
    ~Locked() {
        ReleaseSRWLockExclusive(&queue.lock);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

void wait_for(CONDITION_VARIABLE& condition) {
    SleepConditionVariableSRW(&condition, &queue.lock, INFINITE, 0);
}

// Keeps the failure that comes first in archive order: a write can fail after a later file's
// open has.
void record_failure(uint64_t number, Failure failure, DWORD code) {
    if (queue.failure == Failure::none || number < queue.failed_job) {
        queue.failure = failure;
        queue.failed_job = number;
        queue.failure_code = code;
        wcscpy(queue.failed_path, queue.jobs[number % job_capacity].path);
    }
    WakeAllConditionVariable(&queue.room);
}

void append_block(Job& job, uint32_t block, uint32_t length) {
    queue.block_length[block] = length;
    queue.block_next[block] = no_block;
    if (job.first_block == no_block) {
        job.first_block = block;
    } else {
        queue.block_next[job.last_block] = block;
    }
    job.last_block = block;
    WakeAllConditionVariable(&queue.work);
}

void release_block(uint32_t block) {
    queue.block_next[block] = queue.free_blocks;
    queue.free_blocks = block;
    WakeAllConditionVariable(&queue.room);
}

// Called with the lock held, returns with it held.
void write_job(uint64_t number) {
    Job& job = queue.jobs[number % job_capacity];
    TargetFile file;
    // After a failure nothing more is opened: the files after it stay as they were.
    if (queue.failure == Failure::none) {
        ReleaseSRWLockExclusive(&queue.lock);
        TargetOpen outcome = paths::create_containing_directories(job.path)
                                 ? open_target_file(job.path, job.content, file)
                                 : TargetOpen::failed;
        AcquireSRWLockExclusive(&queue.lock);
        if (outcome == TargetOpen::failed) {
            record_failure(number, Failure::open, 0);
        }
        job.writing = outcome == TargetOpen::opened;
    }
    queue.opened = number + 1;
    WakeAllConditionVariable(&queue.room);
    for (;;) {
        uint32_t block = job.first_block;
        if (block == no_block) {
            if (job.content_ended) {
                break;
            }
            wait_for(queue.work);
            continue;
        }
        job.first_block = queue.block_next[block];
        if (job.writing) {
            ReleaseSRWLockExclusive(&queue.lock);
            DWORD written;
            bool wrote = WriteFile(file.handle.get(), queue.blocks + size_t{block} * block_size,
                                   queue.block_length[block], &written, nullptr);
            DWORD code = GetLastError();
            AcquireSRWLockExclusive(&queue.lock);
            if (wrote) {
                add_bytes_written(written);
            } else {
                record_failure(number, Failure::write, code);
                job.writing = false;
            }
        }
        release_block(block);
    }
    bool written = job.writing;
    ReleaseSRWLockExclusive(&queue.lock);
    bool placed = close_target_file(file, job.path, job.content);
    AcquireSRWLockExclusive(&queue.lock);
    // A replacement that could not take its name fails as its open would have, and so does a
    // file that a sealed start finds other than written once it holds it.
    if (written && !placed) {
        record_failure(number, Failure::open, 0);
    }
    job.done = true;
    WakeAllConditionVariable(&queue.room);
}

DWORD WINAPI write_files(void*) {
    Locked locked;
    for (;;) {
        while (queue.claimed == queue.queued && !queue.closing) {
            wait_for(queue.work);
        }
        if (queue.claimed == queue.queued) {
            return 0;
        }
        write_job(queue.claimed++);
    }
}

// Ends the process with the first failure, if there is one, once the writer has stopped.
void report_failure() {
    switch (queue.failure) {
    case Failure::none:
        return;
    case Failure::open:
        stop_open_failure(queue.failed_path);
    case Failure::write:
        stop_write_failure(queue.failure_code);
    }
}

} // namespace

bool start_writer() {
    auto* blocks = static_cast<unsigned char*>(malloc(size_t{block_count} * block_size));
    auto* path_area =
        static_cast<wchar_t*>(malloc(sizeof(wchar_t) * job_capacity * paths::path_capacity));
    if (!blocks || !path_area) {
        free(blocks);
        free(path_area);
        return false;
    }
    queue.blocks = blocks;
    queue.paths = path_area;
    queue.free_blocks = no_block;
    for (uint32_t block = 0; block < block_count; ++block) {
        release_block(block);
    }
    for (uint32_t slot = 0; slot < job_capacity; ++slot) {
        Job& job = queue.jobs[slot];
        job.path = path_area + size_t{slot} * paths::path_capacity;
        job.done = true;
    }
    queue.queued = queue.claimed = queue.opened = 0;
    queue.closing = false;
    queue.failure = Failure::none;
    queue.filling_block = no_block;
    // Without the thread the caller writes.
    queue.writer.reset(CreateThread(nullptr, 0, write_files, nullptr, 0, nullptr));
    if (!queue.writer) {
        free(blocks);
        free(path_area);
        return false;
    }
    queue.started = true;
    // A decoding failure waits for the files before it, which may have failed first.
    set_decoding_failure_hook(finish_writes);
    return true;
}

void queue_write(const wchar_t* path, const Content& content) {
    uint64_t size = content.size;
    AcquireSRWLockExclusive(&queue.lock);
    uint64_t number = queue.queued;
    Job& job = queue.jobs[number % job_capacity];
    while (!job.done && queue.failure == Failure::none) {
        wait_for(queue.room);
    }
    bool failed = queue.failure != Failure::none;
    if (!failed) {
        wcscpy(job.path, path);
        job.content = content;
        job.first_block = job.last_block = no_block;
        job.content_ended = size == 0;
        job.writing = false;
        job.done = false;
        ++queue.queued;
        WakeAllConditionVariable(&queue.work);
    }
    // After a failure the rest of this content is still handed over while its file is open,
    // so that the file is written whole; otherwise it is not wanted.
    auto unwanted = [&] {
        return queue.failure != Failure::none && (queue.opened <= number || !job.writing);
    };
    while (!failed && size > 0) {
        while (queue.free_blocks == no_block && !unwanted()) {
            wait_for(queue.room);
        }
        failed = unwanted();
        if (failed) {
            break;
        }
        uint32_t block = queue.free_blocks;
        queue.free_blocks = queue.block_next[block];
        ReleaseSRWLockExclusive(&queue.lock);
        uint32_t length = size < block_size ? static_cast<uint32_t>(size) : block_size;
        unsigned char* content = queue.blocks + size_t{block} * block_size;
        queue.filling_block = block;
        for (uint32_t at = 0; at < length; at += stream_piece) {
            queue.filling_length = at;
            read_payload_bytes(content + at,
                               length - at < stream_piece ? length - at : stream_piece);
        }
        queue.filling_block = no_block;
        size -= length;
        AcquireSRWLockExclusive(&queue.lock);
        append_block(job, block, length);
        job.content_ended = size == 0;
    }
    ReleaseSRWLockExclusive(&queue.lock);
    if (failed) {
        finish_writes(); // reports the failure and ends the process
    }
}

void finish_writes() {
    if (!queue.started) {
        return;
    }
    queue.started = false;
    {
        Locked locked;
        if (queue.queued > 0) {
            Job& last = queue.jobs[(queue.queued - 1) % job_capacity];
            // Decoding stopped within this block: what came before the failed piece is
            // written, as it would have been without the writer.
            if (queue.filling_block != no_block && queue.filling_length > 0) {
                append_block(last, queue.filling_block, queue.filling_length);
            }
            last.content_ended = true;
        }
        queue.closing = true;
        WakeAllConditionVariable(&queue.work);
    }
    queue.writer.join();
    set_decoding_failure_hook(nullptr);
    report_failure();
    free(queue.blocks);
    free(queue.paths);
    queue.blocks = nullptr;
    queue.paths = nullptr;
}

} // namespace payload

#pragma once
// Writing files on another thread while the caller decompresses.
//
// The caller queues each file that needs writing in archive order and hands its content over
// from the payload stream. The writer makes directories, opens and writes the files in that
// same order, so what ends up on disk and the failure that is reported are what writing the
// files one after another would give: no file after a failed one is opened.
#include "payload/target_file.h"

#include <cstdint>

namespace payload {

// Takes the memory and the thread for writing in the background. False, with nothing taken,
// when they cannot be had: the caller then writes the files itself.
bool start_writer();
// Queues the file at path (composed, within the path buffers' limit), reads its content's size
// bytes from the payload stream and hands them to the writer. A file that has become
// current when its turn comes, as a concurrent start may make it, is left as it is. Ends
// the process when an earlier file has failed.
void queue_write(const wchar_t* path, const Content& content);
// Waits until every queued file is written, cutting the one being handed over short, then
// reports the first failure in archive order and ends the process; returns when there was
// none. Does nothing when the writer was not started.
void finish_writes();

} // namespace payload

#pragma once
// The attached payload, placed in the image's read-only data by onefile-build: the
// container's bytes and their count, both fixed when the executable is linked.
#include <cstdint>

extern "C" const unsigned char payload_bytes[];
extern "C" const uint64_t payload_length;

// The entry index that onefile-build derives from the payload: every entry's name, size
// and entry checksum, bound to the payload bytes. Its length is 0 in an image without one.
extern "C" const unsigned char payload_index_bytes[];
extern "C" const uint64_t payload_index_length;

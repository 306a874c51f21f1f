#pragma once
// The attached payload, placed in the image's read-only data by onefile-build: the
// container's bytes and their count, both fixed when the executable is linked.
#include <cstdint>

extern "C" const unsigned char payload_bytes[];
extern "C" const uint64_t payload_length;

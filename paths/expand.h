#pragma once
#include <cstddef>
#include <cstdint>
#include <onefile/format.h>

namespace paths {

constexpr size_t path_capacity = onefile::format::path_capacity;

// Expands {KEYWORD} tokens of spec into output (capacity in code units, terminator
// included). False on an unknown keyword, a literal that does not fit or a failed
// system query; ends the process where a value cannot be appended.
bool expand_path_spec(wchar_t* output, const wchar_t* spec, size_t capacity);

// The {RANDOM} text for a given generator state: 11 base64url characters.
void random_text_from_state(uint32_t state, wchar_t (&text)[12]);

} // namespace paths

#pragma once

namespace payload {

// Writes every archive entry below the target directory, skipping files that are
// already current, and records the first entry's path.
void unpack_payload();
// Full path of the first archive entry; empty when the archive has none.
const wchar_t* launch_path();

} // namespace payload

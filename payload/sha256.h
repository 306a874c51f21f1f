#pragma once
// SHA-256 of file contents for sealed starts, from the system's CNG: bcrypt.dll is loaded
// from the system folder by the first start that seals, and never by one that does not.
#include <cstddef>

namespace payload {

inline constexpr size_t sha256_bytes = 32;

// One digest being made. Each thread keeps its own; the hash object lives in it, so that
// making a digest allocates nothing.
struct Sha256 {
    void* handle = nullptr;
    alignas(8) unsigned char object[1024];
};

// Loads the library and opens its SHA-256 provider, once; call it before any thread hashes.
// False when the system has neither.
bool open_sha256();
bool sha256_start(Sha256& hash);
bool sha256_add(Sha256& hash, const void* bytes, unsigned long count);
// Writes the digest and ends the hash, which may then start again; false on any failure, the
// hash ended all the same.
bool sha256_finish(Sha256& hash, unsigned char (&digest)[sha256_bytes]);

} // namespace payload

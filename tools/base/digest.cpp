/*
 * Computes SHA-256 through bcrypt on Windows and nettle elsewhere, behind one class whose State
 * holds the library's hash object. Content goes in through any number of update calls and finish
 * gives the digest; sha256 does both for a single block. Make finish the last call on an object:
 * the bcrypt hash is not created as reusable and takes no more data after it.
 */
#include "tools/base/digest.h"

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>
#else
#include <nettle/sha2.h>
#endif

namespace tools {

#ifdef _WIN32

namespace {

// The provider is opened once for the program's life; each digest makes a hash object of it.
BCRYPT_ALG_HANDLE sha256_provider() {
    // Initialized once even when several threads arrive together. If opening throws, the next call
    // tries again.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        if (BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
            throw std::runtime_error("SHA-256 is not available from the system (bcrypt)");
        }
        return opened;
    }();
    return provider;
}

void check(NTSTATUS status, const char* what) {
    if (status != 0) {
        throw std::runtime_error(std::string("SHA-256: ") + what + " failed");
    }
}

} // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state(std::make_unique<State>()) {
    // The null buffer has bcrypt allocate the hash object's memory. If this throws, the destructor
    // does not run, so no null handle is destroyed.
    check(BCryptCreateHash(sha256_provider(), &state->hash, nullptr, 0, nullptr, 0, 0),
          "BCryptCreateHash");
}

Sha256::~Sha256() {
    BCryptDestroyHash(state->hash);
}

void Sha256::update(const void* data, std::size_t size) {
    // BCryptHashData takes a 32-bit length.
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // At most 1 GiB at a time: 2.5 GiB goes in as 1, 1 and 0.5 GiB. A size of 0 makes no call.
        const ULONG piece = size < 0x40000000 ? static_cast<ULONG>(size) : 0x40000000;
        check(BCryptHashData(state->hash, const_cast<PUCHAR>(bytes), piece, 0), "BCryptHashData");
        bytes += piece;
        size -= piece;
    }
}

Digest Sha256::finish() {
    Digest digest;
    check(BCryptFinishHash(state->hash, digest.data(), digest.size(), 0), "BCryptFinishHash");
    return digest;
}

#else

struct Sha256::State {
    sha256_ctx context;
};

Sha256::Sha256() : state(std::make_unique<State>()) {
    sha256_init(&state->context);
}

// Defined here because destroying the unique_ptr needs the complete State.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    sha256_update(&state->context, size, static_cast<const std::uint8_t*>(data));
}

Digest Sha256::finish() {
    Digest digest;
    sha256_digest(&state->context, digest.size(), digest.data());
    return digest;
}

#endif

Digest sha256(const void* data, std::size_t size) {
    Sha256 hash;
    hash.update(data, size);
    return hash.finish();
}

std::string hex(const Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : digest) {
        // High half first: 0x3F gives "3", then "f".
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

} // namespace tools

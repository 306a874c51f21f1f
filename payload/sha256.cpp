/*
 * Makes SHA-256 digests through CNG functions looked up at run time. open_sha256 fills the
 * function pointers and the provider, which all digests share. Each digest then takes one
 * sha256_start, its sha256_add calls and one sha256_finish, with its state in the caller's Sha256.
 */
#include "payload/sha256.h"

#include "base/libraries.h"

#include <windows.h>

#include <bcrypt.h>

namespace payload {
namespace {

decltype(&::BCryptOpenAlgorithmProvider) open_provider;
decltype(&::BCryptGetProperty) get_property;
decltype(&::BCryptCreateHash) create_hash;
decltype(&::BCryptHashData) hash_data;
decltype(&::BCryptFinishHash) finish_hash;
decltype(&::BCryptDestroyHash) destroy_hash;

// Null until the provider is open: then every function above is found too.
BCRYPT_ALG_HANDLE provider = nullptr;

bool load() {
    BCRYPT_ALG_HANDLE opened = nullptr;
    HMODULE bcrypt = base::system_library(L"bcrypt.dll");
    // Evaluated left to right, so open_provider is called only once all six functions are found.
    if (!base::find_function(bcrypt, "BCryptOpenAlgorithmProvider", open_provider) ||
        !base::find_function(bcrypt, "BCryptGetProperty", get_property) ||
        !base::find_function(bcrypt, "BCryptCreateHash", create_hash) ||
        !base::find_function(bcrypt, "BCryptHashData", hash_data) ||
        !base::find_function(bcrypt, "BCryptFinishHash", finish_hash) ||
        !base::find_function(bcrypt, "BCryptDestroyHash", destroy_hash) ||
        open_provider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
        return false;
    }
    // Vista needs the hash object's memory from the caller; it must fit the one in Sha256.
    DWORD object_length = 0;
    ULONG written = 0;
    // An object length of 1024 still fits; 1025 fails the load here, before any hash is tried.
    if (get_property(opened, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_length),
                     sizeof object_length, &written, 0) != 0 ||
        object_length > sizeof Sha256::object) {
        return false;
    }
    // Set last: after a failed load it stays null, so sha256_start refuses and open_sha256 tries
    // again.
    provider = opened;
    return true;
}

} // namespace

bool open_sha256() {
    return provider || load();
}

bool sha256_start(Sha256& hash) {
    BCRYPT_HASH_HANDLE handle = nullptr;
    if (!provider ||
        create_hash(provider, &handle, hash.object, sizeof hash.object, nullptr, 0, 0) != 0) {
        return false;
    }
    hash.handle = handle;
    return true;
}

// Needs a hash that sha256_start began. The cast is for the parameter's type; the input is only
// read.
bool sha256_add(Sha256& hash, const void* bytes, unsigned long count) {
    return hash_data(hash.handle, static_cast<PUCHAR>(const_cast<void*>(bytes)), count, 0) == 0;
}

bool sha256_finish(Sha256& hash, unsigned char (&digest)[sha256_bytes]) {
    bool finished = finish_hash(hash.handle, digest, sha256_bytes, 0) == 0;
    // Destroyed even when finishing failed, so call this after a failed sha256_add too.
    destroy_hash(hash.handle);
    hash.handle = nullptr;
    return finished;
}

} // namespace payload

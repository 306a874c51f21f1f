#pragma once
// Target directory specs that give every application and every release a folder of its own.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tools {

// "{CACHE_DIR}\<name>\<first 12 hex digits of the payload's digest>", where name is the
// product name, else the output file's stem, made fit for a folder name.
std::string auto_target_spec(const std::string& product_name, const std::filesystem::path& output,
                             const std::filesystem::path& payload);

// XXH64 over the XXH64 values of the payload's 1 MiB pieces, seeded with its length: a
// digest that reads the file once, in pieces.
std::uint64_t payload_digest(const std::filesystem::path& payload);

} // namespace tools

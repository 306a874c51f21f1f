#pragma once
// Where an executable unpacks its application: the target spec's rules, and the names an
// application gets from its product or output name (its own folder per product and
// release, its assembly name).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tools {

// The --target-spec value that derives the folder from the product and the payload.
inline constexpr char auto_spec[] = "auto";
// Whether a --target-spec value asks for auto; matched without regard to case, as keywords.
bool is_auto_spec(std::string_view spec);

// Why an executable must not carry this target spec, or nullopt when it may: a spec that a
// start could not expand (empty, too long, an unknown, stray or unclosed keyword), that is
// not rooted in a keyword that gives an absolute folder or in a drive or UNC path, that
// holds a character Windows does not allow in a folder name, or a folder that Windows takes
// for a device or changes (".", "..", a trailing dot or space). One line, no spec in it.
std::optional<std::string> target_spec_problem(const std::string& spec);

// The product name, else the output file's stem, made fit for a folder name: characters a
// name cannot hold become "_", a device name gets a "_" before its extension; "app" when
// nothing is left.
std::string application_name(const std::string& product_name, const std::filesystem::path& output);

// The application name with only letters, digits, ".", "-" and "_", which every manifest
// reader takes in an assembly identity.
std::string default_assembly_name(const std::string& product_name,
                                  const std::filesystem::path& output);

// Whether the spec has the form auto_target_spec gives: {CACHE_DIR}, one folder, and a
// release's 12 lowercase hex digits. Only such folders are known to hold a product's releases.
bool is_release_spec(std::string_view spec);

// "{CACHE_DIR}\<application name>\<first 12 hex digits of the payload's digest>".
std::string auto_target_spec(const std::string& product_name, const std::filesystem::path& output,
                             const std::filesystem::path& payload);

// XXH64 over the XXH64 values of the payload's 1 MiB pieces, seeded with its length: a
// digest that reads the file once, in pieces.
std::uint64_t payload_digest(const std::filesystem::path& payload);

} // namespace tools

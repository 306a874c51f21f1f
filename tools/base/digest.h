#pragma once
// SHA-256, the content digest of the entry index, from a well-kept library rather than written
// here: Nettle on Linux (small, and linked statically into the released programs without
// pulling in dynamic loading; it uses the processor's SHA instructions where they exist, as
// OpenSSL does), the system's CNG (bcrypt) in the Windows programs, which is also what a start
// uses.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tools {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The digest of everything given so far; the object is then spent.
    Digest finish();

  private:
    struct State;
    std::unique_ptr<State> state;
};

Digest sha256(const void* data, std::size_t size);
// Lowercase hex, as sha256sum prints it.
std::string hex(const Digest& digest);

} // namespace tools

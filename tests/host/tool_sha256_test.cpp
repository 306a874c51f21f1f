// The toolkit's SHA-256 against the published test vectors, whole and in uneven pieces: built
// for Linux (Nettle) among the host tests and for Windows (the system's CNG) among the
// Windows-side ones, since the Windows programs use the other library.
#include "tests/support/sha256_vectors.h"
#include "tools/base/digest.h"

#include <gtest/gtest.h>

namespace {

TEST(ToolSha256, MatchesThePublishedVectors) {
    for (const auto& vector : test_support::sha256_vectors) {
        EXPECT_EQ(tools::hex(tools::sha256(vector.message.data(), vector.message.size())),
                  vector.digest)
            << vector.name;
        tools::Sha256 hash;
        for (size_t at = 0; at < vector.message.size(); at += 65) {
            hash.update(vector.message.data() + at,
                        vector.message.size() - at < 65 ? vector.message.size() - at : 65);
        }
        EXPECT_EQ(tools::hex(hash.finish()), vector.digest) << vector.name << " in pieces";
    }
}

} // namespace

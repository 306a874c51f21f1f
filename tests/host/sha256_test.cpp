// The Linux toolkit's SHA-256, through Nettle, against the published test vectors,
// whole and in uneven pieces.
#include "tests/support/sha256_vectors.h"
#include "tools/base/digest.h"

#include <gtest/gtest.h>

namespace {

TEST(LinuxToolSha256, MatchesThePublishedVectors) {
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

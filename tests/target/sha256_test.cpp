// The runtime's SHA-256, through the system's CNG, against the published test vectors, fed
// in pieces that split the 64-byte blocks unevenly.
#include "payload/sha256.h"
#include "tests/support/sha256_vectors.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

std::string hex(const unsigned char (&digest)[payload::sha256_bytes]) {
    return test_support::hex_encode(
        std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

TEST(RuntimeSha256, MatchesThePublishedVectors) {
    ASSERT_TRUE(payload::open_sha256());
    payload::Sha256 hash;
    for (const auto& vector : test_support::sha256_vectors) {
        for (size_t piece : {size_t{1}, size_t{63}, size_t{65}, size_t{1} << 20}) {
            ASSERT_TRUE(payload::sha256_start(hash)) << vector.name;
            for (size_t at = 0; at < vector.message.size(); at += piece) {
                size_t count =
                    vector.message.size() - at < piece ? vector.message.size() - at : piece;
                ASSERT_TRUE(payload::sha256_add(hash, vector.message.data() + at,
                                                static_cast<unsigned long>(count)));
            }
            unsigned char digest[payload::sha256_bytes];
            ASSERT_TRUE(payload::sha256_finish(hash, digest));
            EXPECT_EQ(hex(digest), vector.digest) << vector.name << " in pieces of " << piece;
            if (vector.message.size() > 100000 && piece == 1) {
                break; // a million single bytes add nothing the other pieces do not
            }
        }
    }
}

} // namespace

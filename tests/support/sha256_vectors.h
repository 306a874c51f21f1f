#pragma once
// SHA-256 test vectors published with the standard (FIPS 180-2, appendix B, and NIST's
// example values): every implementation the project uses is checked against them.
#include <cstddef>
#include <string>

namespace test_support {

struct Sha256Vector {
    const char* name;
    std::string message;
    const char* digest; // lowercase hex
};

inline const Sha256Vector sha256_vectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

} // namespace test_support

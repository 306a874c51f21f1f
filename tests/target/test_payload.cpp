// Test programs link the bootstrap runtime without an attached payload of their own; the
// tests hand their containers to the stream reader directly.
#include <cstdint>

extern "C" const unsigned char payload_bytes[] = {0};
extern "C" const uint64_t payload_length = 0;
extern "C" const wchar_t target_directory_spec[] = L"";
extern "C" const unsigned char payload_index_bytes[] = {0};
extern "C" const uint64_t payload_index_length = 0;

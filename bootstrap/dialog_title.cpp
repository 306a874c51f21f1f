#include "bootstrap/dialog_title.h"

#include "paths/program.h"

#include <cstdint>
#include <cwchar>
#include <windows.h>

namespace bootstrap {
namespace {

wchar_t title[512];

// One block of a version resource: its length in bytes, the length of its value (in UTF-16
// units for text, bytes else), its type, its key, then the value and the child blocks,
// each starting on a 4-byte boundary.
struct Block {
    const wchar_t* key = nullptr;
    const uint8_t* value = nullptr;
    uint16_t value_length = 0;
    bool text = false;
    const uint8_t* children = nullptr;
    const uint8_t* end = nullptr;
};

const uint8_t* aligned(const uint8_t* at) {
    return reinterpret_cast<const uint8_t*>((reinterpret_cast<uintptr_t>(at) + 3) & ~uintptr_t(3));
}

uint16_t word(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

// The block at `at`, which must lie wholly before limit with its key terminated.
bool read_block(const uint8_t* at, const uint8_t* limit, Block& block) {
    if (limit - at < 8) {
        return false;
    }
    const uint16_t length = word(at);
    if (length < 8 || length > limit - at) {
        return false;
    }
    block.end = at + length;
    block.value_length = word(at + 2);
    block.text = word(at + 4) == 1;
    block.key = reinterpret_cast<const wchar_t*>(at + 6);
    const uint8_t* p = at + 6;
    while (p + 2 <= block.end && word(p) != 0) {
        p += 2;
    }
    if (p + 2 > block.end) {
        return false;
    }
    block.value = aligned(p + 2);
    const size_t value_bytes = block.text ? 2u * block.value_length : block.value_length;
    if (block.value > block.end || value_bytes > static_cast<size_t>(block.end - block.value)) {
        return false;
    }
    block.children = aligned(block.value + value_bytes);
    return true;
}

// The child block of parent with the key, or any child when key is null.
bool find_child(const Block& parent, const wchar_t* key, Block& found) {
    for (const uint8_t* at = parent.children; at < parent.end; at = aligned(found.end)) {
        if (!read_block(at, parent.end, found)) {
            return false;
        }
        if (!key || wcscmp(found.key, key) == 0) {
            return true;
        }
    }
    return false;
}

// The ProductName text of the first string table of the version resource, or false.
bool product_name(wchar_t* out, size_t capacity) {
    HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
    HGLOBAL loaded = resource ? LoadResource(nullptr, resource) : nullptr;
    const auto* data = static_cast<const uint8_t*>(loaded ? LockResource(loaded) : nullptr);
    if (!data) {
        return false;
    }
    Block root, strings, table, name;
    if (!read_block(data, data + SizeofResource(nullptr, resource), root) ||
        !find_child(root, L"StringFileInfo", strings) || !find_child(strings, nullptr, table) ||
        !find_child(table, L"ProductName", name) || !name.text || name.value_length < 2) {
        return false;
    }
    const auto* value = reinterpret_cast<const wchar_t*>(name.value);
    size_t length = 0;
    while (length + 1 < capacity && length < name.value_length && value[length]) {
        out[length] = value[length];
        ++length;
    }
    out[length] = L'\0';
    return length > 0;
}

} // namespace

const wchar_t* error_dialog_title() {
    if (!product_name(title, sizeof title / sizeof title[0])) {
        const wchar_t* path = paths::get_program_path();
        const wchar_t* name = wcsrchr(path, L'\\');
        wcsncpy(title, name ? name + 1 : path, sizeof title / sizeof title[0] - 1);
        title[sizeof title / sizeof title[0] - 1] = L'\0';
    }
    return title;
}

} // namespace bootstrap

// Counted strings that always carry a NUL-terminated block, so agent code
// may use their bytes as text even when they are empty.
#include <cstring>

#include "binding_state.h"

namespace ko::bind {

KOSTRING makeString(const void *bytes, std::size_t count) {
    KOSTRING string{0, nullptr};
    if (count > UINT32_MAX - 1) count = 0;
    auto *block = static_cast<char *>(ko_malloc(count + 1));
    if (block == nullptr) return string;
    if (count > 0 && bytes != nullptr) std::memcpy(block, bytes, count);
    block[count] = '\0';
    string.length = static_cast<uint32_t>(count);
    string.data = block;
    return string;
}

KOSTRING makeText(const char *text) {
    if (text == nullptr) text = "";
    return makeString(text, std::strlen(text));
}

}  // namespace ko::bind

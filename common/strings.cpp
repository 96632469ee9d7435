// Counted strings (KOSTRING): construction, copy and release.
#include <cstring>

#include "kocommon.h"

namespace {

// A new block holding count bytes (copied when bytes is given, zeroed
// otherwise) followed by NUL; null when memory is exhausted.
char *newTerminatedBlock(const void *bytes, uint32_t count) {
    // Widened before adding 1, so the largest count cannot wrap to a block of 0 bytes.
    char *block = static_cast<char *>(ko_malloc(static_cast<size_t>(count) + 1));
    if (block == nullptr) return nullptr;
    if (bytes != nullptr)
        std::memcpy(block, bytes, count);
    else
        std::memset(block, 0, count);
    // The NUL is not part of length; it lets text be used as a C string.
    block[count] = '\0';
    return block;
}

// Overwrites target without freeing what it held, so a string in use must be destroyed first. When
// memory runs out the result is length 0 with null data.
void setBytes(KOSTRING *target, const void *bytes, uint32_t count) {
    target->data = newTerminatedBlock(bytes, count);
    target->length = target->data != nullptr ? count : 0;
}

}  // namespace

extern "C" {

KO_EXPORT void ko_createKOSTRING(KOSTRING *target, const char *text) {
    if (target == nullptr) return;
    if (text == nullptr) {
        target->length = 0;
        target->data = nullptr;
        return;
    }
    size_t length = std::strlen(text);
    // UINT32_MAX itself is refused, as it is in the counted variant below.
    if (length > UINT32_MAX - 1) {
        target->length = 0;
        target->data = nullptr;
        return;
    }
    setBytes(target, text, static_cast<uint32_t>(length));
}

KO_EXPORT KOSTRING *ko_createKOSTRING2(const char *text) {
    auto *string = static_cast<KOSTRING *>(ko_malloc(sizeof(KOSTRING)));
    // The caller owns two blocks: ko_destroyKOSTRING frees the bytes, and the record needs its own
    // ko_free.
    if (string != nullptr) ko_createKOSTRING(string, text);
    return string;
}

KO_EXPORT void ko_createKOSTRING3(KOSTRING *target, const void *bytes, uint32_t count) {
    if (target == nullptr) return;
    // A count of 0 gives null data, while "" passed to ko_createKOSTRING gives a one-byte block.
    if (bytes == nullptr || count == 0 || count == UINT32_MAX) {
        target->length = 0;
        target->data = nullptr;
        return;
    }
    setBytes(target, bytes, count);
}

KO_EXPORT KOSTRING *ko_createKOSTRING4(const void *bytes, uint32_t count) {
    auto *string = static_cast<KOSTRING *>(ko_malloc(sizeof(KOSTRING)));
    if (string != nullptr) ko_createKOSTRING3(string, bytes, count);
    return string;
}

KO_EXPORT void ko_copyKOSTRING(KOSTRING *target, const KOSTRING *source) {
    if (target == nullptr) return;
    uint32_t length = source != nullptr ? source->length : 0;
    if (length == UINT32_MAX) length = 0;
    // Null data with a length of 5 becomes five zero bytes, and a null source becomes an empty
    // string that still owns a block.
    setBytes(target, source != nullptr ? source->data : nullptr, length);
}

KO_EXPORT void ko_destroyKOSTRING(KOSTRING *string) {
    if (string == nullptr) return;
    // An empty string made from "" also owns a one-byte block: release it too.
    if (string->data != nullptr) ko_free(string->data);
    // Clearing the fields makes a second destroy harmless.
    string->length = 0;
    string->data = nullptr;
}

}  // extern "C"

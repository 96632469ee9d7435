// heap_cursor.h: a reader over one heap dump's byte range that never reads
// past its end. Every read reports whether the bytes were there; once a
// read fails the cursor stays failed, so a caller may check once after a
// group of reads. Counts are big-endian; ids are 4 bytes in host order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace jtracer {

class DumpCursor {
public:
    DumpCursor(const char *begin, const char *end)
        : p_(reinterpret_cast<const unsigned char *>(begin)), end_(reinterpret_cast<const unsigned char *>(end)) {
        if (!begin || !end || end < begin)
            p_ = end_ = nullptr;
    }

    bool ok() const { return ok_; }
    bool atEnd() const { return p_ >= end_; }
    size_t left() const { return ok_ ? static_cast<size_t>(end_ - p_) : 0; }
    const char *position() const { return reinterpret_cast<const char *>(p_); }

    bool u1(uint8_t &v) {
        if (!need(1)) return false;
        v = *p_++;
        return true;
    }
    bool u2(uint16_t &v) {
        if (!need(2)) return false;
        v = static_cast<uint16_t>((p_[0] << 8) | p_[1]);
        p_ += 2;
        return true;
    }
    bool u4(uint32_t &v) {
        if (!need(4)) return false;
        v = (uint32_t(p_[0]) << 24) | (uint32_t(p_[1]) << 16) | (uint32_t(p_[2]) << 8) | p_[3];
        p_ += 4;
        return true;
    }
    bool id(uint32_t &v) {
        if (!need(4)) return false;
        std::memcpy(&v, p_, 4);
        p_ += 4;
        return true;
    }
    // Skips n bytes; a count larger than what is left fails the cursor.
    bool skip(uint64_t n) {
        if (!need(n)) return false;
        p_ += n;
        return true;
    }
    // Skips count 4-byte ids (64-bit product: a hostile count cannot wrap).
    bool skipIds(uint64_t count) { return skip(count * 4); }

private:
    bool need(uint64_t n) {
        if (!ok_ || static_cast<uint64_t>(end_ - p_) < n) {
            ok_ = false;
            return false;
        }
        return true;
    }
    const unsigned char *p_;
    const unsigned char *end_;
    bool ok_ = true;
};

// Record types of a level-1 dump (the values of ko_jvmpi.h's
// JVMPI_GC_*; repeated here so that readers need no VM headers).
inline constexpr uint8_t kDumpRootUnknown = 0xff;
inline constexpr uint8_t kDumpRootJniGlobal = 0x01;
inline constexpr uint8_t kDumpRootJniLocal = 0x02;
inline constexpr uint8_t kDumpRootJavaFrame = 0x03;
inline constexpr uint8_t kDumpRootNativeStack = 0x04;
inline constexpr uint8_t kDumpRootStickyClass = 0x05;
inline constexpr uint8_t kDumpRootThreadBlock = 0x06;
inline constexpr uint8_t kDumpRootMonitorUsed = 0x07;
inline constexpr uint8_t kDumpClass = 0x20;
inline constexpr uint8_t kDumpInstance = 0x21;
inline constexpr uint8_t kDumpObjectArray = 0x22;
inline constexpr uint8_t kDumpPrimitiveArray = 0x23;

// Width of a constant-pool value of a class dump by its type code; -1 for a
// type the format does not know.
inline int constantPoolValueWidth(uint8_t type) {
    switch (type) {
    case 0:  // object
    case 2:  // class
    case 6:  // float
    case 10: // int
        return 4;
    case 4: // boolean
    case 8: // byte
        return 1;
    case 5: // char
    case 9: // short
        return 2;
    case 7:  // double
    case 11: // long
        return 8;
    default:
        return -1;
    }
}

} // namespace jtracer

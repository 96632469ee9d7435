// Big-endian readers and writers over class-file bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kobci {

using Bytes = std::vector<uint8_t>;

// Bounds-checked reader: reading past the end sets ok to false and yields 0.
struct Reader {
    // The reader borrows the bytes; they must outlive it and every pointer that take returns.
    const uint8_t *p;
    size_t n, pos = 0;
    bool ok = true;
    Reader(const uint8_t *data, size_t len) : p(data), n(len) {}
    bool has(size_t k) {
        // Comparing k with the bytes left avoids overflow in pos + k. With n = 10 and pos = 8, k =
        // 4 fails since 2 < 4. Once ok is false it stays false, so later reads fail too and
        // callers can check once after several reads.
        if (n - pos < k || pos > n) ok = false;
        return ok;
    }
    uint8_t u1() { return has(1) ? p[pos++] : 0; }
    uint16_t u2() {
        if (!has(2)) return 0;
        uint16_t v = static_cast<uint16_t>(p[pos] << 8 | p[pos + 1]);
        pos += 2;
        return v;
    }
    uint32_t u4() {
        if (!has(4)) return 0;
        uint32_t v = uint32_t(p[pos]) << 24 | uint32_t(p[pos + 1]) << 16 | uint32_t(p[pos + 2]) << 8 | p[pos + 3];
        pos += 4;
        return v;
    }
    const uint8_t *take(size_t k) {
        if (!has(k)) return nullptr;
        const uint8_t *r = p + pos;
        pos += k;
        return r;
    }
};

inline void put1(Bytes &b, unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
inline void put2(Bytes &b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void put4(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
inline void putBytes(Bytes &b, const uint8_t *p, size_t n) { b.insert(b.end(), p, p + n); }
// Overwrites bytes already in b without growing it; at + 1 must be below b.size().
inline void set2(Bytes &b, size_t at, unsigned v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
inline void set4(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// Unlike Reader, this checks no bounds, so the caller must know that two bytes are there.
inline uint16_t get2(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline int32_t get4s(const uint8_t *p) {
    // Assembling in unsigned avoids signed overflow in the shift; the cast then turns FF FF FF FE
    // into -2.
    return static_cast<int32_t>(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
}

} // namespace kobci

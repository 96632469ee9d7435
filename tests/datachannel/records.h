// Numbered test records that the data-channel test agent writes and the
// tests check: length and bytes follow from (producer, sequence number), so
// a reader can tell a lost, repeated, reordered or damaged record.
//
// Record (producer p, number n): length 1 + hash(p, n) % 1000 bytes; byte 0
// is 'A' + p; then the decimal n and ';', then filler; every byte is
// printable and none is a line feed (the file destination ends each unit
// with one).
#ifndef KO_DATACHANNEL_RECORDS_H
#define KO_DATACHANNEL_RECORDS_H

#include <cstdint>
#include <cstring>
#include <string>

namespace dctest {

constexpr uint32_t kMaxRecordLength = 1000;

inline uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

inline uint64_t seedOf(uint32_t producer, uint32_t number) {
    return mix((static_cast<uint64_t>(producer) << 32) | number);
}

inline uint32_t recordLength(uint32_t producer, uint32_t number) {
    return 1 + static_cast<uint32_t>(seedOf(producer, number) % kMaxRecordLength);
}

// Writes the record into out (room for recordLength bytes); returns its length.
inline uint32_t fillRecord(uint32_t producer, uint32_t number, char *out) {
    const uint64_t seed = seedOf(producer, number);
    const uint32_t length = 1 + static_cast<uint32_t>(seed % kMaxRecordLength);
    out[0] = static_cast<char>('A' + producer);
    char head[16];
    int headLength = 0;
    uint32_t n = number;
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) head[headLength++] = digits[--count];
    head[headLength++] = ';';
    uint64_t state = seed;
    for (uint32_t i = 1; i < length; ++i) {
        if (i - 1 < static_cast<uint32_t>(headLength)) {
            out[i] = head[i - 1];
            continue;
        }
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = static_cast<char>(0x21 + (state >> 33) % 94);
    }
    return length;
}

inline std::string record(uint32_t producer, uint32_t number) {
    std::string r(recordLength(producer, number), '\0');
    fillRecord(producer, number, r.data());
    return r;
}

// Fixed-size records for the benchmark: size bytes, none a line feed.
inline void fillFixedRecord(uint64_t number, char *out, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (number + i) % 26);
}

}  // namespace dctest

#endif

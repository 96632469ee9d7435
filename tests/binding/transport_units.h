// Self-checking unit contents for the kotransport tests: each unit names its
// writer and sequence number, and its bytes follow from both, so a reader
// can tell a lost, repeated, reordered or damaged unit.
#ifndef TESTS_BINDING_TRANSPORT_UNITS_H
#define TESTS_BINDING_TRANSPORT_UNITS_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kotransport.h"

namespace kotest {

// Lengths from 5 to 65535 bytes, mostly small, now and then the largest.
inline uint16_t unitLength(uint32_t n) {
    if (n % 97 == 13) return 0xFFFF;
    return static_cast<uint16_t>(5 + (n * 2654435761u >> 7) % 1500);
}

inline unsigned char unitByte(uint8_t writer, uint32_t seq, uint32_t i) {
    return static_cast<unsigned char>((seq * 31u + i * 7u + writer * 101u) ^ (i >> 8));
}

// Writer id, sequence number (little-endian), then the pattern.
inline void fillUnit(unsigned char *buffer, uint8_t writer, uint32_t seq, uint16_t length) {
    buffer[0] = writer;
    for (int b = 0; b < 4; ++b) buffer[1 + b] = static_cast<unsigned char>(seq >> (8 * b));
    for (uint32_t i = 5; i < length; ++i) buffer[i] = unitByte(writer, seq, i);
}

class UnitChecker {
public:
    explicit UnitChecker(int writers) : next_(static_cast<std::size_t>(writers), 0) {}

    bool check(const unsigned char *unit, uint32_t length) {
        if (length < 5) return fail("unit of " + std::to_string(length) + " bytes");
        uint8_t writer = unit[0];
        uint32_t seq = uint32_t{unit[1]} | uint32_t{unit[2]} << 8 | uint32_t{unit[3]} << 16 | uint32_t{unit[4]} << 24;
        if (writer >= next_.size()) return fail("unknown writer " + std::to_string(writer));
        if (seq != next_[writer])
            return fail("writer " + std::to_string(writer) + ": unit " + std::to_string(seq) + " where " +
                        std::to_string(next_[writer]) + " was due");
        for (uint32_t i = 5; i < length; ++i)
            if (unit[i] != unitByte(writer, seq, i))
                return fail("writer " + std::to_string(writer) + " unit " + std::to_string(seq) + " damaged at " +
                            std::to_string(i));
        last_ = seq;
        ++next_[writer];
        return true;
    }
    uint32_t lastSeq(uint8_t) const { return last_; }
    bool complete(uint32_t units) {
        for (std::size_t w = 0; w < next_.size(); ++w)
            if (next_[w] != units)
                return fail("writer " + std::to_string(w) + " delivered " + std::to_string(next_[w]) + " of " +
                            std::to_string(units));
        return true;
    }
    const std::string &error() const { return error_; }

private:
    bool fail(std::string why) {
        error_ = std::move(why);
        return false;
    }
    std::vector<uint32_t> next_;
    uint32_t last_ = 0;
    std::string error_;
};

// Writes writer's units 0 .. units-1 (lengths from lengthOf(seq)) to the
// channel, one call per unit or, batched, kotransport_writeUnits calls of 1
// to 8 units. The number of failed calls.
template <typename LengthOf>
int writeUnitsOf(const KOTransportChannel &channel, uint32_t dataKind, uint8_t writer, uint32_t units, bool batched,
                 LengthOf lengthOf) {
    int failures = 0;
    std::vector<std::vector<unsigned char>> buffers(8, std::vector<unsigned char>(0xFFFF));
    for (uint32_t seq = 0; seq < units;) {
        const uint32_t n = batched ? std::min<uint32_t>(1 + seq % 8, units - seq) : 1;
        KOTransportUnit batch[8];
        for (uint32_t i = 0; i < n; ++i) {
            const uint16_t length = lengthOf(seq + i);
            fillUnit(buffers[i].data(), writer, seq + i, length);
            batch[i] = {buffers[i].data(), length};
        }
        const int32_t rc = batched ? kotransport_writeUnits(&channel, dataKind, batch, n)
                                   : kotransport_write(&channel, dataKind, batch[0].data, batch[0].length);
        if (rc != 0) ++failures;
        seq += n;
    }
    return failures;
}

}  // namespace kotest

#endif

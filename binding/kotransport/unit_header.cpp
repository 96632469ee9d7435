// The 10-byte unit header in front of every unit (layout in kotransport.h).
#include "transport_internal.h"

extern "C" {

// The caller provides room for all ten bytes, and the payload goes directly behind them. The
// length is stored high byte first whatever the machine's order: 300 (0x012C) becomes 0, 0, 1, 44
// in bytes 6 to 9.
KO_EXPORT void kotransport_encodeUnitHeader(unsigned char *header, uint32_t dataKind, uint32_t length) {
    if (header == nullptr) return;
    header[0] = KOTRANSPORT_UNIT_MARKER0;
    header[1] = KOTRANSPORT_UNIT_MARKER1;
    header[2] = KOTRANSPORT_UNIT_VERSION;
    header[3] = static_cast<unsigned char>(dataKind);
    header[4] = 0;
    header[5] = 0;
    header[6] = static_cast<unsigned char>(length >> 24);
    header[7] = static_cast<unsigned char>(length >> 16);
    header[8] = static_cast<unsigned char>(length >> 8);
    header[9] = static_cast<unsigned char>(length);
}

// Returns 1 for a header, 0 when fewer bytes than a header are available, and -1 when the bytes
// are no valid header. The outputs are written only with 1, and either may be null.
KO_EXPORT int32_t kotransport_decodeUnitHeader(const void *bytes, uint32_t available, uint32_t *dataKind,
                                               uint32_t *length) {
    if (bytes == nullptr || available < KOTRANSPORT_UNIT_HEADER_SIZE) return 0;
    const auto *h = static_cast<const unsigned char *>(bytes);
    if (h[0] != KOTRANSPORT_UNIT_MARKER0 || h[1] != KOTRANSPORT_UNIT_MARKER1 || h[2] != KOTRANSPORT_UNIT_VERSION)
        return -1;
    uint32_t size = (uint32_t{h[6]} << 24) | (uint32_t{h[7]} << 16) | (uint32_t{h[8]} << 8) | uint32_t{h[9]};
    // The field has four bytes, but a unit's payload is written with a 16-bit length, so 65536 is
    // already refused.
    if (size > 0xFFFFu || h[3] > KOTRANSPORT_UTF16) return -1;
    if (dataKind != nullptr) *dataKind = h[3];
    if (length != nullptr) *length = size;
    return 1;
}

}  // extern "C"

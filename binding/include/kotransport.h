/* kotransport: writes an agent's bulk data to the data channel the
 * controller opened for it.
 *
 * Data travel in units: one kotransport_write call is one unit. Every unit
 * is preceded by a 10-byte unit header (all numbers big-endian):
 *
 *   offset  size  field
 *   0       2     marker 0x4B 0x55 ("KU")
 *   2       1     header version, 1
 *   3       1     data kind: 0 bytes, 1 UTF-8 text, 2 UTF-16 text (code units
 *                 in the writer's byte order, as the caller gave them)
 *   4       2     reserved, 0
 *   6       4     payload length in bytes (at most 65535)
 *
 * Shared-memory channel (kind 2): each unit becomes one ring-buffer record
 * whose payload is the unit header followed by the unit's bytes. The
 * daemon's file drain drops the 10 header bytes and ends each unit with a
 * line feed; its socket drain passes header and bytes on unchanged.
 * Socket channel (kind 0): the same header and bytes, unit after unit, with
 * nothing in between, so a reader sees one stream format whichever way the
 * data came. A unit is never interleaved with another one written to the
 * same channel from another thread.
 *
 * Failures return -1 and set the last error (majors below, minor errno or
 * the shared-memory library's result). All functions are thread-safe.
 */
#ifndef KOTRANSPORT_H
#define KOTRANSPORT_H

#include <stdint.h>

#include "kocommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Channel kinds. */
#define KOTRANSPORT_SOCKET 0u
#define KOTRANSPORT_SHM 2u

/* Data kinds. */
#define KOTRANSPORT_BYTES 0u
#define KOTRANSPORT_UTF8 1u
#define KOTRANSPORT_UTF16 2u

/* The unit header. */
#define KOTRANSPORT_UNIT_HEADER_SIZE 10u
#define KOTRANSPORT_UNIT_MARKER0 0x4Bu
#define KOTRANSPORT_UNIT_MARKER1 0x55u
#define KOTRANSPORT_UNIT_VERSION 1u

/* Last-error majors of this library. */
#define KOTRANSPORT_ERR_ARGUMENT 128u    /* missing channel or buffer, unknown channel or data kind */
#define KOTRANSPORT_ERR_WRITE 129u       /* the socket failed (minor: errno) */
#define KOTRANSPORT_ERR_SHM 130u         /* the ring buffer refused the unit (minor: its result) */
#define KOTRANSPORT_ERR_UNSUPPORTED 131u /* shared-memory channels are not available in this build */

/* A data channel: a connected socket from ko_connectToTCPServer (kind 0,
 * handle = the descriptor), or a ring-buffer handle from ko_attachToShm
 * (kind 2, handle = the RamboHandle pointer). */
typedef struct KOTransportChannel {
    uint32_t kind;
    uintptr_t handle;
} KOTransportChannel;

/* A buffer of at least size bytes for kotransport_write (size 0 gives a
 * one-byte buffer). NULL when memory is exhausted. */
KO_EXPORT void *kotransport_allocBuffer(uint16_t size);

/* Releases a buffer from kotransport_allocBuffer; NULL is ignored. */
KO_EXPORT void kotransport_freeBuffer(void *buffer);

/* Writes length bytes of buffer (any memory, not only from
 * kotransport_allocBuffer) as one unit of dataKind to channel. Returns 0, or
 * -1 with the last error set: KOTRANSPORT_ERR_ARGUMENT, KOTRANSPORT_ERR_WRITE
 * (the peer has gone: the unit may be partly sent), KOTRANSPORT_ERR_SHM,
 * KOTRANSPORT_ERR_UNSUPPORTED. Never raises SIGPIPE. */
KO_EXPORT int32_t kotransport_write(const KOTransportChannel *channel, uint32_t dataKind,
                                    const void *buffer, uint16_t length);

/* One unit of a batch: length bytes at data. */
typedef struct KOTransportUnit {
    const void *data;
    uint16_t length;
} KOTransportUnit;

/* Writes count units of dataKind to channel, as count calls of
 * kotransport_write would, but at lower cost: on a shared-memory channel the
 * units' records are reserved together (one ring reservation for up to 1024
 * slots), on a socket they go out in one send. The units of one call stay
 * together: no other thread's unit comes between them. Returns 0, or -1
 * with the last error set as kotransport_write (nothing is written when an
 * argument is wrong). */
KO_EXPORT int32_t kotransport_writeUnits(const KOTransportChannel *channel, uint32_t dataKind,
                                         const KOTransportUnit *units, uint32_t count);

/* Fills header (KOTRANSPORT_UNIT_HEADER_SIZE bytes) for a unit. */
KO_EXPORT void kotransport_encodeUnitHeader(unsigned char *header, uint32_t dataKind,
                                            uint32_t length);

/* Reads a unit header from the available bytes at bytes. Returns 1 and sets
 * *dataKind and *length when it is a valid header, 0 when fewer than
 * KOTRANSPORT_UNIT_HEADER_SIZE bytes are available, -1 when the bytes are not
 * a unit header (wrong marker or version, length above 65535). */
KO_EXPORT int32_t kotransport_decodeUnitHeader(const void *bytes, uint32_t available,
                                               uint32_t *dataKind, uint32_t *length);

#ifdef __cplusplus
}
#endif

#endif /* KOTRANSPORT_H */

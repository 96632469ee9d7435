/* The flusher: one thread per data channel that drains the agent's ring
 * buffer to a file or to a socket back to the client, and then releases the
 * channel.
 *
 * A FlushJob is made by start monitoring (dataChannel.cpp) and handed to
 * startFlusher, which from then on owns it: the flusher frees the job,
 * closes its descriptor and destroys its ring buffer when draining ends.
 */
#ifndef KO_FLUSH_JOB_H
#define KO_FLUSH_JOB_H

#include <cstdint>

#include "kocommon.h"
#include "koshm.h"

/* Where a flusher sends the data. */
constexpr uint32_t kFlushToFile = 1;
constexpr uint32_t kFlushToSocket = 2;
/* Only to the exporter: a start that names no data port for an agent
 * without a logFile, while an exporter runs. */
constexpr uint32_t kFlushToExporterOnly = 3;

/* Every unit an agent's data-transport library writes into a data channel
 * starts with a header of this many bytes; the file sink leaves it out. */
constexpr uint32_t kUnitHeaderSize = 10;

struct FlushJob {
    uint32_t tag;            /* tag of the request that started monitoring */
    uint32_t processId;      /* the agent's process id, from the request */
    KOSTRING agentName;      /* copy of the agent's name (ko_malloc'd) */
    uint32_t address;        /* socket destination: IPv4, first octet in the low byte */
    uint16_t port;           /* socket destination: TCP port */
    RamboHandle *ringBuffer; /* the channel (created with ossRamboCreate) */
    uint32_t destination;    /* kFlushToFile, kFlushToSocket or kFlushToExporterOnly */
    int descriptor;          /* the open log file or the connected socket; -1 for none */
};

/* A zero-filled job (descriptor -1), or null when memory is exhausted. */
FlushJob *newFlushJob();
/* Frees the job and its agent name (not the ring buffer or descriptor). */
void freeFlushJob(FlushJob *job);

/* Starts the flusher thread, which takes the job over. Returns 0 once the
 * thread drains the channel (producers then wait for room instead of
 * overwriting data nobody has read); -1 when the thread cannot be created
 * (the job is then still the caller's). Caller holds the registry lock.
 *
 * The flusher writes a file destination through its file sink: every unit
 * without its unit header, followed by one line feed, gathered into large
 * writes (records too short to hold a unit header are skipped and counted
 * in a WARNING); a socket destination gets the units unchanged. A failed
 * write ends the drain with a WARNING. Afterwards, under the registry lock,
 * the agent entry that still records this channel forgets it; then the
 * channel is destroyed and the job freed. While an exporter runs, every
 * drained range is also handed to it (exporter.h), before the destination
 * gets it. */
int startFlusher(FlushJob *job);

/* Process-exit handling: the agent writing into the channel has ended
 * without detaching. Once its flusher has drained the channel, it sets the
 * channel's attach count to 1 (only its own handle is left), so that
 * destroying the channel removes it. Caller holds the registry lock, which
 * keeps the channel alive; takes no shared-memory lock. */
void noteProducerEnded(const RamboHandle *ring);

/* How long start monitoring waits for the data socket's connect (made
 * without the registry lock): a client host that drops connection attempts
 * fails the start after this, not after a TCP time-out. */
constexpr int kDataSocketConnectTimeoutMs = 3000;

/* Opens (creating it and the directories of its path as needed) the agent's
 * log file for appending. The descriptor, or -1 with errno set. */
int openAgentLogFile(const char *path);

#endif /* KO_FLUSH_JOB_H */

/* The NATS JetStream exporter: every unit an agent writes into its data
 * channel is also published to JetStream, on the subject
 * <prefix>.<host>.<pid>.<agent>, batched, in drain order.
 *
 * The flusher hands each drained range to exporterSubmit, which copies it
 * into a bounded queue in memory (or, when that is full, appends it to the
 * spool on disk) and returns at once: nothing the flusher does waits for
 * NATS. One publisher thread sends the batches with a bounded number of
 * unacknowledged publishes, keeps every batch until JetStream acknowledges
 * it, and republishes what failed with the same Nats-Msg-Id (JetStream drops
 * the duplicates). When the spool reaches its bound the oldest spooled data
 * are dropped and counted per agent.
 *
 * Configured by global options of type "exporter" (natsUrl, ...); without
 * natsUrl there is no exporter and these functions do nothing.
 */
#ifndef KO_EXPORTER_H
#define KO_EXPORTER_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "koshm.h"
#include "kotypes.h"

/* The settings read from the configuration's global exporter options. */
struct ExporterSettings {
    std::string urls;                 /* natsUrl: comma-separated; empty: no exporter */
    std::string subjectPrefix = "ko"; /* natsSubjectPrefix */
    std::string credentialsFile;      /* natsCredentials (a path given to the client library) */
    std::string stream = "KO";        /* natsStream */
    int replicas = 1;                 /* natsReplicas, when the stream is created */
    std::string hostName;             /* natsHostName; default the machine's host name */
    uint64_t spoolBytes = 64ull << 20; /* natsSpoolBytes */
    uint32_t maxPending = 256;        /* natsMaxPending: unacknowledged publishes */
    std::string spoolDirectory;       /* <configuration directory>/spool/nats */
};

/* The exporter options of the configuration's global options, with their
 * defaults. A value that does not parse keeps the default (logged WARNING). */
ExporterSettings readExporterSettings(const AgentControllerConfiguration *config,
                                      const std::string &configurationDirectory);

/* A raw host or agent name as one subject token: every byte outside
 * [A-Za-z0-9_-] becomes '_'; an empty name is "_". */
std::string subjectToken(const std::string &raw);

/* Largest payload of one published batch unless a single unit is larger. */
constexpr uint32_t kExportBatchLimit = 512u * 1024u;

/* Starts the exporter when the configuration names a NATS server: takes
 * over what a previous run left in the spool and starts the publisher
 * thread, which connects in the background (a server that does not answer
 * is logged once as WARNING and retried). Called once at start-up. */
void startExporter();

/* True when an exporter runs. */
bool exporterEnabled();

/* The orderly shutdown: what waits in memory is written to the spool, so
 * that the next run publishes it (with the same Nats-Msg-Id). */
void stopExporter();

/* One monitoring of one agent as the exporter sees it (made by the
 * flusher for its channel; owns the batch counter of the channel). */
struct ExportChannel;
using ExportChannelPtr = std::shared_ptr<ExportChannel>;

/* A new channel (a new Ko-Channel UUID, Ko-Seq from 1) for the agent's
 * data, or null when no exporter runs. */
ExportChannelPtr exporterOpenChannel(uint32_t processId, const std::string &agentName);

/* Hands one drained range (whole units as the data channel holds them, each
 * with its unit header) to the exporter: copied into one or more batches
 * (each at most kExportBatchLimit, a unit never split) that are queued or
 * spooled. A record that is no whole unit is left out and counted (see
 * exporterMalformedRecords). Never waits for NATS. Called only by the
 * channel's flusher. */
void exporterSubmit(ExportChannel &channel, const ossRamboRecord *records, uint32_t count);
/* Records of the channel left out because they were no whole unit. */
uint64_t exporterMalformedRecords(const ExportChannel &channel);

/* The exporter's counters of an agent (since the daemon started), as
 * (name, decimal value) pairs: exporterDroppedBytes, exporterDroppedUnits,
 * exporterPublishedUnits, exporterPublishedBatches. Empty when no exporter
 * runs. Thread-safe. */
std::vector<std::pair<std::string, std::string>> exporterAgentProperties(uint32_t processId,
                                                                         const std::string &agentName);

#endif /* KO_EXPORTER_H */

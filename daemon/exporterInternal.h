/* The exporter's parts seen from each other: the batch record, the spool
 * on disk, the queue in front of the publisher, and the per-agent counters.
 * Not used outside the exporter's files.
 */
#ifndef KO_EXPORTER_INTERNAL_H
#define KO_EXPORTER_INTERNAL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "exporter.h"

/* The counters of one agent (process id and name). */
struct ExportAgentStats {
    std::atomic<uint64_t> droppedBytes{0};
    std::atomic<uint64_t> droppedUnits{0};
    std::atomic<uint64_t> publishedUnits{0};
    std::atomic<uint64_t> publishedBatches{0};
};
using ExportAgentKey = std::pair<uint32_t, std::string>;

struct ExportChannel {
    std::string uuid;     /* Ko-Channel */
    std::string host;     /* raw host name */
    std::string agent;    /* raw agent name */
    uint32_t processId = 0;
    std::string subject;  /* <prefix>.<host>.<pid>.<agent> */
    std::shared_ptr<ExportAgentStats> stats;
    uint64_t nextSeq = 1; /* the flusher's alone */
    uint64_t malformed = 0; /* records left out: no whole unit (the flusher's alone) */
    std::weak_ptr<ExportChannel> self; /* batches hold the channel */
};

/* One message to be published: whole units of one channel. */
struct ExportBatch {
    ExportChannelPtr channel;
    uint64_t seq = 0;         /* Ko-Seq */
    uint64_t drainTimeNs = 0; /* Ko-Drain-Time */
    uint32_t units = 0;       /* Ko-Units */
    std::string payload;
    std::string messageId() const { return channel->uuid + "-" + std::to_string(seq); }
};

/* The counters of an agent, made on first use. Thread-safe. */
std::shared_ptr<ExportAgentStats> exportAgentStats(uint32_t processId, const std::string &agent);

/* Counts data the spool dropped and logs it, at most one WARNING every few
 * seconds (the rest is summed into the next one). Thread-safe. */
void exportNoteDropped(const ExportBatch &batch);
void exportNoteDropped(ExportAgentStats &stats, uint64_t bytes, uint64_t units);
void exportReportDropsIfDue();

/* The spool: segment files "<20 digits>.seg" in one directory, oldest
 * first, each a sequence of records (one batch each). Bounded by the sum
 * of its file sizes: appending past the bound removes the oldest segments
 * first, counting what they still held as dropped. Not thread-safe (the
 * exporter's queue lock guards it). */
class ExportSpool {
public:
    ExportSpool(std::string directory, uint64_t bound);
    ~ExportSpool();
    ExportSpool(const ExportSpool &) = delete;
    ExportSpool &operator=(const ExportSpool &) = delete;

    /* Takes over the segments a previous run left (cut at the first record
     * that is not whole); subjects of the batches read back start with the
     * prefix. Call once before anything else. The number of batches found. */
    uint64_t recover(const std::string &subjectPrefix);
    bool empty() const { return batches_ == 0; }
    uint64_t batches() const { return batches_; }
    uint64_t fileBytes() const { return fileBytes_; }
    /* Appends the batch; false when it could not be written (it is then
     * counted as dropped). */
    bool append(const ExportBatch &batch);
    /* Writes batches (oldest first) in front of everything the spool holds:
     * at shutdown, what waited in memory is older than the spool's
     * contents. The bound then drops the oldest. The number written. */
    uint64_t prepend(std::deque<ExportBatch> &batches);
    /* Removes the oldest batch into out; false when there is none. */
    bool takeOldest(ExportBatch &out);

private:
    struct Segment {
        uint64_t id = 0;
        uint64_t size = 0;       /* bytes in the file */
        uint64_t readOffset = 0; /* where the next unread record starts */
        uint64_t unread = 0;     /* records not taken yet */
        int writeFd = -1;        /* the newest segment only */
        int readFd = -1;         /* open while it is being read */
        /* What the unread records hold per agent: bytes, units. */
        std::map<const ExportAgentStats *, std::pair<uint64_t, uint64_t>> held;
        std::map<const ExportAgentStats *, std::shared_ptr<ExportAgentStats>> owners;
    };
    std::string pathOf(uint64_t id) const;
    void dropOldest();
    void removeSegment(Segment &segment);
    bool openNewSegment();

    std::string directory_;
    uint64_t bound_;
    uint64_t segmentLimit_;
    std::deque<Segment> segments_;
    uint64_t fileBytes_ = 0;
    uint64_t batches_ = 0;
    /* Ids start high so that prepend finds room in front. */
    uint64_t nextId_ = 1000000000;
    std::string prefix_ = "ko";
    /* The channels of batches read back, by UUID (a few per monitoring). */
    std::map<std::string, ExportChannelPtr> channels_;
    ExportChannelPtr channelFor(const std::string &uuid, const std::string &host, const std::string &agent,
                                uint32_t processId);
};

/* The queue between the flushers and the publisher (exporter.cpp). */
namespace exportqueue {
/* The oldest batch waiting (memory first: the spool holds only newer
 * ones), waiting up to wait for one; false when none came. */
bool take(ExportBatch &out, std::chrono::milliseconds wait);
/* True once stopExporter was called. */
bool stopping();
}  // namespace exportqueue

/* The publisher thread (exporterPublisher.cpp). */
void runExportPublisher(const ExporterSettings &settings);
/* Asks the publisher to end and hands back (oldest first) what it holds
 * unacknowledged, once it has ended (bounded wait). */
std::deque<ExportBatch> stopExportPublisher();

#endif /* KO_EXPORTER_INTERNAL_H */

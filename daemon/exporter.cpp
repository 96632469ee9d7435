// The exporter's front: the flushers' hand-over of drained units (a bounded
// queue in memory, the spool behind it), the per-agent counters, and the
// exporter's start and stop.
#include "exporter.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "daemon.h"
#include "exporterInternal.h"

#define KO_MODULE "exporter"

namespace {

// What may wait in memory for the publisher; beyond it batches go to the
// spool. Small against the spool: it is lost when the daemon is killed.
constexpr uint64_t kQueueLimitBytes = 8u << 20;
// At most one WARNING about dropped data this often.
constexpr auto kDropReportInterval = std::chrono::seconds(10);

struct Front {
    ExporterSettings settings;
    std::mutex mutex;  // guards queue, queueBytes, spool
    std::condition_variable ready;
    std::deque<ExportBatch> queue;  // all older than what the spool holds
    uint64_t queueBytes = 0;
    std::unique_ptr<ExportSpool> spool;
    std::atomic<bool> stopping{false};
    std::thread publisher;
};

std::atomic<Front *> g_front{nullptr};

std::mutex g_statsMutex;
std::map<ExportAgentKey, std::shared_ptr<ExportAgentStats>> g_stats;

std::mutex g_dropMutex;
uint64_t g_unreportedBytes = 0, g_unreportedUnits = 0;
std::chrono::steady_clock::time_point g_lastDropReport{};
bool g_dropReported = false;

uint64_t nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string newUuid() {
    KOSTRING uuid{};
    ko_generateUUID(&uuid);
    std::string text = uuid.data != nullptr ? std::string(uuid.data, uuid.length) : std::string();
    ko_destroyKOSTRING(&uuid);
    return text;
}

// Queues a batch, or spools it when the queue is full or the spool already
// holds older ones (the publisher takes memory first, so the order holds).
void hand(Front &front, ExportBatch &&batch) {
    {
        std::lock_guard<std::mutex> lock(front.mutex);
        const uint64_t size = batch.payload.size();
        if (front.spool->empty() && front.queueBytes + size <= kQueueLimitBytes) {
            front.queueBytes += size;
            front.queue.push_back(std::move(batch));
        } else {
            front.spool->append(batch);
        }
    }
    front.ready.notify_one();
}

}  // namespace

std::shared_ptr<ExportAgentStats> exportAgentStats(uint32_t processId, const std::string &agent) {
    std::lock_guard<std::mutex> lock(g_statsMutex);
    std::shared_ptr<ExportAgentStats> &stats = g_stats[ExportAgentKey(processId, agent)];
    if (!stats) stats = std::make_shared<ExportAgentStats>();
    return stats;
}

void exportNoteDropped(ExportAgentStats &stats, uint64_t bytes, uint64_t units) {
    stats.droppedBytes.fetch_add(bytes, std::memory_order_relaxed);
    stats.droppedUnits.fetch_add(units, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(g_dropMutex);
        g_unreportedBytes += bytes;
        g_unreportedUnits += units;
    }
    exportReportDropsIfDue();
}

void exportNoteDropped(const ExportBatch &batch) {
    exportNoteDropped(*batch.channel->stats, batch.payload.size(), batch.units);
}

void exportReportDropsIfDue() {
    uint64_t bytes = 0, units = 0;
    {
        std::lock_guard<std::mutex> lock(g_dropMutex);
        const auto now = std::chrono::steady_clock::now();
        if (g_unreportedUnits == 0 && g_unreportedBytes == 0) return;
        if (g_dropReported && now - g_lastDropReport < kDropReportInterval) return;
        bytes = g_unreportedBytes;
        units = g_unreportedUnits;
        g_unreportedBytes = g_unreportedUnits = 0;
        g_lastDropReport = now;
        g_dropReported = true;
    }
    KO_LOG(KO_LOG_WARNING,
           "The exporter spool is full: dropped the oldest %llu units (%llu bytes) of agent data not yet published",
           static_cast<unsigned long long>(units), static_cast<unsigned long long>(bytes));
}

bool exportqueue::take(ExportBatch &out, std::chrono::milliseconds wait) {
    Front *front = g_front.load(std::memory_order_acquire);
    if (front == nullptr) return false;
    std::unique_lock<std::mutex> lock(front->mutex);
    front->ready.wait_for(lock, wait, [&] {
        return !front->queue.empty() || !front->spool->empty() || front->stopping.load();
    });
    if (!front->queue.empty()) {
        out = std::move(front->queue.front());
        front->queue.pop_front();
        front->queueBytes -= out.payload.size();
        return true;
    }
    return front->spool->takeOldest(out);
}

bool exportqueue::stopping() {
    Front *front = g_front.load(std::memory_order_acquire);
    return front == nullptr || front->stopping.load();
}

void startExporter() {
    if (g_front.load() != nullptr) return;
    ExporterSettings settings = readExporterSettings(g_config, g_configurationDirectory);
    if (settings.urls.empty()) return;
    auto *front = new (std::nothrow) Front;
    if (front == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Memory allocation failure");
        return;
    }
    front->settings = settings;
    front->spool = std::make_unique<ExportSpool>(settings.spoolDirectory, settings.spoolBytes);
    front->spool->recover(settings.subjectPrefix);
    g_front.store(front, std::memory_order_release);
    KO_LOG(KO_LOG_INFORMATION, "Exporting agent data to NATS JetStream at %s, stream %s, subjects %s.%s.>",
           settings.urls.c_str(), settings.stream.c_str(), settings.subjectPrefix.c_str(),
           subjectToken(settings.hostName).c_str());
    try {
        front->publisher = std::thread(runExportPublisher, front->settings);
    } catch (const std::system_error &) {
        KO_LOG(KO_LOG_SEVERE, "Could not start the exporter's publisher thread; agent data are spooled only");
    }
}

bool exporterEnabled() { return g_front.load(std::memory_order_acquire) != nullptr; }

void stopExporter() {
    Front *front = g_front.load(std::memory_order_acquire);
    if (front == nullptr || front->stopping.exchange(true)) return;
    front->ready.notify_all();
    std::deque<ExportBatch> held = stopExportPublisher();
    // Ended, or given up on after a bound: the process ends next.
    if (front->publisher.joinable()) front->publisher.detach();
    // What the publisher held and what waits in memory is older than the
    // spool's contents: it goes in front of them, and so survives the
    // restart in its order.
    std::lock_guard<std::mutex> lock(front->mutex);
    for (ExportBatch &batch : front->queue) held.push_back(std::move(batch));
    const uint64_t kept = front->spool->prepend(held);
    front->queue.clear();
    front->queueBytes = 0;
    if (kept != 0)
        KO_LOG(KO_LOG_INFORMATION, "Wrote %llu unpublished batches to the exporter spool",
               static_cast<unsigned long long>(kept));
}

ExportChannelPtr exporterOpenChannel(uint32_t processId, const std::string &agentName) {
    Front *front = g_front.load(std::memory_order_acquire);
    if (front == nullptr) return nullptr;
    try {
        auto channel = std::make_shared<ExportChannel>();
        channel->uuid = newUuid();
        channel->host = front->settings.hostName;
        channel->agent = agentName;
        channel->processId = processId;
        channel->subject = front->settings.subjectPrefix + "." + subjectToken(channel->host) + "." +
                           std::to_string(processId) + "." + subjectToken(agentName);
        channel->stats = exportAgentStats(processId, agentName);
        channel->self = channel;
        return channel;
    } catch (const std::bad_alloc &) {
        KO_LOG(KO_LOG_SEVERE, "Memory allocation failure");
        return nullptr;
    }
}

namespace {

// A record the agent's data-transport library wrote: a unit header (marker,
// version 1, the length of what follows) and the unit's bytes. The channel
// is writable by every local process; anything else would make readers
// refuse the whole batch it landed in.
bool wholeUnit(const ossRamboRecord &record) {
    if (record.data == nullptr || record.length < 10) return false;
    const auto *h = static_cast<const unsigned char *>(record.data);
    const uint32_t length = (uint32_t{h[6]} << 24) | (uint32_t{h[7]} << 16) | (uint32_t{h[8]} << 8) | h[9];
    return h[0] == 0x4B && h[1] == 0x55 && h[2] == 1 && length == record.length - 10;
}

}  // namespace

void exporterSubmit(ExportChannel &channel, const ossRamboRecord *records, uint32_t count) {
    Front *front = g_front.load(std::memory_order_acquire);
    if (front == nullptr || count == 0 || front->stopping.load(std::memory_order_relaxed)) return;
    const uint64_t drained = nowNs();
    uint32_t first = 0;
    while (first < count) {
        // Whole units up to the limit; a unit larger than it goes alone.
        size_t bytes = 0;
        uint32_t end = first;
        while (end < count && (end == first || bytes + records[end].length <= kExportBatchLimit)) {
            bytes += records[end].length;
            ++end;
        }
        try {
            ExportBatch batch;
            batch.channel = channel.self.lock();
            batch.drainTimeNs = drained;
            batch.payload.reserve(bytes);
            for (uint32_t i = first; i < end; ++i) {
                if (!wholeUnit(records[i])) {
                    ++channel.malformed;
                    continue;
                }
                batch.payload.append(static_cast<const char *>(records[i].data), records[i].length);
                ++batch.units;
            }
            if (batch.units != 0 && batch.channel) {
                batch.seq = channel.nextSeq++;
                hand(*front, std::move(batch));
            }
        } catch (const std::bad_alloc &) {
            exportNoteDropped(*channel.stats, bytes, end - first);
        }
        first = end;
    }
}

uint64_t exporterMalformedRecords(const ExportChannel &channel) { return channel.malformed; }

std::vector<std::pair<std::string, std::string>> exporterAgentProperties(uint32_t processId,
                                                                         const std::string &agentName) {
    std::vector<std::pair<std::string, std::string>> properties;
    if (!exporterEnabled()) return properties;
    std::shared_ptr<ExportAgentStats> stats = exportAgentStats(processId, agentName);
    properties.emplace_back("exporterDroppedBytes", std::to_string(stats->droppedBytes.load()));
    properties.emplace_back("exporterDroppedUnits", std::to_string(stats->droppedUnits.load()));
    properties.emplace_back("exporterPublishedUnits", std::to_string(stats->publishedUnits.load()));
    properties.emplace_back("exporterPublishedBatches", std::to_string(stats->publishedBatches.load()));
    return properties;
}

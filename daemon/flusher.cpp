// The flusher thread of a data channel: drains the ring buffer to the
// agent's log file or to the client's data socket, then releases the
// channel and tells the agent's registry entry that it is gone. With an
// exporter running, every drained range is also handed to it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <system_error>
#include <thread>

#include "daemon.h"
#include "exporter.h"
#include "flushJob.h"

#define KO_MODULE "flusher"

namespace {

// The file sink gathers the units of a drained range here and writes them
// in one call; page-aligned because it receives bulk copies from shared
// memory (a range is at most one 128 KiB chunk).
constexpr size_t kStagingCapacity = 256 * 1024;
constexpr size_t kPageSize = 4096;

// How long start monitoring waits for a new flusher to begin draining.
constexpr auto kDrainStartLimit = std::chrono::seconds(2);

struct FileSink {
    FlushJob *job = nullptr;
    char *buffer = nullptr;
    size_t used = 0;
    uint64_t skipped = 0;  // records too short to hold a unit header
};

bool writeAll(int fd, const struct iovec *parts, int count) {
    struct iovec pending[2];
    std::memcpy(pending, parts, sizeof(struct iovec) * static_cast<size_t>(count));
    int first = 0;
    while (first < count) {
        ssize_t written = ::writev(fd, pending + first, count - first);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        size_t left = static_cast<size_t>(written);
        while (first < count && left >= pending[first].iov_len) left -= pending[first++].iov_len;
        if (first < count) {
            pending[first].iov_base = static_cast<char *>(pending[first].iov_base) + left;
            pending[first].iov_len -= left;
        }
    }
    return true;
}

bool flushStaging(FileSink &sink) {
    if (sink.used == 0) return true;
    struct iovec part = {sink.buffer, sink.used};
    sink.used = 0;
    return writeAll(sink.job->descriptor, &part, 1);
}

int32_t writeFailed(const FileSink &sink) {
    KO_LOG(KO_LOG_WARNING,
           "processFileData:  failed writing part of agent %s's shared memory buffer to file. errno=%d",
           text(sink.job->agentName), errno);
    return -1;
}

// Each record is one unit: its header is left out and a line feed ends it.
int32_t processFileData(const ossRamboRecord *records, uint32_t count, void *userData) {
    auto *sink = static_cast<FileSink *>(userData);
    if (sink == nullptr || sink->job == nullptr || sink->job->descriptor < 0 || records == nullptr) return 0;
    for (uint32_t i = 0; i < count; ++i) {
        const ossRamboRecord &record = records[i];
        if (record.data == nullptr || record.length == 0) continue;
        if (record.length < kUnitHeaderSize) {
            ++sink->skipped;
            continue;
        }
        const char *unit = static_cast<const char *>(record.data) + kUnitHeaderSize;
        const size_t length = record.length - kUnitHeaderSize;
        if (sink->used + length + 1 > kStagingCapacity && !flushStaging(*sink)) return writeFailed(*sink);
        if (length + 1 > kStagingCapacity) {
            // Larger than the staging buffer: straight from the ring.
            char newline = '\n';
            struct iovec parts[2] = {{const_cast<char *>(unit), length}, {&newline, 1}};
            if (!writeAll(sink->job->descriptor, parts, 2)) return writeFailed(*sink);
            continue;
        }
        std::memcpy(sink->buffer + sink->used, unit, length);
        sink->buffer[sink->used + length] = '\n';
        sink->used += length + 1;
    }
    // A range is written before the next one is awaited, so nothing lingers
    // in memory while the agent is quiet.
    if (!flushStaging(*sink)) return writeFailed(*sink);
    return 0;
}

int32_t drainToFile(FlushJob *job) {
    KO_LOG(KO_LOG_DEBUG, "About to start flushing data from agent %s pid=%d to a file", text(job->agentName),
           static_cast<int>(job->processId));
    FileSink sink;
    sink.job = job;
    void *buffer = nullptr;
    int32_t result = RAMBO_ERR_DELIVERY;
    if (::posix_memalign(&buffer, kPageSize, kStagingCapacity) == 0) {
        sink.buffer = static_cast<char *>(buffer);
        result = ossRamboFlushToBatchFunc(job->ringBuffer, processFileData, &sink);
        std::free(buffer);
    } else {
        KO_LOG(KO_LOG_SEVERE, "Memory allocation failure");
    }
    if (sink.skipped != 0)
        KO_LOG(KO_LOG_WARNING, "Skipped %llu records of agent %s too short to be data units",
               static_cast<unsigned long long>(sink.skipped), text(job->agentName));
    KO_LOG(KO_LOG_DEBUG, "After flushing has stopped from agent %s pid=%d to a file", text(job->agentName),
           static_cast<int>(job->processId));
    ::close(job->descriptor);
    return result;
}

int32_t drainToSocket(FlushJob *job) {
    KO_LOG(KO_LOG_DEBUG, "About to start flushing data from agent %s pid=%d to port %u", text(job->agentName),
           static_cast<int>(job->processId), static_cast<unsigned>(job->port));
    int32_t result = ossRamboFlushToFD(job->ringBuffer, job->descriptor, RAMBO_FD_SOCKET);
    KO_LOG(KO_LOG_DEBUG, "After flushing has stopped from agent %s pid=%d to port %u.", text(job->agentName),
           static_cast<int>(job->processId), static_cast<unsigned>(job->port));
    ko_closeSocket(job->descriptor);
    return result;
}

// With an exporter every drained range is first handed to it (a copy into
// its queue: it never waits for NATS), then written to the destination as
// without one: the file through the file sink, the socket unchanged.
struct TeeSink {
    FlushJob *job = nullptr;
    ExportChannel *channel = nullptr;
    FileSink file;
    char *buffer = nullptr;  // staging of the socket destination
    size_t used = 0;
};

bool sendAll(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                struct pollfd ready = {fd, POLLOUT, 0};
                ::poll(&ready, 1, 100);
                continue;
            }
            return false;
        }
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

int32_t sendRecords(TeeSink &tee, const ossRamboRecord *records, uint32_t count) {
    const int fd = tee.job->descriptor;
    for (uint32_t i = 0; i < count; ++i) {
        const char *data = static_cast<const char *>(records[i].data);
        const size_t length = records[i].length;
        if (data == nullptr || length == 0) continue;
        if (tee.used + length > kStagingCapacity) {
            if (!sendAll(fd, tee.buffer, tee.used)) return -1;
            tee.used = 0;
        }
        if (length > kStagingCapacity) {
            if (!sendAll(fd, data, length)) return -1;
            continue;
        }
        std::memcpy(tee.buffer + tee.used, data, length);
        tee.used += length;
    }
    const bool sent = sendAll(fd, tee.buffer, tee.used);
    tee.used = 0;
    return sent ? 0 : -1;
}

int32_t processTeeData(const ossRamboRecord *records, uint32_t count, void *userData) {
    auto *tee = static_cast<TeeSink *>(userData);
    exporterSubmit(*tee->channel, records, count);
    switch (tee->job->destination) {
    case kFlushToFile:
        return processFileData(records, count, &tee->file);
    case kFlushToSocket:
        return sendRecords(*tee, records, count);
    default:
        return 0;  // exported only
    }
}

int32_t drainWithExport(FlushJob *job, ExportChannel &channel) {
    const char *where = job->destination == kFlushToFile     ? "a file and NATS"
                        : job->destination == kFlushToSocket ? "a socket and NATS"
                                                             : "NATS only";
    KO_LOG(KO_LOG_DEBUG, "About to start flushing data from agent %s pid=%d to %s", text(job->agentName),
           static_cast<int>(job->processId), where);
    TeeSink tee;
    tee.job = job;
    tee.channel = &channel;
    tee.file.job = job;
    void *buffer = nullptr;
    int32_t result = RAMBO_ERR_DELIVERY;
    if (::posix_memalign(&buffer, kPageSize, kStagingCapacity) == 0) {
        tee.buffer = static_cast<char *>(buffer);
        tee.file.buffer = tee.buffer;  // one destination uses it
        result = ossRamboFlushToBatchFunc(job->ringBuffer, processTeeData, &tee);
        std::free(buffer);
    } else {
        KO_LOG(KO_LOG_SEVERE, "Memory allocation failure");
    }
    if (tee.file.skipped != 0)
        KO_LOG(KO_LOG_WARNING, "Skipped %llu records of agent %s too short to be data units",
               static_cast<unsigned long long>(tee.file.skipped), text(job->agentName));
    if (const uint64_t malformed = exporterMalformedRecords(channel); malformed != 0)
        KO_LOG(KO_LOG_WARNING, "Left %llu records of agent %s out of the export: they are no whole data units",
               static_cast<unsigned long long>(malformed), text(job->agentName));
    KO_LOG(KO_LOG_DEBUG, "After flushing has stopped from agent %s pid=%d to %s", text(job->agentName),
           static_cast<int>(job->processId), where);
    if (job->destination == kFlushToSocket)
        ko_closeSocket(job->descriptor);
    else if (job->descriptor >= 0)
        ::close(job->descriptor);
    return result;
}

// The agent entry that still records this channel forgets it. Only the
// entry whose channel this is: after a detach and a new start the agent
// has a newer channel, which must stay.
void forgetChannel(const FlushJob *job) {
    RegistryLock lock;
    ProcessEntry *process = lookupProcess(job->processId);
    if (process == nullptr) return;
    for (AgentList *list : {&process->activeAgents, &process->waitingAgents}) {
        for (AgentListNode *node = list->first; node != nullptr; node = node->next) {
            AgentEntry *agent = node->entry;
            if (agent->dataChannel != job->ringBuffer) continue;
            agent->dataChannelOpen = 0;
            agent->dataChannel = nullptr;
        }
    }
}

// Channels whose producer ended (noteProducerEnded); guarded by its mutex.
std::mutex g_endedMutex;
std::unordered_set<const RamboHandle *> g_producerEnded;

bool takeProducerEnded(const RamboHandle *ring) {
    std::lock_guard<std::mutex> lock(g_endedMutex);
    return g_producerEnded.erase(ring) != 0;
}

std::string channelName(const RamboHandle *ring) {
    return std::string(ring->controlBlock->name, strnlen(ring->controlBlock->name, RAMBO_NAME_MAX));
}

// Releases the drained channel. Its segment is writable by every local
// process: a lock another process keeps is given up on after a bound.
void releaseChannel(FlushJob *job) {
    RamboHandle *ring = job->ringBuffer;
    const std::string name = channelName(ring);
    const uint32_t dropped = std::atomic_ref<uint32_t>(ring->controlBlock->droppedRecords).load();
    if (dropped != 0)
        KO_LOG(KO_LOG_WARNING, "Producers of data channel %s dropped %u records while it stayed full", name.c_str(),
               static_cast<unsigned>(dropped));
    if (takeProducerEnded(ring) && ko_setShmAttachCount(ring, 1) != 0)
        KO_LOG(KO_LOG_SEVERE, "Gave up waiting for a lock of data channel %s that another process holds", name.c_str());
    if (ossRamboDestroy(ring) == OSS_ERR_BUSY)
        KO_LOG(KO_LOG_SEVERE,
               "Gave up waiting for data channel %s: another process holds its lock or drain; the channel is released",
               name.c_str());
}

void flusherThread(FlushJob *job, std::shared_ptr<std::atomic<bool>> drained) {
    int32_t result = 0;
    if (ExportChannelPtr channel = exporterOpenChannel(job->processId, text(job->agentName)))
        result = drainWithExport(job, *channel);
    else
        result = job->destination == kFlushToFile ? drainToFile(job) : drainToSocket(job);
    drained->store(true, std::memory_order_release);
    if (result != 0) KO_LOG(KO_LOG_WARNING, "Flushing data channel ended with rc=%d", static_cast<int>(result));
    forgetChannel(job);
    releaseChannel(job);
    delete job->ringBuffer;
    freeFlushJob(job);
    KO_LOG(KO_LOG_DEBUG, "Returning from flushing thread after cleaning up storage");
}

bool draining(const RamboHandle *ring) {
    return (std::atomic_ref<uint32_t>(ring->controlBlock->flags).load(std::memory_order_acquire) &
            RAMBO_FLAG_DRAINING) != 0;
}

}  // namespace

void noteProducerEnded(const RamboHandle *ring) {
    try {
        std::lock_guard<std::mutex> lock(g_endedMutex);
        g_producerEnded.insert(ring);
    } catch (const std::bad_alloc &) {
        // The channel then outlives its flusher until the host removes it.
    }
}

FlushJob *newFlushJob() {
    auto *job = new (std::nothrow) FlushJob{};
    if (job != nullptr) job->descriptor = -1;
    return job;
}

void freeFlushJob(FlushJob *job) {
    if (job == nullptr) return;
    ko_destroyKOSTRING(&job->agentName);
    delete job;
}

int startFlusher(FlushJob *job) {
    const RamboHandle *ring = job->ringBuffer;
    std::shared_ptr<std::atomic<bool>> drained;
    try {
        drained = std::make_shared<std::atomic<bool>>(false);
        std::thread(flusherThread, job, drained).detach();
    } catch (const std::bad_alloc &) {
        return -1;
    } catch (const std::system_error &) {
        return -1;
    }
    // Producers overwrite data nobody drains; they wait for room only while
    // a consumer drains. So the agent learns of the channel only once its
    // flusher drains. The ring stays valid meanwhile: the flusher needs the
    // registry lock, which the caller holds, before it destroys it.
    auto deadline = std::chrono::steady_clock::now() + kDrainStartLimit;
    while (!draining(ring) && !drained->load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    return 0;
}

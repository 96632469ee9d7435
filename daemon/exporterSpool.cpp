// The exporter's spool on disk: batches that could not wait in memory, in
// segment files under <configuration directory>/spool/nats, read back in
// the order they were written. A bound on the files' total size keeps it
// from filling the disk: past it the oldest segments go, and what they
// still held is counted as dropped.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "daemon.h"
#include "exporterInternal.h"

#define KO_MODULE "exporterSpool"

namespace {

// Record: magic, body length, then the body: seq, drain time, units, pid,
// and the lengths of host, agent, channel UUID and payload, followed by
// those bytes. Host byte order: the files never leave the machine.
constexpr uint32_t kRecordMagic = 0x4B4F5350;  // "KOSP"
constexpr size_t kRecordHead = 8;
constexpr size_t kBodyFixed = 8 + 8 + 4 + 4 + 4 * 4;
// A record claiming more than this is not one (a batch is at most a few MiB).
constexpr uint32_t kRecordLimit = 256u << 20;

void put32(std::string &out, uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); }
void put64(std::string &out, uint64_t v) { out.append(reinterpret_cast<const char *>(&v), 8); }
uint32_t get32(const char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t get64(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Writes head and then payload, in one call when the system takes it all.
bool writeFully(int fd, const std::string &head, const std::string &payload) {
    struct iovec parts[2] = {{const_cast<char *>(head.data()), head.size()},
                             {const_cast<char *>(payload.data()), payload.size()}};
    int first = 0;
    while (first < 2) {
        ssize_t n = ::writev(fd, parts + first, 2 - first);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        size_t left = static_cast<size_t>(n);
        while (first < 2 && left >= parts[first].iov_len) left -= parts[first++].iov_len;
        if (first < 2) {
            parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}

bool readFully(int fd, uint64_t offset, char *data, size_t length) {
    while (length > 0) {
        ssize_t n = ::pread(fd, data, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

void makeDirectories(const std::string &path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        ::mkdir(path.substr(0, at).c_str(), 0700);
    }
}

// Reads the record at offset of the open file: its batch fields (channel
// fields into the strings), and the record's full size. False when no
// whole record is there.
struct RawRecord {
    uint64_t seq = 0, drainTime = 0;
    uint32_t units = 0, processId = 0;
    std::string host, agent, uuid, payload;
    uint64_t payloadLength = 0;
    uint64_t size = 0;
};

// withPayload false: the payload's length only (out.payloadLength).
bool readRecord(int fd, uint64_t offset, uint64_t fileSize, RawRecord &out, bool withPayload = true) {
    char fixed[kRecordHead + kBodyFixed];
    if (offset + sizeof(fixed) > fileSize || !readFully(fd, offset, fixed, sizeof(fixed))) return false;
    const uint32_t bodyLength = get32(fixed + 4);
    if (get32(fixed) != kRecordMagic || bodyLength < kBodyFixed || bodyLength > kRecordLimit ||
        offset + kRecordHead + bodyLength > fileSize)
        return false;
    const char *p = fixed + kRecordHead;
    out.seq = get64(p);
    out.drainTime = get64(p + 8);
    out.units = get32(p + 16);
    out.processId = get32(p + 20);
    const uint64_t lengths[4] = {get32(p + 24), get32(p + 28), get32(p + 32), get32(p + 36)};
    if (lengths[0] + lengths[1] + lengths[2] + lengths[3] != bodyLength - kBodyFixed) return false;
    std::string names(lengths[0] + lengths[1] + lengths[2], '\0');
    uint64_t at = offset + sizeof(fixed);
    if (!readFully(fd, at, names.data(), names.size())) return false;
    out.host.assign(names, 0, lengths[0]);
    out.agent.assign(names, lengths[0], lengths[1]);
    out.uuid.assign(names, lengths[0] + lengths[1], lengths[2]);
    at += names.size();
    out.payloadLength = lengths[3];
    if (withPayload) {
        // Straight into the batch's payload: it is the bulk of the record.
        out.payload.resize(lengths[3]);
        if (!readFully(fd, at, out.payload.data(), lengths[3])) return false;
    }
    out.size = kRecordHead + bodyLength;
    return true;
}

}  // namespace

ExportSpool::ExportSpool(std::string directory, uint64_t bound) : directory_(std::move(directory)), bound_(bound) {
    // Eight segments to the bound: dropping the oldest loses an eighth.
    segmentLimit_ = std::clamp<uint64_t>(bound_ / 8, 64u * 1024u, 8u << 20);
}

ExportSpool::~ExportSpool() {
    for (Segment &segment : segments_) {
        if (segment.writeFd >= 0) ::close(segment.writeFd);
        if (segment.readFd >= 0) ::close(segment.readFd);
    }
}

std::string ExportSpool::pathOf(uint64_t id) const {
    char name[32];
    std::snprintf(name, sizeof(name), "%020" PRIu64 ".seg", id);
    return directory_ + "/" + name;
}

ExportChannelPtr ExportSpool::channelFor(const std::string &uuid, const std::string &host, const std::string &agent,
                                         uint32_t processId) {
    ExportChannelPtr &channel = channels_[uuid];
    if (!channel) {
        channel = std::make_shared<ExportChannel>();
        channel->uuid = uuid;
        channel->host = host;
        channel->agent = agent;
        channel->processId = processId;
        channel->subject = prefix_ + "." + subjectToken(host) + "." + std::to_string(processId) + "." +
                           subjectToken(agent);
        channel->stats = exportAgentStats(processId, agent);
    }
    return channel;
}

uint64_t ExportSpool::recover(const std::string &subjectPrefix) {
    prefix_ = subjectPrefix;
    makeDirectories(directory_);
    std::vector<uint64_t> ids;
    if (DIR *dir = ::opendir(directory_.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            const char *name = entry->d_name;
            if (std::strlen(name) != 24 || std::strcmp(name + 20, ".seg") != 0) continue;
            if (std::strspn(name, "0123456789") != 20) continue;
            ids.push_back(std::strtoull(name, nullptr, 10));
        }
        ::closedir(dir);
    }
    std::sort(ids.begin(), ids.end());
    for (uint64_t id : ids) {
        const std::string path = pathOf(id);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status {};
        if (fd < 0 || ::fstat(fd, &status) != 0) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        Segment segment;
        segment.id = id;
        uint64_t offset = 0;
        RawRecord record;
        while (readRecord(fd, offset, static_cast<uint64_t>(status.st_size), record, false)) {
            ExportChannelPtr channel = channelFor(record.uuid, record.host, record.agent, record.processId);
            auto &held = segment.held[channel->stats.get()];
            held.first += record.payloadLength;
            held.second += record.units;
            segment.owners[channel->stats.get()] = channel->stats;
            ++segment.unread;
            offset += record.size;
        }
        ::close(fd);
        if (offset < static_cast<uint64_t>(status.st_size)) {
            KO_LOG(KO_LOG_WARNING, "Spool segment %s ends in %llu bytes that are no whole batch; they are left out",
                   path.c_str(), static_cast<unsigned long long>(static_cast<uint64_t>(status.st_size) - offset));
            if (::truncate(path.c_str(), static_cast<off_t>(offset)) != 0) {
                // Reading stops at the same place again next time.
            }
        }
        if (segment.unread == 0) {
            ::unlink(path.c_str());
            continue;
        }
        segment.size = offset;
        fileBytes_ += offset;
        batches_ += segment.unread;
        segments_.push_back(std::move(segment));
        nextId_ = id + 1;
    }
    if (batches_ != 0)
        KO_LOG(KO_LOG_INFORMATION, "The exporter spool holds %llu batches (%llu bytes) of an earlier run; publishing them first",
               static_cast<unsigned long long>(batches_), static_cast<unsigned long long>(fileBytes_));
    return batches_;
}

bool ExportSpool::openNewSegment() {
    makeDirectories(directory_);
    Segment segment;
    segment.id = nextId_++;
    segment.writeFd = ::open(pathOf(segment.id).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (segment.writeFd < 0) return false;
    if (!segments_.empty() && segments_.back().writeFd >= 0) {
        ::close(segments_.back().writeFd);
        segments_.back().writeFd = -1;
    }
    segments_.push_back(std::move(segment));
    return true;
}


void ExportSpool::removeSegment(Segment &segment) {
    if (segment.writeFd >= 0) ::close(segment.writeFd);
    if (segment.readFd >= 0) ::close(segment.readFd);
    segment.writeFd = segment.readFd = -1;
    ::unlink(pathOf(segment.id).c_str());
    fileBytes_ -= segment.size;
    batches_ -= segment.unread;
}

void ExportSpool::dropOldest() {
    Segment &oldest = segments_.front();
    for (auto &[stats, held] : oldest.held) {
        auto owner = oldest.owners.find(stats);
        if (owner != oldest.owners.end() && (held.first != 0 || held.second != 0))
            exportNoteDropped(*owner->second, held.first, held.second);
    }
    removeSegment(oldest);
    segments_.pop_front();
}

bool ExportSpool::append(const ExportBatch &batch) {
    const ExportChannel &channel = *batch.channel;
    // The record's head and names; the payload is written from the batch.
    std::string head;
    const size_t bodyLength =
        kBodyFixed + channel.host.size() + channel.agent.size() + channel.uuid.size() + batch.payload.size();
    head.reserve(kRecordHead + kBodyFixed + channel.host.size() + channel.agent.size() + channel.uuid.size());
    put32(head, kRecordMagic);
    put32(head, static_cast<uint32_t>(bodyLength));
    put64(head, batch.seq);
    put64(head, batch.drainTimeNs);
    put32(head, batch.units);
    put32(head, channel.processId);
    for (const std::string *field : {&channel.host, &channel.agent, &channel.uuid, &batch.payload})
        put32(head, static_cast<uint32_t>(field->size()));
    for (const std::string *field : {&channel.host, &channel.agent, &channel.uuid}) head += *field;
    const uint64_t recordSize = head.size() + batch.payload.size();

    if (recordSize > bound_) {  // could never fit: it is the oldest to go
        exportNoteDropped(batch);
        return false;
    }
    while (!segments_.empty() && fileBytes_ + recordSize > bound_) dropOldest();
    if ((segments_.empty() || segments_.back().writeFd < 0 || segments_.back().size >= segmentLimit_) &&
        !openNewSegment()) {
        KO_LOG(KO_LOG_SEVERE, "Could not create a spool segment in %s: %s", directory_.c_str(), std::strerror(errno));
        exportNoteDropped(batch);
        return false;
    }
    Segment &segment = segments_.back();
    if (!writeFully(segment.writeFd, head, batch.payload)) {
        KO_LOG(KO_LOG_SEVERE, "Could not write to spool segment %s: %s", pathOf(segment.id).c_str(),
               std::strerror(errno));
        // What was written of it is cut again, so the segment stays whole.
        if (::ftruncate(segment.writeFd, static_cast<off_t>(segment.size)) != 0 ||
            ::lseek(segment.writeFd, static_cast<off_t>(segment.size), SEEK_SET) < 0) {
            ::close(segment.writeFd);
            segment.writeFd = -1;
        }
        exportNoteDropped(batch);
        return false;
    }
    segment.size += recordSize;
    fileBytes_ += recordSize;
    auto &held = segment.held[channel.stats.get()];
    held.first += batch.payload.size();
    held.second += batch.units;
    segment.owners[channel.stats.get()] = channel.stats;
    ++segment.unread;
    ++batches_;
    return true;
}

uint64_t ExportSpool::prepend(std::deque<ExportBatch> &batches) {
    if (batches.empty()) return 0;
    if (segments_.empty() || segments_.front().id <= 1) {
        uint64_t written = 0;
        for (ExportBatch &batch : batches) written += append(batch) ? 1 : 0;
        return written;
    }
    // A segment in front of the oldest one, written whole before it counts.
    const uint64_t id = segments_.front().id - 1;
    std::deque<Segment> rest;
    rest.swap(segments_);
    const uint64_t savedNext = nextId_;
    nextId_ = id;
    uint64_t written = 0;
    const uint64_t savedBound = bound_, savedLimit = segmentLimit_;
    bound_ = UINT64_MAX;  // the bound is applied below, to the whole spool
    segmentLimit_ = UINT64_MAX;
    for (ExportBatch &batch : batches) written += append(batch) ? 1 : 0;
    bound_ = savedBound;
    segmentLimit_ = savedLimit;
    nextId_ = savedNext;
    if (!segments_.empty() && segments_.back().writeFd >= 0) {
        ::close(segments_.back().writeFd);
        segments_.back().writeFd = -1;
    }
    for (Segment &segment : rest) segments_.push_back(std::move(segment));
    while (segments_.size() > 1 && fileBytes_ > bound_) dropOldest();
    return written;
}

bool ExportSpool::takeOldest(ExportBatch &out) {
    while (!segments_.empty()) {
        Segment &segment = segments_.front();
        if (segment.unread == 0) {
            removeSegment(segment);
            segments_.pop_front();
            continue;
        }
        RawRecord record;
        if (segment.readFd < 0) segment.readFd = ::open(pathOf(segment.id).c_str(), O_RDONLY | O_CLOEXEC);
        const bool read = segment.readFd >= 0 && readRecord(segment.readFd, segment.readOffset, segment.size, record);
        if (!read) {
            KO_LOG(KO_LOG_SEVERE, "Spool segment %s cannot be read back; what it holds is dropped",
                   pathOf(segment.id).c_str());
            dropOldest();
            continue;
        }
        segment.readOffset += record.size;
        --segment.unread;
        --batches_;
        ExportChannelPtr channel = channelFor(record.uuid, record.host, record.agent, record.processId);
        auto &held = segment.held[channel->stats.get()];
        held.first -= std::min<uint64_t>(held.first, record.payload.size());
        held.second -= std::min<uint64_t>(held.second, record.units);
        out.channel = channel;
        out.seq = record.seq;
        out.drainTimeNs = record.drainTime;
        out.units = record.units;
        out.payload = std::move(record.payload);
        // A segment read to its end goes (also the newest: the next batch
        // starts a new one), so the files do not keep what has been sent.
        if (segment.unread == 0) {
            removeSegment(segment);
            segments_.pop_front();
        }
        return true;
    }
    return false;
}

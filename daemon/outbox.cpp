// Sends that never wait. Messages are sent while the registry lock is held,
// so a peer that stops reading must not make the sender wait: what the peer
// does not take at once waits in a queue of its descriptor, in order, and
// one writer thread sends it as the peer makes room. A queue that grows
// past its bound, or makes no progress for kClientSendTimeoutSeconds,
// fails: a client is then dropped, an agent loses its pipe.
//
// Threads that hold the registry lock shared send at the same time, to
// different peers or to the same one. Each descriptor's senders take turns
// on a lock of its stripe, held across the send, so that one message is
// sent or queued whole before the next; the queues' lock is held only to
// look a queue up or change it, never across a send that finds no queue.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon.h"

#define KO_MODULE "messagePump"

namespace {

using Clock = std::chrono::steady_clock;

struct Queue {
    uint64_t id = 0;
    std::string pending;  // bytes the peer has not taken yet
    std::size_t offset = 0;
    Clock::time_point lastProgress;
    OutboxPeer peer = OutboxPeer::client;
    std::string agentUUID;
    bool closeWhenSent = false;  // a pipe opened for this write alone
    bool failed = false;
    bool reported = false;
    int error = 0;
};

struct Failure {
    int fd;
    uint64_t id;
    OutboxPeer peer;
    std::string agentUUID;
    int error;
    bool close;
};

// Descriptors share a stripe's lock by number; two peers that share one
// only take turns at their sends.
constexpr std::size_t kSendStripes = 64;

struct Outbox {
    std::array<std::mutex, kSendStripes> stripes;  // taken before mutex
    std::mutex mutex;
    std::unordered_map<int, Queue> queues;
    uint64_t nextId = 1;
    int wake[2] = {-1, -1};
    bool writerStarted = false;
};

Outbox &outbox() {
    static auto *instance = new Outbox();  // lives as long as the process
    return *instance;
}

// Sends what the peer takes now. Returns false on a failure (errno set);
// *sent tells how much went.
bool sendNow(int fd, const char *bytes, std::size_t length, std::size_t *sent) {
    *sent = 0;
    while (*sent < length) {
        ssize_t result = ::send(fd, bytes + *sent, length - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result > 0) {
            *sent += static_cast<std::size_t>(result);
            continue;
        }
        if (result < 0 && errno == EINTR) continue;
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (result == 0) errno = EPIPE;
        return false;
    }
    return true;
}

void wakeWriter(Outbox &box) {
    char byte = 1;
    (void)!::write(box.wake[1], &byte, 1);
}

void fail(Queue &queue, int error) {
    if (queue.failed) return;
    queue.failed = true;
    queue.error = error;
    queue.pending.clear();
    queue.pending.shrink_to_fit();
    queue.offset = 0;
}

// What a failed queue means for its peer; runs without the outbox lock.
void handleFailure(const Failure &failure) {
    if (failure.close) {
        // A pipe opened for one write: nobody else knows the descriptor.
        KO_LOG(KO_LOG_WARNING, "Error %u sending message to agent %s", static_cast<unsigned>(failure.error),
               failure.agentUUID.c_str());
        ::close(failure.fd);
        return;
    }
    if (failure.peer == OutboxPeer::client) {
        // The socket was abandoned when the failure was found.
        KO_LOG(KO_LOG_WARNING, "Error %u sending Message", static_cast<unsigned>(failure.error));
        return;
    }
    KO_LOG(KO_LOG_WARNING, "Error %u sending message to agent %s", static_cast<unsigned>(failure.error),
           failure.agentUUID.c_str());
    // An agent that does not take what is sent to it is kept without its
    // pipe, as one whose pipe never appeared, until it registers again.
    RegistryLock lock;
    KOSTRING uuid{static_cast<uint32_t>(failure.agentUUID.size()), const_cast<char *>(failure.agentUUID.data())};
    AgentEntry *agent = ko_agentFindByUUID(g_registry, &uuid, 1);
    if (agent == nullptr || agent->connection == nullptr || agent->connection->handle != failure.fd) return;
    {
        std::lock_guard<std::mutex> guard(outbox().mutex);
        auto it = outbox().queues.find(failure.fd);
        if (it == outbox().queues.end() || it->second.id != failure.id) return;  // closed meanwhile
    }
    closeAgentPipe(agent->connection);
    KO_LOG(KO_LOG_SEVERE, "Closed the pipe of agent %s; it is kept without one", failure.agentUUID.c_str());
}

void writerLoop() {
    Outbox &box = outbox();
    const auto stall = std::chrono::seconds(kClientSendTimeoutSeconds);
    std::vector<pollfd> fds;
    std::vector<std::pair<int, uint64_t>> watched;
    std::vector<Failure> failures;
    for (;;) {
        fds.clear();
        watched.clear();
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> guard(box.mutex);
            Clock::time_point now = Clock::now();
            for (auto &[fd, queue] : box.queues) {
                if (queue.failed) continue;
                fds.push_back(pollfd{fd, POLLOUT, 0});
                watched.emplace_back(fd, queue.id);
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(queue.lastProgress + stall - now);
                int ms = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
                if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
            }
        }
        fds.push_back(pollfd{box.wake[0], POLLIN, 0});
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) continue;
        if (fds.back().revents != 0) {
            char drain[64];
            while (::read(box.wake[0], drain, sizeof drain) > 0) {
            }
        }
        failures.clear();
        {
            std::lock_guard<std::mutex> guard(box.mutex);
            Clock::time_point now = Clock::now();
            for (std::size_t i = 0; i < watched.size(); ++i) {
                auto it = box.queues.find(watched[i].first);
                if (it == box.queues.end() || it->second.id != watched[i].second || it->second.failed) continue;
                Queue &queue = it->second;
                if (fds[i].revents != 0) {
                    std::size_t sent = 0;
                    bool ok = sendNow(it->first, queue.pending.data() + queue.offset,
                                      queue.pending.size() - queue.offset, &sent);
                    if (!ok) {
                        fail(queue, errno);
                    } else if (sent > 0) {
                        queue.offset += sent;
                        queue.lastProgress = now;
                    }
                    if (!queue.failed && queue.offset == queue.pending.size()) {
                        if (queue.closeWhenSent) ::close(it->first);
                        box.queues.erase(it);
                        continue;
                    }
                }
                if (!queue.failed && now - queue.lastProgress >= stall) fail(queue, ETIMEDOUT);
            }
            for (auto it = box.queues.begin(); it != box.queues.end();) {
                Queue &queue = it->second;
                if (queue.failed && !queue.reported) {
                    queue.reported = true;
                    // Under the outbox lock the descriptor is still this
                    // client's: it is closed only after outboxForget.
                    if (queue.peer == OutboxPeer::client && !queue.closeWhenSent) abandonClientSocket(it->first);
                    failures.push_back(Failure{it->first, queue.id, queue.peer, queue.agentUUID, queue.error,
                                               queue.closeWhenSent});
                    if (queue.closeWhenSent) {
                        it = box.queues.erase(it);
                        continue;
                    }
                }
                ++it;
            }
        }
        for (const Failure &failure : failures) handleFailure(failure);
    }
}

// Starts the writer the first time a peer falls behind. Outbox lock held.
bool ensureWriter(Outbox &box) {
    if (box.writerStarted) return true;
    if (::pipe2(box.wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    if (startDetachedThread(writerLoop) != 0) {
        ::close(box.wake[0]);
        ::close(box.wake[1]);
        box.wake[0] = box.wake[1] = -1;
        return false;
    }
    box.writerStarted = true;
    return true;
}

// Messages for agents whose pipe the daemon does not keep: opening the pipe
// may wait (a busy pipe, up to ko_openNamedPipe's bound), so one thread of
// its own opens, hands the bytes to the outbox and forgets the pipe, in the
// order the messages came.
struct PipeWrite {
    std::string agentUUID;
    std::string bytes;
};

struct PipeWriter {
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<PipeWrite> writes;
    std::size_t bytes = 0;
    bool started = false;
};

PipeWriter &pipeWriter() {
    static auto *instance = new PipeWriter();  // lives as long as the process
    return *instance;
}

void pipeWriterLoop() {
    PipeWriter &writer = pipeWriter();
    for (;;) {
        PipeWrite write;
        {
            std::unique_lock<std::mutex> lock(writer.mutex);
            writer.queued.wait(lock, [&writer] { return !writer.writes.empty(); });
            write = std::move(writer.writes.front());
            writer.writes.pop_front();
            writer.bytes -= write.bytes.size();
        }
        KO_PIPE pipe = ko_openNamedPipe(write.agentUUID.c_str());
        if (pipe < 0) {
            KO_LOG(KO_LOG_SEVERE, "Could not connect to agent %s to forward command.  Platform specific error is %d",
                   write.agentUUID.c_str(), static_cast<int>(ko_getLastErrorMinor()));
            continue;
        }
        if (outboxSend(pipe, write.bytes.data(), static_cast<uint32_t>(write.bytes.size()), OutboxPeer::agent,
                       write.agentUUID.c_str(), /*closeWhenSent=*/true) < 0)
            KO_LOG(KO_LOG_WARNING, "Error %u sending message to agent %s", static_cast<unsigned>(errno),
                   write.agentUUID.c_str());
    }
}

// Queues bytes behind what the peer has not taken yet. Outbox lock held.
int appendQueued(Outbox &box, Queue &queue, const char *bytes, uint32_t length) {
    if (queue.failed) {
        errno = queue.error != 0 ? queue.error : EPIPE;
        return -2;
    }
    if (queue.pending.size() - queue.offset + length > kSendQueueLimitBytes) {
        // The peer does not keep up: it is given up, which the writer
        // reports and handles.
        fail(queue, ENOBUFS);
        wakeWriter(box);
        errno = ENOBUFS;
        return -2;
    }
    if (queue.offset > 0 && queue.offset >= queue.pending.size() / 2) {
        queue.pending.erase(0, queue.offset);
        queue.offset = 0;
    }
    queue.pending.append(bytes, length);
    return static_cast<int>(length);
}

std::mutex &stripeOf(Outbox &box, int fd) { return box.stripes[static_cast<unsigned>(fd) % kSendStripes]; }

}  // namespace

int outboxSendToPipe(const char *agentUUID, const char *bytes, uint32_t length) {
    PipeWriter &writer = pipeWriter();
    {
        std::lock_guard<std::mutex> lock(writer.mutex);
        if (writer.bytes + length > kSendQueueLimitBytes) {
            errno = ENOBUFS;
            return -1;
        }
        if (!writer.started) {
            if (startDetachedThread(pipeWriterLoop) != 0) {
                errno = EAGAIN;
                return -1;
            }
            writer.started = true;
        }
        writer.writes.push_back(PipeWrite{agentUUID, std::string(bytes, length)});
        writer.bytes += length;
    }
    writer.queued.notify_one();
    return static_cast<int>(length);
}

int outboxSend(int fd, const char *bytes, uint32_t length, OutboxPeer peer, const char *agentUUID,
               bool closeWhenSent) {
    Outbox &box = outbox();
    std::lock_guard<std::mutex> turn(stripeOf(box, fd));
    {
        std::lock_guard<std::mutex> guard(box.mutex);
        auto it = box.queues.find(fd);
        if (it != box.queues.end()) return appendQueued(box, it->second, bytes, length);
    }
    // No queue: none can appear while this thread has the descriptor's
    // turn, and the writer sends only queued bytes.
    std::size_t sent = 0;
    if (!sendNow(fd, bytes, length, &sent)) {
        int error = errno;
        if (closeWhenSent) ::close(fd);
        errno = error;
        return -1;
    }
    if (sent == length) {
        if (closeWhenSent) ::close(fd);
        return static_cast<int>(length);
    }
    std::lock_guard<std::mutex> guard(box.mutex);
    if (!ensureWriter(box)) {
        if (closeWhenSent) ::close(fd);
        errno = EAGAIN;
        return -1;
    }
    Queue &queue = box.queues[fd];
    queue.id = box.nextId++;
    queue.pending.assign(bytes + sent, length - sent);
    queue.lastProgress = Clock::now();
    queue.peer = peer;
    queue.agentUUID = agentUUID != nullptr ? agentUUID : "";
    queue.closeWhenSent = closeWhenSent;
    wakeWriter(box);
    return static_cast<int>(length);
}

void outboxFailAgentPipe(int fd, const char *agentUUID, int error) {
    if (fd < 0) return;
    Outbox &box = outbox();
    std::lock_guard<std::mutex> turn(stripeOf(box, fd));
    std::lock_guard<std::mutex> guard(box.mutex);
    if (!ensureWriter(box)) {
        KO_LOG(KO_LOG_WARNING, "Error %u sending message to agent %s", static_cast<unsigned>(error),
               agentUUID != nullptr ? agentUUID : "");
        return;
    }
    Queue &queue = box.queues[fd];
    if (queue.id == 0) {
        queue.id = box.nextId++;
        queue.lastProgress = Clock::now();
        queue.peer = OutboxPeer::agent;
        queue.agentUUID = agentUUID != nullptr ? agentUUID : "";
    }
    fail(queue, error != 0 ? error : EPIPE);
    wakeWriter(box);
}

void outboxForget(int fd) {
    if (fd < 0) return;
    Outbox &box = outbox();
    // Waits for a send on fd that another thread has in progress.
    std::lock_guard<std::mutex> turn(stripeOf(box, fd));
    std::lock_guard<std::mutex> guard(box.mutex);
    box.queues.erase(fd);
}

void abandonClientSocket(int fd) {
    // What is still queued for the client is discarded: with the linger
    // option of client sockets, closing would otherwise keep its thread and
    // descriptor for the linger time when the client does not read. The
    // shutdown ends its connection thread, which cleans up.
    linger abandon{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abandon, sizeof(abandon));
    ::shutdown(fd, SHUT_RDWR);
}

void closeAgentPipe(Connection *connection) {
    if (connection == nullptr || connection->handle < 0) return;
    outboxForget(static_cast<int>(connection->handle));
    ko_closeNamedPipe(static_cast<KO_PIPE>(connection->handle));
    connection->handle = -1;
}

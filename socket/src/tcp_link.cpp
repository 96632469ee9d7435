// The agent-side TCP link: connect to the local daemon, announce the agent,
// hand received messages to the link's handlers, reconnect once a second.
#include "tcp_link.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include "localhost.h"
#include "message_handling.h"
#include "socket_options.h"
#include "stream_framer.h"
#include "unique_fd.h"
#include "write_all.h"

namespace kosock {
namespace {

// Runs one thread that keeps a TCP connection to the daemon open and feeds what arrives to the
// link's handlers. start() launches run(), which connects, hands the socket to serveConnection()
// and, when that returns, goes straight to a new attempt; the one-second pause follows failed
// attempts only. Other threads see the state through link.socket and link.connected, and the
// worker's stop signal ends connecting, pausing and reading alike.
constexpr int kRetryMilliseconds = 1000;

void storeSocket(AgentLink &link, int fd) { __atomic_store_n(&link.socket, fd, __ATOMIC_RELEASE); }
void storeConnected(AgentLink &link, uint32_t value) {
    __atomic_store_n(&link.connected, value, __ATOMIC_RELEASE);
}

// Encodes one CMD_AGENT_ACTIVE announcing the link's agent.
std::vector<uint8_t> agentActiveMessage(AgentLink &link) {
    std::vector<uint8_t> bytes;
    Message *message = ko_createMessage(KO_MESSAGE_CONTROL, 0);
    if (message == nullptr) return bytes;
    Command *command = ko_addCommandToMessage(message, nullptr);
    if (command == nullptr) {
        ko_destroyMessage(message, 1);
        return bytes;
    }
    *command = Command{};
    command->tag = CMD_AGENT_ACTIVE;
    KOCmdAgentInfo &info = command->info.agent_active;
    info.context = 0;
    info.processId = link.processId;
    {
        std::lock_guard<std::mutex> lock(identityMutex());
        copyString(info.processUUID, link.processUUID);
        copyString(info.agentName, link.agentName);
        copyString(info.agentUUID, link.agentUUID);
        copyString(info.agentType, link.agentType);
    }
    uint32_t length = ko_determineMessageLength(message);
    bytes.assign(length, 0);
    int32_t written = ko_writeMessageToBuffer(bytes.data(), length, message);
    bytes.resize(written > 0 ? static_cast<size_t>(written) : 0);
    ko_destroyMessage(message, 1);
    return bytes;
}

}  // namespace

Status TcpLink::start(AgentLink &link, std::optional<sockaddr_in> target,
                      std::unique_ptr<TcpLink> &out) {
    storeConnected(link, 0);
    std::unique_ptr<TcpLink> created(new TcpLink(link, target));
    TcpLink *self = created.get();
    // self stays valid when created moves into out, since the object itself does not move. On
    // failure created is destroyed and out is left as it was.
    Status status = created->worker_.start(&link.threadId, [self] { self->run(); });
    if (!status.ok) return status;
    out = std::move(created);
    return Status::success();
}

void TcpLink::run() {
    sockaddr_in target{};
    if (target_) {
        target = *target_;
    } else {
        std::vector<uint32_t> addresses;
        Status status = localHostAddresses(addresses);
        if (!status.ok) {
            (void)toResult(status);
            return;
        }
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = addresses.front();
        target.sin_port = htons(KO_AGENT_LINK_PORT);
    }

    const StopSignal &stop = worker_.stopSignal();
    while (!stop.raised()) {
        storeConnected(link_, 0);
        // A series of attempts announces unavailability once, on its first failure.
        bool announced = false;
        UniqueFd fd;
        for (;;) {
            // connectTo() needs a non-blocking socket when it polls a stop descriptor. Each
            // attempt takes a new socket.
            fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            attempts_.fetch_add(1);
            int error = fd.valid() ? connectTo(fd.get(), target, stop.fd()) : errno;
            if (error == 0) break;
            if (error == ECANCELED) return;
            fd.reset();
            if (!announced) {
                // With five failed attempts in a row, the handlers get one notice, not five.
                deliverNotice(link_, CMD_CONTROLLER_UNAVAILABLE);
                announced = true;
            }
            if (stop.waitFor(kRetryMilliseconds)) return;
        }
        // Callers may write on link.socket themselves: give them a blocking socket.
        int flags = ::fcntl(fd.get(), F_GETFL);
        // If the flags could not be read the socket stays non-blocking; writeAll() and the reader
        // both cope with EAGAIN by polling.
        if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        (void)enableKeepAlive(fd.get());
        serveConnection(fd.get());
        // Withdrawn before the shutdown and before fd closes at the end of the iteration, after
        // which its number can be reused by another descriptor.
        storeConnected(link_, 0);
        storeSocket(link_, KO_INVALID_SOCKET);
        ::shutdown(fd.get(), SHUT_RDWR);
    }
}

void TcpLink::serveConnection(int fd) {
    // The descriptor is stored before connected becomes 1, so a thread that loads 1 with acquire
    // ordering sees this store or a later one.
    storeSocket(link_, fd);
    storeConnected(link_, 1);
    deliverNotice(link_, CMD_CONTROLLER_AVAILABLE);
    std::vector<uint8_t> active = agentActiveMessage(link_);
    // A failed send shows up as the end of the connection in the reads below.
    if (!active.empty()) (void)writeAll(fd, active.data(), active.size());

    const StopSignal &stop = worker_.stopSignal();
    auto read = [fd, &stop](void *into, size_t capacity) -> ssize_t {
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            // Stop is tested before the data, so bytes still waiting are left unread. run() then
            // finds the signal raised and leaves its loop.
            if (fds[1].revents & POLLIN) return -1;
            if (fds[0].revents == 0) continue;
            // A hang-up or socket error also sets revents, so recv() is reached and reports it as
            // 0 or -1, which ends the framer.
            ssize_t got = ::recv(fd, into, capacity, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return got;
        }
    };
    // frame points into the framer's own buffer, which is reused after the call.
    runStreamFramer(read, [this](const uint8_t *frame, uint32_t length) {
        (void)handleEncoded(link_, frame, length);  // an undecodable message is skipped
    });
}

}  // namespace kosock

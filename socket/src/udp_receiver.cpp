// The bound datagram receiver.
#include "udp_receiver.h"

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include "message_handling.h"
#include "socket_options.h"

namespace kosock {
namespace {

// Receives datagrams on a bound socket and passes the decoded messages to the link. The caller
// binds with bindDatagramSocket() and gives the socket to start(), which publishes it in
// link.socket and starts run() on a worker thread. run() polls the socket together with the stop
// signal, fits its buffer to the datagram, acknowledges control messages and then handles them. It
// ends on a stop request or on an error from polling or receiving.
constexpr size_t kBufferStep = 1024;
constexpr int kDatagramLingerSeconds = 3;
constexpr size_t kAcknowledgementSize = 16;

void acknowledge(int fd, uint32_t ticket, const sockaddr_storage &sender, socklen_t senderSize) {
    Message *ack = ko_createMessage(KO_MESSAGE_ACKNOWLEDGEMENT, ticket);
    if (ack == nullptr) return;
    uint8_t bytes[kAcknowledgementSize] = {};
    uint32_t length = ko_determineMessageLength(ack);
    int32_t written = ko_writeMessageToBuffer(bytes, sizeof bytes, ack);
    ko_destroyMessage(ack, 1);
    // Sent only when the encoded form is exactly 16 bytes; otherwise the sender gets no
    // acknowledgement.
    if (written <= 0 || length != kAcknowledgementSize) return;
    ssize_t sent;
    do {
        sent = ::sendto(fd, bytes, static_cast<size_t>(written), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr *>(&sender), senderSize);
    } while (sent < 0 && errno == EINTR);
}

}  // namespace

Status bindDatagramSocket(uint32_t address, uint16_t port, UniqueFd &out) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return Status::failure(KO_ERR_BIND, static_cast<uint32_t>(errno));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    // port arrives in host order and is converted; address is already in network order.
    local.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
        return Status::failure(KO_ERR_BIND, static_cast<uint32_t>(errno));
    // Linger is a stream option; a datagram socket may refuse it, which changes nothing.
    (void)enableLinger(fd.get(), kDatagramLingerSeconds);
    out = std::move(fd);
    return Status::success();
}

Status DatagramReceiver::start(AgentLink &link, UniqueFd socket,
                               std::unique_ptr<DatagramReceiver> &out) {
    __atomic_store_n(&link.connected, 0u, __ATOMIC_RELEASE);
    // Read before the move below, which leaves socket empty.
    int fd = socket.get();
    std::unique_ptr<DatagramReceiver> created(new DatagramReceiver(link, std::move(socket)));
    // Stored before the thread starts, so handlers running on it find the descriptor. If the start
    // fails it is withdrawn again and created closes the socket.
    __atomic_store_n(&link.socket, fd, __ATOMIC_RELEASE);
    DatagramReceiver *self = created.get();
    Status status = created->worker_.start(&link.threadId, [self] { self->run(); });
    if (!status.ok) {
        __atomic_store_n(&link.socket, KO_INVALID_SOCKET, __ATOMIC_RELEASE);
        return status;
    }
    out = std::move(created);
    return Status::success();
}

void DatagramReceiver::run() {
    const int fd = socket_.get();
    const StopSignal &stop = worker_.stopSignal();
    std::vector<uint8_t> buffer(kBufferStep);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            (void)toResult(Status::failure(KO_ERR_DATAGRAM_RECEIVE, static_cast<uint32_t>(errno)));
            return;
        }
        if (fds[1].revents & POLLIN) return;
        if (fds[0].revents == 0) continue;

        // Learn the datagram's full size first, so that it is received whole.
        ssize_t size = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_TRUNC);
        if (size < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            (void)toResult(Status::failure(KO_ERR_DATAGRAM_RECEIVE, static_cast<uint32_t>(errno)));
            return;
        }
        // With MSG_TRUNC the peek returns the datagram's real length even when it exceeds the
        // buffer. The size is rounded up to whole steps: 1500 bytes give (1500 + 1023) / 1024 = 2
        // steps, so 2048.
        if (static_cast<size_t>(size) > buffer.size())
            buffer.resize((static_cast<size_t>(size) + kBufferStep - 1) / kBufferStep * kBufferStep);

        sockaddr_storage sender{};
        socklen_t senderSize = sizeof sender;
        // The peek left the datagram queued; this call removes it and also yields the sender's
        // address for the acknowledgement.
        ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr *>(&sender), &senderSize);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            (void)toResult(Status::failure(KO_ERR_DATAGRAM_RECEIVE, static_cast<uint32_t>(errno)));
            return;
        }

        Message *message = decodeMessage(buffer.data(), static_cast<uint32_t>(got));
        if (message != nullptr) {  // a datagram that does not decode is dropped
            // The acknowledgement goes out before handling, so it confirms that the message
            // arrived and decoded, not what the handler did with it.
            if (message->type == KO_MESSAGE_CONTROL) acknowledge(fd, message->ticket, sender, senderSize);
            handleMessage(link_, *message);
            ko_destroyMessage(message, 1);
        }
        // Asks to give back the memory of a large datagram, so that it is not held while waiting
        // for the next one.
        if (buffer.size() > kBufferStep) {
            buffer.resize(kBufferStep);
            buffer.shrink_to_fit();
        }
    }
}

}  // namespace kosock

// The relay benchmark's agent: answers each CMD_CUSTOM with a CMD_CUSTOM.
#include "relay_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

namespace kobench {

namespace {

// Runs a listening Unix-domain socket and one serving thread, which turns incoming bytes into
// messages and sends answers out through the separate master pipe. The socket must be listening
// before registerWithDaemon announces the UUID that names it. The configuration then arrives on
// the serving thread, which sets a flag under the mutex and wakes the registering caller. The
// destructor stops that thread before it releases the descriptors the thread uses.
void setText(KOSTRING *target, const std::string &value) {
    ko_createKOSTRING3(target, value.data(), static_cast<uint32_t>(value.size()));
}

koclient::MessagePtr newMessage(uint32_t tag, Command **command) {
    koclient::MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 0));
    *command = ko_addCommandToMessage(message.get(), nullptr);
    // Zeroing comes before the tag is set, and gives the fields a caller leaves alone a defined
    // value, such as the context of an answer.
    std::memset(*command, 0, sizeof(**command));
    (*command)->tag = tag;
    return message;
}

}  // namespace

RelayAgent::RelayAgent(const std::string &pipeDirectory, std::string name, uint32_t processId,
                       bool keepConnection)
    : name_(std::move(name)), processId_(processId), keepConnection_(keepConnection) {
    KOSTRING uuid{};
    ko_generateUUID(&uuid);
    uuid_.assign(uuid.data, uuid.length);
    ko_destroyKOSTRING(&uuid);
    // The UUID in the file name lets several agents share one directory. bind creates the socket
    // file but no directories, so QDXAC must already exist.
    pipePath_ = pipeDirectory + "/QDXAC/" + uuid_;

    // The agent's pipe: the daemon connects once at registration and keeps
    // the connection for every command it sends.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that exactly fills sun_path is refused too, since the copy below includes the
    // terminating zero.
    if (pipePath_.size() >= sizeof(address.sun_path)) throw std::runtime_error("pipe path too long: " + pipePath_);
    std::memcpy(address.sun_path, pipePath_.c_str(), pipePath_.size() + 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("relay agent cannot create its pipe " + pipePath_ + ": " + std::strerror(errno));
    // The thread starts in the body, when all members are built: server_ is declared before the
    // mutex, the condition variable and the counters that the thread uses.
    server_ = std::thread([this] { serve(); });
}

RelayAgent::~RelayAgent() {
    if (server_.joinable()) {
        // serve polls without a time-out, so it may sleep forever unless this byte makes the wake
        // pipe readable.
        char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        server_.join();
    }
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlink(pipePath_.c_str());
    }
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
    // The serving thread has been joined by now, so touching its connection here cannot race with
    // a send.
    if (kept_ != KO_INVALID_PIPE) ko_closeNamedPipe(kept_);
}

bool RelayAgent::registerWithDaemon(std::chrono::milliseconds timeout) {
    Command *command = nullptr;
    koclient::MessagePtr message = newMessage(CMD_REGISTER_AGENT, &command);
    KOCmdRegisterAgent &info = command->info.register_agent;
    info.processId = processId_;
    setText(&info.processUUID, "");
    setText(&info.agentName, name_);
    setText(&info.agentUUID, uuid_);
    setText(&info.agentType, "benchmark");
    setText(&info.extra, "");
    if (!sendToDaemon(*message)) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a configuration that arrived before the wait began, as well as spurious
    // wake-ups. The flag is never cleared, so a later call returns as soon as its send succeeds.
    return configured_.wait_for(lock, timeout, [this] { return hasConfiguration_; });
}

// The daemon ends a kept connection now and then (after some messages, or
// a time); a write that finds it ended goes on a new one. What the daemon
// had taken before it ended the connection it still handles.
bool RelayAgent::sendOnKeptConnection(const std::vector<uint8_t> &bytes) {
    // The second attempt is for a connection that turns out to be dead on writing. One message can
    // therefore open the pipe twice and count two waits.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (kept_ == KO_INVALID_PIPE) {
            auto start = std::chrono::steady_clock::now();
            kept_ = ko_openNamedPipe("komaster");
            if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(5)) ++waited_;
            if (kept_ == KO_INVALID_PIPE) return false;
        }
        uint32_t written = 0;
        int32_t result = ko_writeToNamedPipe(kept_, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), &written);
        // A short write counts as failure: the connection is dropped and the whole message is sent
        // again from its first byte.
        if (result == static_cast<int32_t>(bytes.size())) return true;
        ko_closeNamedPipe(kept_);
        kept_ = KO_INVALID_PIPE;
    }
    return false;
}

bool RelayAgent::sendToDaemon(Message &message) {
    std::vector<uint8_t> bytes = koclient::encode(message);
    if (bytes.empty()) return false;
    // Registration goes on a connection of its own: the serving thread owns
    // the kept one.
    if (keepConnection_ && message.first != nullptr && message.first->command->tag != CMD_REGISTER_AGENT)
        return sendOnKeptConnection(bytes);
    auto start = std::chrono::steady_clock::now();
    KO_PIPE pipe = ko_openNamedPipe("komaster");
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(5)) ++waited_;
    if (pipe == KO_INVALID_PIPE) return false;
    uint32_t written = 0;
    int32_t result = ko_writeToNamedPipe(pipe, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), &written);
    // The pipe is closed before the result is judged, so a short write releases it as well.
    ko_closeNamedPipe(pipe);
    return result == static_cast<int32_t>(bytes.size());
}

void RelayAgent::handle(const Message &message) {
    for (const KOCommandNode *node = message.first; node != nullptr; node = node->next) {
        const Command &received = *node->command;
        if (received.tag == CMD_AGENT_CONFIGURATION) {
            // Setting the flag under the lock prevents a lost wake-up between the waiter's check
            // of it and its sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            hasConfiguration_ = true;
            configured_.notify_all();
        } else if (received.tag == CMD_CUSTOM) {
            // Context 0: the daemon gives the answer the context the client
            // attached with.
            Command *command = nullptr;
            koclient::MessagePtr answer = newMessage(CMD_CUSTOM, &command);
            command->info.custom.processId = processId_;
            setText(&command->info.custom.agentName, name_);
            const KOSTRING &data = received.info.custom.data;
            ko_createKOSTRING3(&command->info.custom.data, data.data, data.length);
            // Only an answer written in full is counted; a failed one is dropped. The send runs on
            // the serving thread, so no further commands are read while it waits for the master
            // pipe.
            if (sendToDaemon(*answer)) ++answered_;
        }
    }
}

void RelayAgent::serve() {
    // Each connection has its own reader, because a frame may be split over several recv calls and
    // the parts of different streams must not mix.
    std::map<int, koclient::FrameReader> connections;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        // The list is rebuilt each round to follow accepted and closed connections. Slots 0 and 1
        // are fixed, so connections start at index 2.
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto &entry : connections) fds.push_back({entry.first, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // The new descriptor is polled from the next round on. The loop below walks fds rather
            // than the map, so adding and erasing entries does not disturb it.
            if (fd >= 0) connections.emplace(fd, koclient::FrameReader());
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            // Any event leads to recv, including a hang-up without POLLIN, so that an ended
            // connection is noticed and removed.
            if (fds[i].revents == 0) continue;
            int fd = fds[i].fd;
            ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ::close(fd);
                connections.erase(fd);
                continue;
            }
            koclient::FrameReader &reader = connections[fd];
            // One recv can complete several messages or none; the loop below takes out those that
            // are whole, and the rest waits in the reader.
            reader.feed(buffer.data(), static_cast<std::size_t>(got));
            while (koclient::MessagePtr message = reader.next()) handle(*message);
        }
    }
    for (const auto &entry : connections) ::close(entry.first);
}

}  // namespace kobench

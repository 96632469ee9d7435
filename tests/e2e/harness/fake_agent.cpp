// A fake agent: its own pipe (a Unix socket named by its UUID) that the
// daemon writes commands to, and messages to the daemon over "komaster".
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ko_e2e.h"

namespace koe2e {

namespace {

// False means the path does not fit sun_path. On Linux that array has 108 bytes, so 107 characters
// are the most that pass.
bool fillAddress(const std::string &path, sockaddr_un *address) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // The comparison is >= because the copy below takes size() + 1 bytes, the terminator included.
    // A longer path is refused rather than cut, since a cut path would name another socket.
    if (path.size() >= sizeof(address->sun_path)) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Connects to a pipe as the daemon's pipes expect: a busy pipe refuses a
// non-blocking connect (EAGAIN) until its server frees it, so retry.
int connectPipe(const std::string &path, Millis timeout) {
    sockaddr_un address;
    if (!fillAddress(path, &address)) return -1;
    // One deadline covers all attempts, so retries do not extend the caller's time-out.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Each attempt gets a fresh non-blocking socket. A blocking connect could wait on a full
        // queue beyond the deadline instead of reporting EAGAIN.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
            // Callers get a blocking descriptor, so that sendBytes waits for room in the socket
            // buffer instead of failing with EAGAIN.
            int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            return fd;
        }
        // Saved first, because close may overwrite errno.
        int error = errno;
        ::close(fd);
        // Any other error, such as ENOENT for a pipe that does not exist, ends the attempts at
        // once. The clock is read after connecting, so even a zero time-out gives one attempt.
        if ((error != EAGAIN && error != EINTR) || std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

int connectToPipe(const Daemon &daemon, const std::string &name, Millis timeout) {
    return connectPipe(daemon.pipeDirectory() + "/QDXAC/" + name, timeout);
}

// The kernel completes connections up to the backlog without an accept, so a peer can connect and
// write although nobody serves it. A name that already exists in the directory makes bind fail,
// which gives -1.
int listenOnPipe(const Daemon &daemon, const std::string &name) {
    sockaddr_un address;
    if (!fillAddress(daemon.pipeDirectory() + "/QDXAC/" + name, &address)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 && ::listen(fd, 4) == 0)
        return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

FakeAgent::FakeAgent(const Daemon &daemon, std::string name, uint32_t processId, std::string type, bool createPipe)
    : name_(std::move(name)), type_(std::move(type)), processId_(processId) {
    KOSTRING uuid{};
    ko_generateUUID(&uuid);
    // textOf copies the characters, so the KOSTRING can be destroyed right after.
    uuid_ = textOf(uuid);
    ko_destroyKOSTRING(&uuid);
    masterPath_ = daemon.pipeDirectory() + "/QDXAC/komaster";
    pipePath_ = daemon.pipeDirectory() + "/QDXAC/" + uuid_;
    // Without a pipe, listener_ and wake_ stay -1 and server_ is not joinable, so the destructor
    // has nothing to release. Sending still works, as it needs only masterPath_.
    if (!createPipe) return;

    // The socket listens before the constructor returns, so a connection made right after
    // registration queues until serve accepts it.
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    if (!fillAddress(pipePath_, &address) ||
        ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 16) != 0)
        throw std::runtime_error("fake agent cannot create its pipe " + pipePath_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    // Started last, because serve uses listener_ and wake_ from its first poll.
    server_ = std::thread([this] { serve(); });
}

FakeAgent::~FakeAgent() {
    if (server_.joinable()) {
        // The byte makes wake_[0] readable, which ends the endless poll in serve. The join must
        // come before the closes below, or serve could poll descriptors that are closed or already
        // reused.
        char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        server_.join();
    }
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlink(pipePath_.c_str());
    }
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

void FakeAgent::serve() {
    // The daemon keeps one connection open from registration on and may open
    // others for single writes: each gets a reader feeding the one inbox.
    std::vector<std::thread> readers;
    // Descriptors stay open until serve ends, even when the peer has gone, so the shutdown below
    // cannot hit a number reused for something else.
    std::vector<int> accepted;
    for (;;) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The wake-up is looked at first, so a connection arriving together with it is no longer
        // accepted.
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            accepted.push_back(fd);
            // One connection ending must not close the inbox, because others may still feed it.
            readers.emplace_back([this, fd] { readInto(fd, inbox_, /*closeAtEnd=*/false); });
        }
    }
    // Shutdown makes a reader blocked in recv see the end of its stream. Without it the joins
    // could wait forever on a connection the daemon keeps open; closing comes after the joins,
    // when no reader uses the descriptor.
    for (int fd : accepted) ::shutdown(fd, SHUT_RDWR);
    for (std::thread &reader : readers) reader.join();
    for (int fd : accepted) ::close(fd);
    // Closed only after the last reader has ended, so no command can arrive after waiters were
    // told that the inbox is closed.
    inbox_.close();
}

// Each call uses a connection of its own. True means that the kernel took all the bytes, not that
// the daemon has handled them.
bool FakeAgent::sendBytes(const void *bytes, std::size_t length) {
    int fd = connectPipe(masterPath_, 5s);
    if (fd < 0) return false;
    const char *p = static_cast<const char *>(bytes);
    bool ok = true;
    while (length > 0) {
        // With MSG_NOSIGNAL a closed peer gives EPIPE and a false result; otherwise SIGPIPE could
        // end the test process.
        ssize_t sent = ::send(fd, p, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            ok = false;
            break;
        }
        // A send may take only part: of 100 bytes with 60 sent, the next round starts at byte 60
        // with 40 left.
        p += sent;
        length -= static_cast<std::size_t>(sent);
    }
    ::close(fd);
    return ok;
}

bool FakeAgent::send(const MessagePtr &message) {
    std::vector<char> bytes = encode(message.get());
    return sendBytes(bytes.data(), bytes.size());
}

bool FakeAgent::registerWithDaemon(const std::string &processUUID) {
    MessagePtr message = newMessage();
    Command *command = addCommand(message.get(), CMD_REGISTER_AGENT);
    KOCmdRegisterAgent &info = command->info.register_agent;
    info.context = 0;
    info.processId = processId_;
    setText(&info.processUUID, processUUID);
    setText(&info.agentName, name_);
    setText(&info.agentUUID, uuid_);
    setText(&info.agentType, type_);
    setText(&info.extra, "");
    return send(message);
}

bool FakeAgent::deregister(const std::string &uuid) {
    MessagePtr message = newMessage();
    Command *command = addCommand(message.get(), CMD_AGENT_INACTIVE);
    KOCmdAgentInfo &info = command->info.agent_inactive;
    info.processId = processId_;
    setText(&info.processUUID, "");
    setText(&info.agentName, name_);
    // Only the UUID can be replaced. Process id, name and type remain this agent's, so a test can
    // send a message whose UUID does not match its other fields.
    setText(&info.agentUUID, uuid.empty() ? uuid_ : uuid);
    setText(&info.agentType, type_);
    return send(message);
}

}  // namespace koe2e

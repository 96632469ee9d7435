// Named pipes over Unix-domain stream sockets with one instance per name.
//
// The server handle is the listening socket; a table maps it to the
// connection it has accepted. "One instance" means one client at a time, from
// its connect until the server disconnects it. The listen backlog is 0, which
// lets exactly one connection wait in the queue:
//   - while no client is connected, one client can connect before the server
//     accepts it (its open succeeds at once, its bytes wait in the socket);
//   - once the server has accepted a client it parks a connection of its own
//     (the "plug") in the queue, so the queue is full and further clients get
//     EAGAIN from their non-blocking connect and keep retrying in
//     namedPipeOpen (up to its time-out);
//   - disconnecting drops the client, takes the plug out of the queue and so
//     frees the pipe for the next client.
// A client that connects to a name without a server fails at once (ENOENT,
// or ECONNREFUSED for a file left by a dead server).
//
// A server that takes its clients with namedPipeAcceptInstance instead
// serves several at once: its queue is long, each accepted connection is a
// handle of its own, and no plug is ever needed.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "ko_platform_pipe.h"
#include "pipe_internal.h"

namespace ko::platform {

namespace {

// An accepted connection. Readers and writers hold a reference while they
// use the descriptor, so a disconnect from another thread (shutdown, then
// release) never lets a blocked call run on a reused descriptor number.
struct Connection {
    explicit Connection(int fd) : fd(fd) {}
    UniqueFd fd;
};

struct Server {
    UniqueFd listener;  // its number is the handle
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    std::mutex acceptMutex;  // one accept at a time
    std::mutex stateMutex;   // guards client and plug
    std::shared_ptr<Connection> client;
    UniqueFd plug;  // our own queued connection while a client is connected
    UniqueFd nameLock;
    bool manyInstances = false;  // guarded by stateMutex
};

// Connections a server of several instances lets wait for their accept.
constexpr int kInstanceBacklog = 64;

std::mutex tableMutex;
std::unordered_map<int, std::shared_ptr<Server>> &table() {
    static auto *servers = new std::unordered_map<int, std::shared_ptr<Server>>();
    return *servers;
}

std::shared_ptr<Server> findServer(int handle) {
    std::lock_guard<std::mutex> lock(tableMutex);
    auto it = table().find(handle);
    return it == table().end() ? nullptr : it->second;
}

// Non-blocking connect of a new socket to path; the socket is returned
// blocking on success.
Status connectTo(const std::string &path, UniqueFd *out) {
    sockaddr_un address;
    if (!fillAddress(path, &address)) return Status::failure(ENAMETOOLONG);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Status::failure(errno);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Status::failure(errno);
    // The socket's only status flag is the O_NONBLOCK it was made with.
    if (::fcntl(fd.get(), F_SETFL, 0) != 0) return Status::failure(errno);
    *out = std::move(fd);
    return Status::success();
}

// True when a queued connection was closed by its client without sending
// anything (a prober, or a client that gave up): nothing to serve.
bool isDeadConnection(int fd) {
    char byte;
    ssize_t n;
    do {
        n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

Status bindAndListen(int fd, const std::string &path) {
    sockaddr_un address;
    if (!fillAddress(path, &address)) return Status::failure(ENAMETOOLONG);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
        return Status::failure(errno);
    if (::listen(fd, 0) != 0) {
        int error = errno;
        ::unlink(path.c_str());
        return Status::failure(error);
    }
    return Status::success();
}

// Who owns a pipe name is decided by an abstract-namespace socket bound to
// the pipe's canonical path: binding it succeeds for one live server only,
// and the kernel releases it when that server's process ends. Unlike a probe
// connection this leaves nothing in a live server's queue.
Status lockName(const std::string &path, UniqueFd *lock) {
    std::string key = path;
    std::string dir = path.substr(0, path.rfind('/'));
    if (char *real = ::realpath(dir.c_str(), nullptr)) {
        std::string canonical = std::string(real) + path.substr(path.rfind('/'));
        std::free(real);
        if (canonical.size() < sizeof(sockaddr_un{}.sun_path)) key = canonical;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (key.size() + 1 > sizeof(address.sun_path)) return Status::failure(ENAMETOOLONG);
    std::memcpy(address.sun_path + 1, key.data(), key.size());  // sun_path[0] = 0: abstract
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + key.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Status::failure(errno);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), length) != 0)
        return Status::failure(errno);  // EADDRINUSE: a live server has the name
    *lock = std::move(fd);
    return Status::success();
}

// We own the name, so a socket file at path was left by a dead server.
Status removeStale(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Status::success();
    if (!S_ISSOCK(st.st_mode)) return Status::failure(EADDRINUSE);  // not ours to remove
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Status::failure(errno);
    return Status::success();
}

// Takes the plug out of the listen queue (it is the only queued connection:
// the queue was full from the moment the plug entered it).
void removePlug(Server &server) {
    if (!server.plug) return;
    pollfd p{server.listener.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
        int accepted = ::accept4(server.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) ::close(accepted);
    }
    server.plug.reset();
}

}  // namespace

Status namedPipeCreate(const char *name, int *handle) {
    std::string path;
    if (Status s = pipePath(name, &path); !s.ok()) return s;
    if (Status s = ensurePipeDirectory(path); !s.ok()) return s;
    auto server = std::make_shared<Server>();
    server->path = path;
    if (Status s = lockName(path, &server->nameLock); !s.ok()) return s;
    server->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server->listener) return Status::failure(errno);
    Status status = bindAndListen(server->listener.get(), path);
    if (status.error == EADDRINUSE) {
        if (Status s = removeStale(path); !s.ok()) return s;
        status = bindAndListen(server->listener.get(), path);
    }
    if (!status.ok()) return status;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        server->device = st.st_dev;
        server->inode = st.st_ino;
    }
    *handle = server->listener.get();
    std::lock_guard<std::mutex> lock(tableMutex);
    table()[*handle] = std::move(server);
    return Status::success();
}

bool namedPipeIsServer(int handle) { return findServer(handle) != nullptr; }

Status namedPipeAccept(int handle) {
    std::shared_ptr<Server> server = findServer(handle);
    if (!server) return Status::failure(ENOTSOCK);
    std::lock_guard<std::mutex> acceptLock(server->acceptMutex);
    {
        std::lock_guard<std::mutex> lock(server->stateMutex);
        if (server->client) return Status::success();  // already connected
    }
    for (;;) {
        int fd = ::accept4(server->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return Status::failure(errno);
        }
        if (isDeadConnection(fd)) {
            ::close(fd);
            continue;
        }
        std::lock_guard<std::mutex> lock(server->stateMutex);
        server->client = std::make_shared<Connection>(fd);
        // Fill the queue so later clients see the pipe busy. When a client got
        // in first, the queue is already full and it simply waits its turn.
        UniqueFd plug;
        if (connectTo(server->path, &plug).ok()) server->plug = std::move(plug);
        return Status::success();
    }
}

Status namedPipeAcceptInstance(int handle, int *client) {
    std::shared_ptr<Server> server = findServer(handle);
    if (!server) return Status::failure(ENOTSOCK);
    {
        std::lock_guard<std::mutex> lock(server->stateMutex);
        if (!server->manyInstances) {
            if (::listen(server->listener.get(), kInstanceBacklog) != 0) return Status::failure(errno);
            server->manyInstances = true;
        }
    }
    for (;;) {
        int fd = ::accept4(server->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return Status::failure(errno);
        }
        *client = fd;
        return Status::success();
    }
}

Status namedPipeDisconnect(int handle) {
    std::shared_ptr<Server> server = findServer(handle);
    if (!server) return Status::failure(ENOTSOCK);
    std::lock_guard<std::mutex> lock(server->stateMutex);
    if (server->client) {
        ::shutdown(server->client->fd.get(), SHUT_RDWR);
        server->client.reset();
    }
    removePlug(*server);
    return Status::success();
}

Status namedPipeOpen(const char *name, int timeoutMs, int *handle) {
    std::string path;
    if (Status s = pipePath(name, &path); !s.ok()) return s;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // A busy pipe is usually freed within microseconds (the server is about
    // to disconnect the previous writer), so the wait starts short and
    // doubles up to 1 ms.
    auto pause = std::chrono::microseconds(50);
    constexpr auto kLongestPause = std::chrono::microseconds(1000);
    for (;;) {
        UniqueFd fd;
        Status status = connectTo(path, &fd);
        if (status.ok()) {
            *handle = fd.release();
            return status;
        }
        // EAGAIN: the pipe's one instance is taken; anything else (no such
        // pipe, no server behind the file) will not change by waiting.
        if (status.error != EAGAIN) return status;
        if (std::chrono::steady_clock::now() >= deadline) return Status::failure(ETIMEDOUT);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestPause);
    }
}

Status namedPipeClose(int handle) {
    std::shared_ptr<Server> server;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        auto it = table().find(handle);
        if (it != table().end()) {
            server = std::move(it->second);
            table().erase(it);
        }
    }
    if (!server) {
        if (handle < 0) return Status::failure(EBADF);
        if (::close(handle) != 0 && errno != EINTR) return Status::failure(errno);
        return Status::success();
    }
    {
        std::lock_guard<std::mutex> lock(server->stateMutex);
        if (server->client) {
            ::shutdown(server->client->fd.get(), SHUT_RDWR);
            server->client.reset();
        }
        server->plug.reset();
    }
    // Remove the socket file unless another server has replaced it.
    struct stat st {};
    if (::lstat(server->path.c_str(), &st) == 0 && st.st_dev == server->device &&
        st.st_ino == server->inode)
        ::unlink(server->path.c_str());
    // Wakes a thread blocked in accept; the descriptor itself is closed when
    // the last user lets go of the server.
    ::shutdown(server->listener.get(), SHUT_RDWR);
    return Status::success();
}

Status namedPipeRead(int handle, void *buffer, std::size_t size, std::size_t *got) {
    *got = 0;
    if (std::shared_ptr<Server> server = findServer(handle)) {
        std::shared_ptr<Connection> client;
        {
            std::lock_guard<std::mutex> lock(server->stateMutex);
            client = server->client;
        }
        if (!client) return Status::failure(ENOTCONN);
        return readSome(client->fd.get(), buffer, size, got);
    }
    return readSome(handle, buffer, size, got);
}

Status namedPipeWrite(int handle, const void *buffer, std::size_t size, std::size_t *put) {
    *put = 0;
    if (std::shared_ptr<Server> server = findServer(handle)) {
        std::shared_ptr<Connection> client;
        {
            std::lock_guard<std::mutex> lock(server->stateMutex);
            client = server->client;
        }
        if (!client) return Status::failure(ENOTCONN);
        return writeAll(client->fd.get(), buffer, size, put);
    }
    return writeAll(handle, buffer, size, put);
}

Status namedPipeClientUser(int handle, unsigned *userId) {
    std::shared_ptr<Server> server = findServer(handle);
    if (!server) return Status::failure(ENOTSOCK);
    std::shared_ptr<Connection> client;
    {
        std::lock_guard<std::mutex> lock(server->stateMutex);
        client = server->client;
    }
    if (!client) return Status::failure(ENOTCONN);
    struct ucred credentials {};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(client->fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return Status::failure(errno);
    *userId = credentials.uid;
    return Status::success();
}

Status namedPipeOwner(const char *name, unsigned *userId) {
    std::string path;
    if (Status s = pipePath(name, &path); !s.ok()) return s;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Status::failure(errno);
    if (!S_ISSOCK(st.st_mode)) return Status::failure(ENOTSOCK);
    *userId = st.st_uid;
    return Status::success();
}

}  // namespace ko::platform

// Connecting to a TCP server with the system's fixed socket options.
#include <fcntl.h>

#include <cerrno>
#include <sys/socket.h>

#include "kosock.h"
#include "socket_options.h"
#include "status.h"
#include "unique_fd.h"

namespace kosock {
namespace {

// Both exported functions open their connection through connectToServer and differ only in the
// wait they hand it. Each rejects a null output pointer and presets the output to -1 before the
// helper creates the socket, sets its options and connects. The descriptor stays in a UniqueFd
// until every step has succeeded, so an early return leaves the caller with -1 and no open socket.
constexpr int kConnectLingerSeconds = 100;

// timeoutMs < 0 waits as long as the system does.
Status connectToServer(uint32_t address, uint16_t port, int timeoutMs, int *out) {
    // A blocking connect could not be given up after timeoutMs, so a bounded wait starts on a
    // non-blocking socket.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (timeoutMs >= 0 ? SOCK_NONBLOCK : 0), 0));
    if (!fd.valid()) return Status::failure(KO_ERR_CONNECT, static_cast<uint32_t>(errno));
    int error = enableKeepAlive(fd.get());
    if (error == 0) error = enableLinger(fd.get(), kConnectLingerSeconds);
    if (error == 0) error = enableNoDelay(fd.get());
    if (error != 0) return Status::failure(KO_ERR_CONNECT, static_cast<uint32_t>(error));

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = address;  // already in network order
    target.sin_port = htons(port);
    error = connectTo(fd.get(), target, -1, timeoutMs);
    if (error != 0) return Status::failure(KO_ERR_CONNECT, static_cast<uint32_t>(error));
    // Callers expect a blocking socket, so O_NONBLOCK alone is cleared and the other status flags
    // are kept.
    if (timeoutMs >= 0 && ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        return Status::failure(KO_ERR_CONNECT, static_cast<uint32_t>(errno));
    *out = fd.release();
    return Status::success();
}

}  // namespace
}  // namespace kosock

extern "C" KO_EXPORT int32_t ko_connectToTCPServer(uint32_t address, uint16_t port, int *socket) {
    if (socket == nullptr) return kosock::toResult(kosock::Status::failure(KO_ERR_CONNECT, EINVAL));
    *socket = KO_INVALID_SOCKET;
    if (ko_win32InitializeSockets() != 0) return -1;
    return kosock::toResult(kosock::connectToServer(address, port, -1, socket));
}

extern "C" KO_EXPORT int32_t ko_connectToTCPServerWithin(uint32_t address, uint16_t port, int32_t timeoutMs,
                                                          int *socket) {
    if (socket == nullptr) return kosock::toResult(kosock::Status::failure(KO_ERR_CONNECT, EINVAL));
    *socket = KO_INVALID_SOCKET;
    if (ko_win32InitializeSockets() != 0) return -1;
    // A negative timeout becomes 0, because passing -5 on would select the unbounded wait.
    return kosock::toResult(kosock::connectToServer(address, port, timeoutMs < 0 ? 0 : timeoutMs, socket));
}

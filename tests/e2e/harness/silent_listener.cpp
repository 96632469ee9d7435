// A TCP listener whose queue is full, so that connection attempts to it are
// never answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ko_e2e.h"

namespace koe2e {

SilentListener::SilentListener(const std::string &address, uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    if (listener_ < 0 || ::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
        ::bind(listener_, reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0 || ::listen(listener_, 0) != 0)
        return;
    socklen_t length = sizeof(at);
    if (::getsockname(listener_, reinterpret_cast<sockaddr *>(&at), &length) != 0) return;
    port_ = ntohs(at.sin_port);
    // Connections that are never accepted fill the queue; the kernel then
    // drops further SYNs.
    for (int i = 0; i < 4; ++i) {
        int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (filler < 0) continue;
        ::connect(filler, reinterpret_cast<sockaddr *>(&at), sizeof(at));
        fillers_.push_back(filler);
    }
}

SilentListener::~SilentListener() {
    for (int filler : fillers_) ::close(filler);
    if (listener_ >= 0) ::close(listener_);
}

}  // namespace koe2e

// Data ports for the data-channel tests: a client's data socket that cuts
// the daemon's stream into units (kotest::UnitListener), a port that
// refuses connections and one that never answers them. Header-only.
#ifndef KO_DATACHANNEL_DATA_PORTS_H
#define KO_DATACHANNEL_DATA_PORTS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "ko_e2e.h"
#include "record_checker.h"
#include "unit_listener.h"

namespace dctest {

// A client's data socket: accepts the daemon's connections and cuts the
// stream of each into units, handing every unit's bytes to the checker
// (the units are counted, not kept).
class DataListener : public kotest::UnitListener {
public:
    explicit DataListener(RecordChecker *checker = nullptr)
        : UnitListener(checker == nullptr ? Sink()
                                          : Sink([checker](const char *bytes, std::size_t length) {
                                                checker->feed(bytes, length);
                                            })) {}
};

// A port bound but not listening: connection attempts are refused, and no
// other program can take the port meanwhile.
class RefusingPort {
public:
    RefusingPort() {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("refusing port");
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(socket_); }
    uint16_t port() const { return port_; }

private:
    int socket_ = -1;
    uint16_t port_ = 0;
};

// A port whose one-place accept queue is full: connection attempts to it
// are neither accepted nor refused, they just wait (like a host whose
// firewall drops them).
class SilentPort {
public:
    SilentPort() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("silent port");
        port_ = ntohs(address.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(filler_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            throw std::runtime_error("silent port");
    }
    ~SilentPort() {
        ::close(filler_);
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1, filler_ = -1;
    uint16_t port_ = 0;
};

}  // namespace dctest

#endif

// The bound datagram receiver: receive whole datagrams, acknowledge control
// messages to their sender, hand the messages to the link's handlers.
#pragma once

#include <cstdint>
#include <memory>

#include "kosock.h"
#include "status.h"
#include "unique_fd.h"
#include "worker.h"

namespace kosock {

// A close-on-exec datagram socket bound to address (network order) and port,
// with linger on (3 seconds). Fails with 50.
Status bindDatagramSocket(uint32_t address, uint16_t port, UniqueFd &out);

class DatagramReceiver {
public:
    // Stores the socket in link.socket and starts the receiver thread on it.
    static Status start(AgentLink &link, UniqueFd socket, std::unique_ptr<DatagramReceiver> &out);

    DatagramReceiver(const DatagramReceiver &) = delete;
    DatagramReceiver &operator=(const DatagramReceiver &) = delete;
    ~DatagramReceiver() { stop(); }

    // Stops the thread and closes the socket (used by tests; the exported
    // receiver runs until a receive error).
    void stop() { worker_.stop(); }

private:
    DatagramReceiver(AgentLink &link, UniqueFd socket) : link_(link), socket_(std::move(socket)) {}
    void run();

    AgentLink &link_;
    UniqueFd socket_;
    Worker worker_;  // last: stopped before the socket is closed
};

}  // namespace kosock

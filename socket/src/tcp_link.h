// The agent-side TCP link to the local daemon's client port.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <optional>

#include "kosock.h"
#include "status.h"
#include "worker.h"

namespace kosock {

class TcpLink {
public:
    // Starts the link thread on link. Without a target it connects to the
    // local host's first address on KO_AGENT_LINK_PORT (resolved on the
    // thread; when that fails the thread ends with last error 54).
    static Status start(AgentLink &link, std::optional<sockaddr_in> target,
                        std::unique_ptr<TcpLink> &out);

    TcpLink(const TcpLink &) = delete;
    TcpLink &operator=(const TcpLink &) = delete;
    ~TcpLink() { stop(); }

    // Stops the thread and closes its socket (used by tests; the exported
    // link runs for the life of the process).
    void stop() { worker_.stop(); }
    // Connection attempts made so far.
    uint32_t attempts() const { return attempts_.load(); }

private:
    TcpLink(AgentLink &link, std::optional<sockaddr_in> target) : link_(link), target_(target) {}
    void run();
    bool connectOnce(const sockaddr_in &target, bool &announced);
    void serveConnection(int fd);

    AgentLink &link_;
    std::optional<sockaddr_in> target_;
    std::atomic<uint32_t> attempts_{0};
    Worker worker_;  // last: stopped before the other members go
};

}  // namespace kosock

// The exported start functions of the agent-side receivers. Their threads
// run for the life of the process, so the receivers are kept for ever.
#include <cerrno>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <vector>

#include "kosock.h"
#include "localhost.h"
#include "tcp_link.h"
#include "udp_receiver.h"

namespace kosock {
namespace {

// Never destroyed: the threads may still run while static destructors do.
template <typename T>
void keepForever(std::unique_ptr<T> receiver) {
    static std::mutex *mutex = new std::mutex;
    static auto *kept = new std::vector<std::unique_ptr<T>>;
    std::lock_guard<std::mutex> lock(*mutex);
    kept->push_back(std::move(receiver));
}

}  // namespace
}  // namespace kosock

extern "C" KO_EXPORT int32_t ko_createTCPServer(uint32_t /*ignored*/, AgentLink *link) {
    if (link == nullptr) return kosock::toResult(kosock::Status::failure(KO_ERR_THREAD, EINVAL));
    if (ko_win32InitializeSockets() != 0) return -1;
    std::unique_ptr<kosock::TcpLink> started;
    kosock::Status status = kosock::TcpLink::start(*link, std::nullopt, started);
    if (!status.ok) return kosock::toResult(status);
    kosock::keepForever(std::move(started));
    return 0;
}

extern "C" KO_EXPORT int32_t ko_createBoundUDPServer(uint16_t port, AgentLink *link) {
    if (link == nullptr) return kosock::toResult(kosock::Status::failure(KO_ERR_BIND, EINVAL));
    if (ko_win32InitializeSockets() != 0) return -1;
    __atomic_store_n(&link->connected, 0u, __ATOMIC_RELEASE);
    std::vector<uint32_t> addresses;
    kosock::Status status = kosock::localHostAddresses(addresses);
    if (!status.ok) return kosock::toResult(status);
    kosock::UniqueFd socket;
    status = kosock::bindDatagramSocket(htonl(INADDR_ANY), port, socket);
    if (!status.ok) return kosock::toResult(status);
    std::unique_ptr<kosock::DatagramReceiver> started;
    status = kosock::DatagramReceiver::start(*link, std::move(socket), started);
    if (!status.ok) return kosock::toResult(status);
    kosock::keepForever(std::move(started));
    return 0;
}

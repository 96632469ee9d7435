/* Helpers of the launcher's e2e tests: CMD_LAUNCH_PROCESS requests, a
 * console endpoint that the daemon connects to, and process checks. */
#ifndef KO_E2E_LAUNCH_SUPPORT_H
#define KO_E2E_LAUNCH_SUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ko_e2e.h"

namespace kolaunch {

using namespace std::chrono_literals;

struct LaunchRequest {
    uint32_t context = 1;
    uint32_t consolePort = 0;
    std::string executable;
    std::string arguments;
    std::string location;
    std::vector<std::string> environment;
    std::vector<std::string> agents;
};

inline KOStringList stringList(const std::vector<std::string> &items) {
    KOStringList list{};
    if (items.empty()) return list;
    list.data = static_cast<KOSTRING **>(ko_malloc(sizeof(KOSTRING *) * items.size()));
    for (const std::string &item : items)
        list.data[list.count++] = ko_createKOSTRING4(item.data(), static_cast<uint32_t>(item.size()));
    return list;
}

/* 127.0.0.1 as the protocol carries it: first octet in the low byte. */
constexpr uint32_t kLoopbackConsoleAddress = 0x0100007Fu;

inline koe2e::MessagePtr launchCommand(const LaunchRequest &r) {
    koe2e::MessagePtr message = koe2e::newMessage();
    KOCmdLaunchProcess &launch = koe2e::addCommand(message.get(), CMD_LAUNCH_PROCESS)->info.launch_process;
    launch.context = r.context;
    launch.consoleAddress = r.consolePort != 0 ? kLoopbackConsoleAddress : 0;
    launch.consolePort = r.consolePort;
    koe2e::setText(&launch.executable, r.executable);
    koe2e::setText(&launch.arguments, r.arguments);
    koe2e::setText(&launch.location, r.location);
    launch.environment = stringList(r.environment);
    launch.agents = stringList(r.agents);
    return message;
}

inline std::vector<std::string> listOf(const KOStringList &list) {
    std::vector<std::string> items;
    for (uint32_t i = 0; i < list.count; ++i) items.push_back(koe2e::textOf(*list.data[i]));
    return items;
}

/* <Application> of the default configuration; inner holds its Variable and
 * Parameter elements. */
inline std::string applicationXml(const std::string &executable, const std::string &path,
                                  const std::string &inner = "", const std::string &location = "") {
    return "<Application configuration=\"default\" executable=\"" + executable + "\" path=\"" + path +
           "\" location=\"" + location + "\">" + inner + "</Application>";
}

/* The NUL-separated list a report child wrote, once the file exists. */
inline std::optional<std::vector<std::string>> readList(const std::string &path, koe2e::Millis timeout = koe2e::kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::vector<std::string> items;
            std::size_t start = 0;
            while (start < all.size()) {
                std::size_t end = all.find('\0', start);
                items.push_back(all.substr(start, end - start));
                start = end + 1;
            }
            return items;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

/* A file under /proc read with plain system calls: a process that ends
 * while it is read makes the read fail (ESRCH), which file streams would
 * turn into an exception. Empty when it cannot be read. */
inline std::string readProcFile(const std::string &path) {
    std::string content;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return content;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return n < 0 ? std::string() : content;
}

/* State letter and parent of a process from /proc; false when it is gone. */
inline bool processState(pid_t pid, char *state, pid_t *parent) {
    std::string line = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    if (line.empty()) return false;
    std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    *state = line[close + 2];
    *parent = static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10));
    return true;
}

/* True once pid is neither running nor a zombie as a child of parent (it
 * was reaped; a pid reused by an unrelated process counts as gone). */
inline bool waitReaped(pid_t pid, pid_t parent, koe2e::Millis timeout = koe2e::kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        char state = 0;
        pid_t ppid = 0;
        if (!processState(pid, &state, &ppid) || ppid != parent) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

/* The client's end of a console: listens on a loopback port, accepts the
 * daemon's connection and collects everything it receives until the daemon
 * closes it. */
class ConsoleEndpoint {
public:
    ConsoleEndpoint() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::listen(listener_, 4) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~ConsoleEndpoint() {
        if (reader_.joinable()) {
            ::shutdown(socket_, SHUT_RDWR);
            reader_.join();
        }
        if (socket_ >= 0) ::close(socket_);
        if (listener_ >= 0) ::close(listener_);
    }
    ConsoleEndpoint(const ConsoleEndpoint &) = delete;
    ConsoleEndpoint &operator=(const ConsoleEndpoint &) = delete;

    uint16_t port() const { return port_; }

    /* Waits for the daemon's connection and starts collecting. */
    bool accept(koe2e::Millis timeout = koe2e::kWait) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
        socket_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket_ < 0) return false;
        reader_ = std::thread([this] { readLoop(); });
        return true;
    }
    /* True when nothing connects within the time. */
    bool noConnection(koe2e::Millis timeout) {
        pollfd p{listener_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 0;
    }
    bool type(const std::string &text) {
        const char *bytes = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::send(socket_, bytes, left, MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }
    /* Ends the child's standard input. */
    void endInput() { ::shutdown(socket_, SHUT_WR); }

    /* Waits until the received bytes contain needle. */
    bool waitFor(const std::string &needle, koe2e::Millis timeout = koe2e::kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return received_.find(needle) != std::string::npos || closed_; }) &&
               received_.find(needle) != std::string::npos;
    }
    /* Waits until the daemon closed the console. */
    bool waitClosed(koe2e::Millis timeout = koe2e::kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return closed_; });
    }
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void readLoop() {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            if (n <= 0) {
                closed_ = true;
                changed_.notify_all();
                return;
            }
            received_.append(buffer.data(), static_cast<std::size_t>(n));
            changed_.notify_all();
        }
    }

    int listener_ = -1;
    int socket_ = -1;
    uint16_t port_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string received_;
    bool closed_ = false;
};

}  // namespace kolaunch

#endif

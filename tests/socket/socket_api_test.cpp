// The exported socket functions against real loopback sockets.
#include <dirent.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include "kosock.h"
#include "socket_test_support.h"

using namespace sockettest;

namespace {

int openDescriptorCount() {
    int count = 0;
    DIR *dir = ::opendir("/proc/self/fd");
    while (dir != nullptr && ::readdir(dir) != nullptr) ++count;
    if (dir != nullptr) ::closedir(dir);
    return count;
}

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(fd, level, name, &value, &size);
    return value;
}

TEST(SocketConnect, connectsWithFixedOptionsWritesAndCloses) {
    ASSERT_EQ(ko_win32InitializeSockets(), 0);
    Fd listener = boundTcpSocket();
    ASSERT_GE(listener.get(), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);

    int socket = -1;
    ASSERT_EQ(ko_connectToTCPServer(htonl(INADDR_LOOPBACK), localPort(listener.get()), &socket), 0);
    ASSERT_GE(socket, 0);
    Fd peer = acceptOne(listener.get());
    ASSERT_GE(peer.get(), 0);

    EXPECT_EQ(intOption(socket, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_NE(intOption(socket, IPPROTO_TCP, TCP_NODELAY), 0);
    linger lingerValue{};
    socklen_t size = sizeof lingerValue;
    ASSERT_EQ(::getsockopt(socket, SOL_SOCKET, SO_LINGER, &lingerValue, &size), 0);
    EXPECT_EQ(lingerValue.l_onoff, 1);
    EXPECT_EQ(lingerValue.l_linger, 100);
    EXPECT_TRUE(::fcntl(socket, F_GETFD) & FD_CLOEXEC) << "launched processes must not inherit it";

    EXPECT_EQ(ko_writeToSocket(socket, "hello", 5), 5);
    std::vector<uint8_t> got = readExactly(peer.get(), 5);
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");

    EXPECT_EQ(ko_closeSocket(socket), 0);
    uint8_t byte;
    ASSERT_TRUE(readable(peer.get()));
    EXPECT_EQ(::recv(peer.get(), &byte, 1, 0), 0) << "the peer sees the end of the stream";
}

TEST(SocketConnect, refusedConnectSetsMajor53AndLeaksNoSocket) {
    Fd notListening = boundTcpSocket();
    ASSERT_GE(notListening.get(), 0);
    const int before = openDescriptorCount();
    int socket = 12345;
    ko_setLastError(0, 0);
    EXPECT_EQ(ko_connectToTCPServer(htonl(INADDR_LOOPBACK), localPort(notListening.get()), &socket), -1);
    EXPECT_EQ(socket, -1);
    EXPECT_EQ(ko_getLastErrorMajor(), 53u);
    EXPECT_EQ(ko_getLastErrorMinor(), static_cast<uint32_t>(ECONNREFUSED));
    EXPECT_EQ(openDescriptorCount(), before);
}

// Bounded connects to a listener that never accepts, until one fails (the
// accept queue is full) or eight have completed; the completed ones are
// closed again.
struct QueueFill {
    int32_t result = 0;
    int lastSocket = -1;
    uint32_t major = 0;
    uint32_t minor = 0;
};

QueueFill fillAcceptQueue(uint16_t port, int32_t timeoutMs) {
    QueueFill fill;
    std::vector<int> queued;
    for (int i = 0; i < 8 && fill.result == 0; ++i) {
        fill.result = ko_connectToTCPServerWithin(htonl(INADDR_LOOPBACK), port, timeoutMs, &fill.lastSocket);
        if (fill.result == 0) queued.push_back(fill.lastSocket);
    }
    fill.major = ko_getLastErrorMajor();
    fill.minor = ko_getLastErrorMinor();
    for (int fd : queued) ko_closeSocket(fd);
    return fill;
}

// The bounded connect gives up on a server that never completes the
// handshake (its accept queue is full, so the kernel drops the SYNs) and
// otherwise returns an ordinary blocking socket.
TEST(SocketConnect, boundedConnectGivesUpOnAServerThatNeverAnswers) {
    Fd listener = boundTcpSocket();
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    const uint16_t port = localPort(listener.get());
    int first = -1;
    ASSERT_EQ(ko_connectToTCPServerWithin(htonl(INADDR_LOOPBACK), port, 2000, &first), 0);
    EXPECT_EQ(::fcntl(first, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(ko_writeToSocket(first, "x", 1), 1);

    // Fill the accept queue, then one more connect cannot complete.
    QueueFill fill = fillAcceptQueue(port, 300);
    EXPECT_EQ(fill.result, -1) << "every connect completed although nobody accepts";
    EXPECT_EQ(fill.lastSocket, -1);
    EXPECT_EQ(fill.major, 53u);
    EXPECT_EQ(fill.minor, static_cast<uint32_t>(ETIMEDOUT));
    ko_closeSocket(first);
}

// A signal that keeps interrupting the wait does not stretch the time-out:
// each interruption resumes the same deadline, so the connect still gives up
// (without one deadline, this test would wait for ever).
TEST(SocketConnect, boundedConnectKeepsItsDeadlineWhileSignalsInterruptIt) {
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);
    Fd listener = boundTcpSocket();
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    const uint16_t port = localPort(listener.get());

    std::atomic<bool> done{false};
    const pthread_t connecting = ::pthread_self();
    std::thread interrupter([&] {
        while (!done.load()) {
            ::pthread_kill(connecting, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    QueueFill fill = fillAcceptQueue(port, 200);
    done = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(fill.result, -1) << "every connect completed although nobody accepts";
    EXPECT_EQ(fill.minor, static_cast<uint32_t>(ETIMEDOUT));
}

// A write far larger than the socket buffers is split by the kernel into
// partial sends; every byte must still arrive, in order, for blocking and
// non-blocking sockets alike.
class SocketLargeWrite : public ::testing::TestWithParam<bool> {};

TEST_P(SocketLargeWrite, arrivesWhole) {
    const bool nonBlocking = GetParam();
    Fd listener = boundTcpSocket();
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    int socket = -1;
    ASSERT_EQ(ko_connectToTCPServer(htonl(INADDR_LOOPBACK), localPort(listener.get()), &socket), 0);
    Fd peer = acceptOne(listener.get());
    ASSERT_GE(peer.get(), 0);
    int small = 16 * 1024;
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (nonBlocking) ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);

    const std::string data = pattern(8 * 1024 * 1024 + 13);
    std::vector<uint8_t> received;
    std::thread reader([&] { received = readExactly(peer.get(), data.size()); });
    EXPECT_EQ(ko_writeToSocket(socket, data.data(), static_cast<uint32_t>(data.size())),
              static_cast<int32_t>(data.size()));
    reader.join();
    ASSERT_EQ(received.size(), data.size());
    EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));
    EXPECT_EQ(ko_closeSocket(socket), 0);
}

INSTANTIATE_TEST_SUITE_P(BlockingAndNonBlocking, SocketLargeWrite, ::testing::Bool());

TEST(SocketWrite, failsWithoutSignalWhenThePeerHasGone) {
    Fd listener = boundTcpSocket();
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    int socket = -1;
    ASSERT_EQ(ko_connectToTCPServer(htonl(INADDR_LOOPBACK), localPort(listener.get()), &socket), 0);
    {
        Fd peer = acceptOne(listener.get());
        ASSERT_GE(peer.get(), 0);
    }
    // The first writes may still be accepted by the kernel; a later one must
    // fail with -1 instead of raising SIGPIPE (which would end this test).
    const std::string data = pattern(64 * 1024);
    int32_t result = 0;
    for (int i = 0; i < 200 && result >= 0; ++i)
        result = ko_writeToSocket(socket, data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << "errno " << errno;
    ko_closeSocket(socket);
}

// Fills the socket's buffers towards a peer that does not read (without
// blocking); returns the bytes the kernel took.
size_t fillTowards(int socket) {
    const std::string data = pattern(64 * 1024);
    size_t taken = 0;
    for (;;) {
        ssize_t n = ::send(socket, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        taken += static_cast<size_t>(n);
    }
    return taken;
}

// Closing a lingering connection whose peer has stopped reading returns
// after the short bound (the linger time is 100 s), and the peer finds the
// connection reset.
TEST(SocketClose, aPeerThatNeverReadsDoesNotHoldTheCloseForTheLingerTime) {
    Fd listener = boundTcpSocket();
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    int socket = -1;
    ASSERT_EQ(ko_connectToTCPServer(htonl(INADDR_LOOPBACK), localPort(listener.get()), &socket), 0);
    Fd peer = acceptOne(listener.get());
    ASSERT_GE(peer.get(), 0);
    ASSERT_GT(fillTowards(socket), 0u);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(ko_closeSocket(socket), 0);
    const auto spent = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(spent, std::chrono::milliseconds(1500)) << "it waited for the peer first";
    EXPECT_LT(spent, std::chrono::seconds(10)) << "not the linger time";
    // What arrived before the reset can be read; then the reset shows.
    char buffer[65536];
    ssize_t n = 0;
    while (readable(peer.get()) && (n = ::recv(peer.get(), buffer, sizeof buffer, 0)) > 0) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ECONNRESET);
}

// A peer that reads, though only after the close has begun, gets every
// byte and the end of the stream.
TEST(SocketClose, aReadingPeerGetsEveryQueuedByteBeforeTheEnd) {
    Fd listener = boundTcpSocket();
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    int socket = -1;
    ASSERT_EQ(ko_connectToTCPServer(htonl(INADDR_LOOPBACK), localPort(listener.get()), &socket), 0);
    Fd peer = acceptOne(listener.get());
    ASSERT_GE(peer.get(), 0);
    int small = 64 * 1024;
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const size_t sent = fillTowards(socket);
    ASSERT_GT(sent, 0u);
    size_t received = 0;
    bool ended = false;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        char buffer[4096];
        // Slowly: the close sees progress, not a drained queue at once.
        while (readable(peer.get())) {
            ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                ended = n == 0;
                break;
            }
            received += static_cast<size_t>(n);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    EXPECT_EQ(ko_closeSocket(socket), 0);
    reader.join();
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(ended) << "the end of the stream, not a reset";
}

TEST(SocketWrite, rejectsLengthsItCannotReport) {
    EXPECT_EQ(ko_writeToSocket(-1, "x", static_cast<uint32_t>(INT32_MAX) + 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ko_writeToSocket(-1, nullptr, 4), -1);
    EXPECT_EQ(ko_writeToSocket(-1, "x", 1), -1) << "a bad descriptor fails";
}

TEST(SocketLocalHost, nameMatchesTheSystemAndMustFit) {
    char expected[256] = {};
    ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
    char name[128];
    ASSERT_EQ(ko_getLocalHostName(name, sizeof name), 0);
    EXPECT_STREQ(name, expected);

    const size_t length = std::strlen(expected);
    std::vector<char> exact(length + 1);
    EXPECT_EQ(ko_getLocalHostName(exact.data(), static_cast<uint32_t>(exact.size())), 0);
    ko_setLastError(0, 0);
    EXPECT_EQ(ko_getLocalHostName(exact.data(), static_cast<uint32_t>(length)), -1);
    EXPECT_EQ(ko_getLastErrorMajor(), 54u);
    EXPECT_EQ(ko_getLocalHostName(nullptr, 10), -1);
}

// The resolver's IPv4 addresses of the host name, without repeats.
std::vector<uint32_t> resolverAddresses() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    std::vector<uint32_t> addresses;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return addresses;
    for (addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
        uint32_t address = reinterpret_cast<sockaddr_in *>(entry->ai_addr)->sin_addr.s_addr;
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

TEST(SocketLocalHost, addressListHoldsTheHostsAddressesThenLoopbackThenZero) {
    const std::vector<uint32_t> expected = resolverAddresses();
    if (expected.empty()) GTEST_SKIP() << "this host's name does not resolve to an IPv4 address";

    EXPECT_EQ(ko_getLocalIPAddress(), expected.front());

    KOIPAddressList list{};
    ASSERT_EQ(ko_getLocalIPAddresses(&list) & 0xFFFF, KO_ADDRESSES_OK);
    ASSERT_NE(list.data, nullptr);
    ASSERT_EQ(list.addressLength, 4);
    std::vector<uint32_t> walked;
    for (const unsigned char *at = list.data; at[0] != 0; at += list.addressLength) {
        uint32_t address;
        std::memcpy(&address, at, sizeof address);
        walked.push_back(address);
        ASSERT_LE(walked.size(), expected.size() + 1) << "no terminator";
    }
    std::vector<uint32_t> want = expected;
    want.push_back(htonl(INADDR_LOOPBACK));
    EXPECT_EQ(walked, want);
    ko_free(list.data);

    EXPECT_EQ(ko_getLocalIPAddresses(nullptr), KO_ADDRESSES_FAILED);
}

}  // namespace

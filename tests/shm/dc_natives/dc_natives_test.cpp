// The data-channel natives (DataChannelImpl in libkoshm.so) from real JVMs:
// one Java program creates a channel, a second writes into it from four
// threads, a third drains it to a file, a socket or a Java stream; and the
// edge cases, from one JVM, checked against the shared memory itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "line_process.h"
#include "koshm.h"

using kotest::LineProcess;

namespace {

constexpr int kWriters = 4;
constexpr int kRecords = 1500;

std::unique_ptr<LineProcess> tool(std::vector<std::string> arguments) {
    std::vector<std::string> argv{KO_JAVA, "-Xcheck:jni", "-Dquillet.library.dir=" KO_KOSHM_DIR, "-cp",
                                  KO_AGENT_JAR ":" KO_TOOL_JAR, "dctool.DataChannelTool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<LineProcess>(argv, std::vector<std::string>{});
}

std::string channelName() {
    static int counter = 0;
    return "dcnat" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/ko-dcnat-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// The record that writer p wrote as its number n (DataChannelTool.record).
std::string record(int p, int n) {
    int length = 16 + (31 * p + 17 * n) % 600;
    std::string body = std::to_string(p) + ":" + std::to_string(n) + ":" + std::to_string(length) + ";";
    for (int i = static_cast<int>(body.size()); i < length; ++i) body += static_cast<char>('a' + (7 * p + 13 * n + i) % 26);
    return body;
}

// Checks a drained stream of records (each followed by a line feed when
// separated): every record of every writer exactly once, intact, in each
// writer's order. Empty when all is well, else what is wrong.
std::string checkRecords(const std::string &data, bool separated) {
    std::vector<int> next(kWriters, 0);
    std::size_t at = 0;
    while (at < data.size()) {
        int p = -1, n = -1, length = -1;
        if (std::sscanf(data.c_str() + at, "%d:%d:%d;", &p, &n, &length) != 3 || p < 0 || p >= kWriters)
            return "no record at byte " + std::to_string(at);
        if (n != next[p]) return "writer " + std::to_string(p) + ": record " + std::to_string(n) + " where " +
                                 std::to_string(next[p]) + " was due";
        if (data.compare(at, static_cast<std::size_t>(length), record(p, n)) != 0)
            return "record " + std::to_string(p) + "/" + std::to_string(n) + " is damaged";
        at += static_cast<std::size_t>(length);
        if (separated && (at >= data.size() || data[at++] != '\n'))
            return "no line feed after record " + std::to_string(p) + "/" + std::to_string(n);
        ++next[p];
    }
    for (int p = 0; p < kWriters; ++p)
        if (next[p] != kRecords) return "writer " + std::to_string(p) + ": " + std::to_string(next[p]) + " records";
    return "";
}

// A loopback listener that takes one connection and keeps all it receives.
class SocketSink {
public:
    SocketSink() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        reader_ = std::thread([this] {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) return;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            char buffer[65536];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) data_.append(buffer, static_cast<std::size_t>(n));
            ::close(fd);
        });
    }
    ~SocketSink() {
        if (reader_.joinable()) reader_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    // Everything, once the connection has ended.
    std::string received() {
        if (reader_.joinable()) reader_.join();
        return data_;
    }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread reader_;
    std::string data_;
};

struct Mode {
    const char *mode;
    bool header;     // the writers put a 10-byte unit header in front
    bool separated;  // the drain ends each record with a line feed
};

class dc_natives : public testing::TestWithParam<Mode> {};

TEST_P(dc_natives, threeJavaProgramsCreateWriteAndDrain) {
    const Mode mode = GetParam();
    TempDir dir;
    const std::string name = channelName();
    const std::string target = dir.path + "/out/" + mode.mode + ".data";  // "out" does not exist yet
    const bool toSocket = std::string(mode.mode) == "socket";
    std::unique_ptr<SocketSink> sink = toSocket ? std::make_unique<SocketSink>() : nullptr;

    // 1 MiB: the records (about 1.9 MB) go round the ring about twice.
    auto creator = tool({"create", name, std::to_string(1 << 20)});
    ASSERT_TRUE(creator->waitFor("CREATED ")) << creator->transcript();
    auto drainer = tool({"drain", name, mode.mode,
                         toSocket ? std::to_string(sink->port()) : target});
    ASSERT_TRUE(drainer->waitFor("DRAINING")) << drainer->transcript();
    std::vector<std::string> writeArguments{"write", name, std::to_string(kWriters), std::to_string(kRecords)};
    if (mode.header) writeArguments.push_back("header");
    auto writer = tool(writeArguments);
    ASSERT_TRUE(writer->waitFor("DETACHED", std::chrono::seconds(60))) << writer->transcript();
    EXPECT_EQ(writer->waitFor("FAILURES "), "FAILURES 0");
    drainer->send("stop");
    ASSERT_EQ(drainer->waitFor("DRAINED "), "DRAINED 0") << drainer->transcript();

    std::string data = toSocket ? sink->received() : readFile(target);
    EXPECT_EQ(checkRecords(data, mode.separated), "");
    if (std::string(mode.mode) == "stream") {
        const std::vector<std::string> lines = drainer->lines();
        const std::string writes = "WRITES " + std::to_string(kWriters * kRecords);  // one call per record
        EXPECT_NE(std::find(lines.begin(), lines.end(), writes), lines.end()) << drainer->transcript();
    }
    creator->closeInput();
    EXPECT_TRUE(creator->waitFor("DESTROYED"));
}

INSTANTIATE_TEST_SUITE_P(drains, dc_natives,
                         testing::Values(Mode{"units", true, true}, Mode{"lines", false, true},
                                         Mode{"binary", false, false}, Mode{"socket", false, false},
                                         Mode{"stream", false, false}),
                         [](const testing::TestParamInfo<Mode> &info) { return std::string(info.param.mode); });

TEST(dc_natives_edges, theEdgeCasesFromOneJavaProgram) {
    TempDir dir;
    const std::string name = channelName();
    auto checks = tool({"checks", name});
    ASSERT_TRUE(checks->waitFor("PAUSE")) << checks->transcript();

    // 100 bytes take 4 slots of 32: the length word and the payload.
    RamboHandle *ring = nullptr;
    ASSERT_EQ(ko_attachToShm(name.c_str(), &ring), 0);
    EXPECT_EQ(ring->controlBlock->slotCounter, 4u);
    ko_stopFlushingShm(&ring);

    int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // bound, never listening
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(refusing, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    ::getsockname(refusing, reinterpret_cast<sockaddr *>(&address), &length);
    checks->send("go");
    checks->send(dir.path);
    checks->send(std::to_string(ntohs(address.sin_port)));
    ASSERT_TRUE(checks->waitFor("DONE")) << checks->transcript();
    ::close(refusing);

    std::map<std::string, std::string> results;
    for (const std::string &line : checks->lines()) {
        if (line.rfind("CHECK ", 0) != 0) continue;
        std::size_t space = line.find(' ', 6);
        results[line.substr(6, space - 6)] = line.substr(space + 1);
    }
    const std::map<std::string, std::string> expected = {
        {"stopBeforeInit", "-1"},  // initialises only
        {"stopAfterInit", "-506"},
        {"stopNegative", "-1"},
        {"validate1FFFF", "131072"},
        {"validate20000", "131072"},
        {"validate30000", "196608"},
        {"createNull", "-505"},
        {"createZero", "-504"},
        {"createTooSmall", "-504"},
        {"attachMissing", "true"},
        {"create", "0"},
        {"write100", "0"},
        {"writeTooLong", "-2"},
        {"lines", "0"},
        {"units", "0"},
        {"binary", "0"},
        {"fileInAFile", "-1"},
        {"streamThrows", "-1"},
        {"streamAfter", "0 again"},  // the record the failed drain left
        {"streamWithoutWrite", "-1"},
        {"socketRefused", "-1"},
        {"writeDestroyed", "-506"},
        {"recreate", "0"},
    };
    EXPECT_EQ(results, expected) << checks->transcript();
    // Directories along the paths were made.
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('A' + i % 26);
    EXPECT_EQ(readFile(dir.path + "/a/b/c/lines.txt"), hundred + "\n");
    EXPECT_EQ(readFile(dir.path + "/d/units.txt"), "ABCDEFGHIJKLMNOPQRST\n");  // the first 10 bytes dropped
    EXPECT_EQ(readFile(dir.path + "/binary.bin"), "abcde");
}

}  // namespace

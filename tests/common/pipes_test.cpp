// Named and anonymous pipes, driven through real sockets in a private
// KO_PIPE_DIR.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kocommon.h"

namespace {

// Exercises the pipe functions end to end over Unix domain sockets. The fixture gives each of its
// tests an empty directory through KO_PIPE_DIR, so names can be reused and files left behind
// vanish with it. The usual path is ko_createNamedPipe() for the server, ko_openNamedPipe() and a
// write for the client, then ko_connectToNamedPipe(), reading to the end and
// ko_disconnectFromNamedPipe() before the next client gets its turn. Clients are played by the
// same thread, by other threads or by forked processes. The environment belongs to the whole
// process, so these tests cannot run side by side within it.
class CommonPipes : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/kocommon-pipes-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        setenv("KO_PIPE_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KO_PIPE_DIR");
        std::filesystem::remove_all(dir_);
    }
    // The library puts its socket files in a QDXAC subdirectory of KO_PIPE_DIR.
    std::string socketPath(const std::string &name) const { return dir_ + "/QDXAC/" + name; }

    // Reads until the writer has gone.
    static std::string readToEnd(KO_PIPE handle) {
        std::string result;
        char buffer[4096];
        uint32_t got = 0;
        // 0 means that the writer has closed, a negative value that the read failed; both end the
        // loop, so a failure shows up as text that is too short or missing.
        while (ko_readFromNamedPipe(handle, buffer, 0, sizeof(buffer), &got) > 0)
            result.append(buffer, got);
        return result;
    }
    static bool writeText(KO_PIPE handle, const std::string &text) {
        uint32_t put = 0;
        return ko_writeToNamedPipe(handle, text.data(), 0, static_cast<uint32_t>(text.size()),
                                   &put) == static_cast<int32_t>(text.size()) &&
               put == text.size();
    }

    std::string dir_;
};

bool isCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(CommonPipes, clientThatConnectsFirstIsAcceptedAtOnce) {
    // The client connects, writes and closes before the server calls ko_connectToNamedPipe(); the
    // socket keeps the connection and its bytes until then.
    KO_PIPE server = ko_createNamedPipe("komaster");
    ASSERT_NE(server, KO_INVALID_PIPE);
    KO_PIPE client = ko_openNamedPipe("komaster");
    ASSERT_NE(client, KO_INVALID_PIPE);
    ASSERT_TRUE(writeText(client, "registration"));
    ASSERT_EQ(ko_closeNamedPipe(client), 1);

    // The call takes a pointer to the handle; a copy is passed, and the test goes on with server
    // itself.
    KO_PIPE handle = server;
    EXPECT_EQ(ko_connectToNamedPipe(&handle), 1);
    EXPECT_EQ(readToEnd(server), "registration");
    EXPECT_EQ(ko_disconnectFromNamedPipe(server), 1);
    EXPECT_EQ(ko_closeNamedPipe(server), 1);
    EXPECT_EQ(ko_destroyNamedPipe(server), 1);
    EXPECT_FALSE(std::filesystem::exists(socketPath("komaster")));  // closing removes it
}

TEST_F(CommonPipes, socketFileIsOpenToEveryAccountAndHandlesAreCloseOnExec) {
    KO_PIPE server = ko_createNamedPipe("modes");
    ASSERT_NE(server, KO_INVALID_PIPE);
    struct stat st {};
    ASSERT_EQ(stat(socketPath("modes").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Connecting to a socket file needs write permission on Linux. A plain bind under the common
    // umask 022 would leave 0755, which shuts other accounts out, so the mode must be set
    // explicitly.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    KO_PIPE client = ko_openNamedPipe("modes");
    ASSERT_NE(client, KO_INVALID_PIPE);
    // Without this flag a program started by exec would inherit the descriptor and keep the
    // connection open after its owner has closed it.
    EXPECT_TRUE(isCloseOnExec(server));
    EXPECT_TRUE(isCloseOnExec(client));
    ko_closeNamedPipe(client);
    ko_closeNamedPipe(server);
}

TEST_F(CommonPipes, openingANameNobodyCreatedFailsPromptlyWith114) {
    ko_setLastError(0, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ko_openNamedPipe("nobody"), KO_INVALID_PIPE);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ko_getLastErrorMajor(), 114u);
    EXPECT_EQ(ko_getLastErrorMinor(), static_cast<uint32_t>(ENOENT));
    // The bound leaves room for a slow machine while still catching a long wait for the name to
    // appear.
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
}

TEST_F(CommonPipes, openWithNullNameLeavesTheLastErrorAlone) {
    ko_setLastError(7, 8);
    EXPECT_EQ(ko_openNamedPipe(nullptr), KO_INVALID_PIPE);
    EXPECT_EQ(ko_getLastErrorMajor(), 7u);
    EXPECT_EQ(ko_getLastErrorMinor(), 8u);
}

TEST_F(CommonPipes, namesThatDoNotFitFail) {
    struct Case {
        std::string name;
        const char *why;
    };
    // The 120 letters pass the limit of 240, but the directory's 26 characters, "/QDXAC/" with 7
    // and the name make 153, more than the 108 bytes of a Linux socket address path.
    const Case cases[] = {
        {std::string(241, 'n'), "longer than 240 characters"},
        {std::string(120, 'n'), "path longer than a socket address holds"},
        {"../escape", "not a single name"},
        {"", "empty"},
    };
    for (const Case &c : cases) {
        ko_setLastError(0, 0);
        // The same bad name gives a different major code by direction: 112 from creating, 114 from
        // opening.
        EXPECT_EQ(ko_createNamedPipe(c.name.c_str()), KO_INVALID_PIPE) << c.why;
        EXPECT_EQ(ko_getLastErrorMajor(), 112u) << c.why;
        ko_setLastError(0, 0);
        EXPECT_EQ(ko_openNamedPipe(c.name.c_str()), KO_INVALID_PIPE) << c.why;
        EXPECT_EQ(ko_getLastErrorMajor(), 114u) << c.why;
    }
}

TEST_F(CommonPipes, staleSocketFileOfADeadServerIsReplaced) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit(), which skips destructors and exit handlers; returning would
    // run TearDown() in the child too and delete the directory the parent still uses.
    if (child == 0) {
        // A server that dies without cleaning up leaves its socket file.
        _exit(ko_createNamedPipe("stale") == KO_INVALID_PIPE ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(std::filesystem::exists(socketPath("stale")));

    // Binding to an existing path fails with EADDRINUSE, so the old file must be removed first,
    // though only because nobody listens behind it; liveServerKeepsItsName covers the opposite
    // case.
    KO_PIPE server = ko_createNamedPipe("stale");
    ASSERT_NE(server, KO_INVALID_PIPE);
    KO_PIPE client = ko_openNamedPipe("stale");
    ASSERT_NE(client, KO_INVALID_PIPE);
    ASSERT_TRUE(writeText(client, "fresh"));
    ko_closeNamedPipe(client);
    KO_PIPE handle = server;
    ASSERT_EQ(ko_connectToNamedPipe(&handle), 1);
    EXPECT_EQ(readToEnd(server), "fresh");
    ko_closeNamedPipe(server);
}

TEST_F(CommonPipes, liveServerKeepsItsName) {
    KO_PIPE server = ko_createNamedPipe("live");
    ASSERT_NE(server, KO_INVALID_PIPE);
    ko_setLastError(0, 0);
    EXPECT_EQ(ko_createNamedPipe("live"), KO_INVALID_PIPE);
    EXPECT_EQ(ko_getLastErrorMajor(), 112u);
    EXPECT_EQ(ko_getLastErrorMinor(), static_cast<uint32_t>(EADDRINUSE));

    // The first server still serves its clients (the probe left no trace).
    KO_PIPE client = ko_openNamedPipe("live");
    ASSERT_NE(client, KO_INVALID_PIPE);
    ASSERT_TRUE(writeText(client, "still here"));
    ko_closeNamedPipe(client);
    KO_PIPE handle = server;
    ASSERT_EQ(ko_connectToNamedPipe(&handle), 1);
    EXPECT_EQ(readToEnd(server), "still here");
    ko_closeNamedPipe(server);
}

TEST_F(CommonPipes, clientsInOtherProcessesAreServed) {
    KO_PIPE server = ko_createNamedPipe("komaster");
    ASSERT_NE(server, KO_INVALID_PIPE);
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each registers and leaves; they take turns on the one instance.
            KO_PIPE client = ko_openNamedPipe("komaster");
            if (client == KO_INVALID_PIPE) _exit(1);
            std::string text = "agent " + std::to_string(i) + ";";
            uint32_t put = 0;
            int32_t n = ko_writeToNamedPipe(client, text.data(), 0, text.size(), &put);
            ko_closeNamedPipe(client);
            _exit(n == static_cast<int32_t>(text.size()) ? 0 : 2);
        }
        children.push_back(child);
    }
    std::vector<std::string> received;
    for (int i = 0; i < 3; ++i) {
        KO_PIPE handle = server;
        ASSERT_EQ(ko_connectToNamedPipe(&handle), 1);
        received.push_back(readToEnd(server));
        ASSERT_EQ(ko_disconnectFromNamedPipe(server), 1);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The children run in no fixed order, so the texts are sorted before comparing.
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, (std::vector<std::string>{"agent 0;", "agent 1;", "agent 2;"}));
    ko_closeNamedPipe(server);
}

TEST_F(CommonPipes, serverServesOneClientAfterAnother) {
    KO_PIPE server = ko_createNamedPipe("sequence");
    ASSERT_NE(server, KO_INVALID_PIPE);
    // A single thread plays all five clients in turn, so message i is expected in round i; the
    // sort of the forked case is not needed. An ASSERT in here ends only this lambda.
    std::thread clients([] {
        for (int i = 0; i < 5; ++i) {
            KO_PIPE client = ko_openNamedPipe("sequence");
            ASSERT_NE(client, KO_INVALID_PIPE) << i;
            std::string text = "message " + std::to_string(i);
            uint32_t put = 0;
            EXPECT_EQ(ko_writeToNamedPipe(client, text.data(), 0, text.size(), &put),
                      static_cast<int32_t>(text.size()));
            ko_closeNamedPipe(client);
        }
    });
    for (int i = 0; i < 5; ++i) {
        KO_PIPE handle = server;
        ASSERT_EQ(ko_connectToNamedPipe(&handle), 1);
        EXPECT_EQ(readToEnd(server), "message " + std::to_string(i));
        ASSERT_EQ(ko_disconnectFromNamedPipe(server), 1);
    }
    clients.join();
    ko_closeNamedPipe(server);
}

// A server that takes its clients with ko_acceptNamedPipeClient serves
// several at once, each on a handle of its own; closing the server wakes a
// thread waiting for the next client.
TEST_F(CommonPipes, serverOfSeveralInstancesServesClientsAtOnce) {
    KO_PIPE server = ko_createNamedPipe("many");
    ASSERT_NE(server, KO_INVALID_PIPE);
    KO_PIPE none = KO_INVALID_PIPE;
    ko_setLastError(0, 0);
    EXPECT_EQ(ko_acceptNamedPipeClient(KO_INVALID_PIPE, &none), 0);
    EXPECT_EQ(ko_getLastErrorMajor(), 113u);
    // Filled by the acceptor thread without a lock; the main thread touches it only after join().
    std::vector<KO_PIPE> accepted;
    std::thread acceptor([&] {
        for (int i = 0; i < 3; ++i) {
            KO_PIPE client = KO_INVALID_PIPE;
            ASSERT_EQ(ko_acceptNamedPipeClient(server, &client), 1);
            // The listening handle stays free for more clients, unlike with
            // ko_connectToNamedPipe(), after which the client is read through the server's own
            // handle.
            EXPECT_NE(client, server);
            EXPECT_TRUE(isCloseOnExec(client));
            accepted.push_back(client);
        }
    });
    std::vector<KO_PIPE> writers;
    for (int i = 0; i < 3; ++i) {
        // Each open returns before the next starts, so the clients are accepted in this order and
        // writers[i] belongs to accepted[i].
        writers.push_back(ko_openNamedPipe("many"));
        ASSERT_NE(writers.back(), KO_INVALID_PIPE) << i;
    }
    acceptor.join();
    ASSERT_EQ(accepted.size(), 3u);
    // All three are connected at the same time; the last writes first.
    for (int i = 2; i >= 0; --i) {
        ASSERT_TRUE(writeText(writers[i], "from " + std::to_string(i)));
        ko_closeNamedPipe(writers[i]);
        EXPECT_EQ(readToEnd(accepted[i]), "from " + std::to_string(i));
        ko_closeNamedPipe(accepted[i]);
    }
    // -1 stands for a call that has not returned, so 0 at the end means it came back with a
    // failure.
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        KO_PIPE client = KO_INVALID_PIPE;
        result = ko_acceptNamedPipeClient(server, &client);
    });
    // Gives the thread time to reach the blocking call; nothing signals that it has arrived there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ko_closeNamedPipe(server);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
}

TEST_F(CommonPipes, secondWriterWaitsUntilTheFirstIsDisconnected) {
    KO_PIPE server = ko_createNamedPipe("single");
    ASSERT_NE(server, KO_INVALID_PIPE);
    KO_PIPE first = ko_openNamedPipe("single");
    ASSERT_NE(first, KO_INVALID_PIPE);
    KO_PIPE handle = server;
    ASSERT_EQ(ko_connectToNamedPipe(&handle), 1);

    std::atomic<bool> opened{false};
    KO_PIPE second = KO_INVALID_PIPE;
    // second is written by this thread and read by the test only after join(); opened is atomic
    // because it is read while the thread runs.
    std::thread waiter([&] {
        second = ko_openNamedPipe("single");
        opened = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(opened.load());  // the one instance is taken

    ASSERT_TRUE(writeText(first, "one"));
    ko_closeNamedPipe(first);
    EXPECT_EQ(readToEnd(server), "one");
    // Releases the instance. The waiting open has a time limit of its own, so a release that came
    // too late would leave second invalid.
    ASSERT_EQ(ko_disconnectFromNamedPipe(server), 1);
    waiter.join();
    ASSERT_NE(second, KO_INVALID_PIPE);
    ASSERT_TRUE(writeText(second, "two"));
    ko_closeNamedPipe(second);
    ASSERT_EQ(ko_connectToNamedPipe(&handle), 1);
    EXPECT_EQ(readToEnd(server), "two");
    ko_closeNamedPipe(server);
}

TEST_F(CommonPipes, secondWriterGivesUpWith114WhileTheFirstStaysConnected) {
    KO_PIPE server = ko_createNamedPipe("busy");
    ASSERT_NE(server, KO_INVALID_PIPE);
    KO_PIPE first = ko_openNamedPipe("busy");
    ASSERT_NE(first, KO_INVALID_PIPE);
    KO_PIPE handle = server;
    ASSERT_EQ(ko_connectToNamedPipe(&handle), 1);
    ko_setLastError(0, 0);
    EXPECT_EQ(ko_openNamedPipe("busy"), KO_INVALID_PIPE);
    EXPECT_EQ(ko_getLastErrorMajor(), 114u);
    // The name exists and has a server, so the minor code is ETIMEDOUT and not the ENOENT of a
    // missing name.
    EXPECT_EQ(ko_getLastErrorMinor(), static_cast<uint32_t>(ETIMEDOUT));
    // The first client is unaffected, and the gave-up writer left nothing
    // queued for the server to trip over.
    ASSERT_TRUE(writeText(first, "first"));
    ko_closeNamedPipe(first);
    EXPECT_EQ(readToEnd(server), "first");
    ASSERT_EQ(ko_disconnectFromNamedPipe(server), 1);
    // A third client connects next, and the server must receive its text and not a leftover
    // connection of the writer that gave up.
    KO_PIPE third = ko_openNamedPipe("busy");
    ASSERT_NE(third, KO_INVALID_PIPE);
    ASSERT_TRUE(writeText(third, "third"));
    ko_closeNamedPipe(third);
    ASSERT_EQ(ko_connectToNamedPipe(&handle), 1);
    EXPECT_EQ(readToEnd(server), "third");
    ko_closeNamedPipe(server);
}

// Both ends read and write at once from two threads each, more than the
// socket buffers hold, so a handle that could not serve both at once would
// deadlock.
TEST_F(CommonPipes, twoThreadsReadAndWriteOneHandleConcurrently) {
    KO_PIPE server = ko_createNamedPipe("duplex");
    ASSERT_NE(server, KO_INVALID_PIPE);
    KO_PIPE client = ko_openNamedPipe("duplex");
    ASSERT_NE(client, KO_INVALID_PIPE);
    KO_PIPE handle = server;
    ASSERT_EQ(ko_connectToNamedPipe(&handle), 1);

    const size_t total = 2 * 1024 * 1024;
    // The seed shifts the byte by one: position 10 gives 311 & 0xFF = 55 with seed 1 and 56 with
    // seed 2. A reader that got the data of the other direction would therefore fail on the first
    // byte.
    auto pattern = [](size_t i, uint8_t seed) { return static_cast<uint8_t>((i * 31 + seed) & 0xFF); };
    auto writer = [&](KO_PIPE h, uint8_t seed) {
        std::vector<uint8_t> data(total);
        for (size_t i = 0; i < total; ++i) data[i] = pattern(i, seed);
        size_t offset = 0;
        while (offset < total) {
            uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(65536, total - offset));
            uint32_t put = 0;
            ASSERT_EQ(ko_writeToNamedPipe(h, data.data() + offset, 0, chunk, &put),
                      static_cast<int32_t>(chunk));
            offset += put;
        }
    };
    auto reader = [&](KO_PIPE h, uint8_t seed, bool *ok) {
        // 50000 is not a divisor of the 65536-byte chunks, so reads and writes end at different
        // places; received carries the position in the pattern across calls.
        std::vector<uint8_t> buffer(50000);
        size_t received = 0;
        *ok = true;
        while (received < total) {
            uint32_t got = 0;
            int32_t n = ko_readFromNamedPipe(h, buffer.data(), 0,
                                             static_cast<uint32_t>(buffer.size()), &got);
            // An early end or an error leaves received below total, which the check after the loop
            // turns into a failure.
            if (n <= 0) break;
            for (uint32_t i = 0; i < got; ++i)
                if (buffer[i] != pattern(received + i, seed)) *ok = false;
            received += got;
        }
        if (received != total) *ok = false;
    };
    bool clientGotAll = false;
    bool serverGotAll = false;
    // Seed 1 runs from client to server and seed 2 back, so each handle has one thread reading and
    // one writing.
    std::thread t1(writer, client, 1);
    std::thread t2(reader, client, 2, &clientGotAll);
    std::thread t3(writer, server, 2);
    std::thread t4(reader, server, 1, &serverGotAll);
    t1.join();
    t2.join();
    t3.join();
    t4.join();
    EXPECT_TRUE(clientGotAll);
    EXPECT_TRUE(serverGotAll);
    ko_closeNamedPipe(client);
    ko_closeNamedPipe(server);
}

TEST_F(CommonPipes, readOffsetsAndAServerWithoutClient) {
    KO_PIPE server = ko_createNamedPipe("offsets");
    ASSERT_NE(server, KO_INVALID_PIPE);
    char buffer[16];
    uint32_t got = 99;
    // The third argument is where to start in the buffer and the fourth its full size, so at most
    // size - offset bytes are read: 16 - 16 = 0 here.
    EXPECT_EQ(ko_readFromNamedPipe(server, buffer, 16, 16, &got), 0);  // 0 bytes requested
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ko_readFromNamedPipe(server, buffer, 17, 16, &got), -1);  // would wrap around
    EXPECT_EQ(ko_readFromNamedPipe(server, buffer, 0, 16, &got), -1);   // nobody connected
    EXPECT_EQ(ko_disconnectFromNamedPipe(server), 1);  // nothing to drop is a success

    KO_PIPE client = ko_openNamedPipe("offsets");
    ASSERT_NE(client, KO_INVALID_PIPE);
    ASSERT_TRUE(writeText(client, "0123456789"));
    KO_PIPE handle = server;
    ASSERT_EQ(ko_connectToNamedPipe(&handle), 1);
    // Of the ten bytes sent, 8 - 4 = 4 arrive, at indexes 4 to 7; the dots show that the bytes
    // before the offset stay untouched.
    std::memset(buffer, '.', sizeof(buffer));
    EXPECT_EQ(ko_readFromNamedPipe(server, buffer, 4, 8, &got), 4);  // at most size - offset
    EXPECT_EQ(std::string(buffer, 8), "....0123");
    ko_closeNamedPipe(client);
    ko_closeNamedPipe(server);
}

TEST_F(CommonPipes, connectFailsOnInvalidHandlesWith113) {
    // The 5 is there to show that the minor code is reset to 0 and not left over.
    ko_setLastError(0, 5);
    EXPECT_EQ(ko_connectToNamedPipe(nullptr), 0);
    EXPECT_EQ(ko_getLastErrorMajor(), 113u);
    EXPECT_EQ(ko_getLastErrorMinor(), 0u);
    KO_PIPE invalid = KO_INVALID_PIPE;
    EXPECT_EQ(ko_connectToNamedPipe(&invalid), 0);
    EXPECT_EQ(ko_getLastErrorMajor(), 113u);
}

TEST_F(CommonPipes, closingTheServerWakesAThreadWaitingForAClient) {
    KO_PIPE server = ko_createNamedPipe("stopping");
    ASSERT_NE(server, KO_INVALID_PIPE);
    std::atomic<int> result{-1};
    std::thread waiting([&] {
        KO_PIPE handle = server;
        result = ko_connectToNamedPipe(&handle);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Closing is the only thing that can end the wait here, since no client ever opens the name.
    ko_closeNamedPipe(server);
    waiting.join();
    EXPECT_EQ(result.load(), 0);
}

TEST_F(CommonPipes, writerSurvivesAReaderThatHasGone) {
    KO_PIPE server = ko_createNamedPipe("gone");
    ASSERT_NE(server, KO_INVALID_PIPE);
    KO_PIPE client = ko_openNamedPipe("gone");
    ASSERT_NE(client, KO_INVALID_PIPE);
    KO_PIPE handle = server;
    ASSERT_EQ(ko_connectToNamedPipe(&handle), 1);
    ASSERT_EQ(ko_disconnectFromNamedPipe(server), 1);
    // SIGPIPE, whose default action ends the process, would take the whole test program down, so
    // the failure must arrive as a return value.
    std::vector<char> data(256 * 1024, 'x');
    uint32_t put = 0;
    // No SIGPIPE: the write just fails.
    EXPECT_EQ(ko_writeToNamedPipe(client, data.data(), 0, data.size(), &put), -1);
    ko_closeNamedPipe(client);
    ko_closeNamedPipe(server);
}

TEST(CommonAnonymousPipes, carryBytesAndAreCloseOnExec) {
    KO_PIPE readEnd = -1;
    KO_PIPE writeEnd = -1;
    ASSERT_EQ(ko_createPipe(&readEnd, &writeEnd), 1);
    EXPECT_TRUE(isCloseOnExec(readEnd));
    EXPECT_TRUE(isCloseOnExec(writeEnd));
    uint32_t n = 0;
    ASSERT_EQ(ko_writeToNamedPipe(writeEnd, "console", 0, 7, &n), 7);
    char buffer[16];
    ASSERT_EQ(ko_readFromNamedPipe(readEnd, buffer, 0, sizeof(buffer), &n), 7);
    EXPECT_EQ(std::string(buffer, 7), "console");
    ASSERT_EQ(ko_closeNamedPipe(readEnd), 1);
    // The reader has gone: the write fails instead of raising SIGPIPE.
    EXPECT_EQ(ko_writeToNamedPipe(writeEnd, "x", 0, 1, &n), -1);
    ko_closeNamedPipe(writeEnd);

    // Starts as 5 so that the 0 seen afterwards comes from the failing call, which resets the one
    // handle it was given.
    KO_PIPE r = 5;
    EXPECT_EQ(ko_createPipe(&r, nullptr), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(ko_getLastErrorMajor(), 112u);
}

}  // namespace

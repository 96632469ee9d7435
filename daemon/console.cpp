// Console relay of a launched process: its standard output and error go to
// the client's console socket, what the client types goes to its standard
// input. Three threads per console; none of them takes the registry lock.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "daemon.h"
#include "launcher.h"

#define KO_MODULE "launcher"

namespace {

// Bytes moved per read. Larger than a pipe's atomic write so a chatty child
// costs few system calls; the relay forwards whatever a read returns.
constexpr std::size_t kOutputChunk = 64 * 1024;
constexpr std::size_t kInputChunk = 1024;

void closeDescriptor(int *fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

// The console record shared by the three relays. The relays coordinate
// through two counters: the last output relay to end shuts the socket down
// (the client sees the console close after all output, and the input relay
// wakes up), and the last relay of the three closes it.
struct Console {
    int socket = -1;
    int stdinWrite = -1;
    int stdoutRead = -1;
    int stderrRead = -1;
    std::atomic<int> outputsOpen{2};
    std::atomic<int> relaysRunning{3};

    // The relays wait here until all three exist; when one cannot be
    // started they leave without touching anything.
    std::mutex mutex;
    std::condition_variable changed;
    enum class Start { waiting, go, abandon } start = Start::waiting;

    bool waitForStart() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return start != Start::waiting; });
        return start == Start::go;
    }
    void release(Start decision) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            start = decision;
        }
        changed.notify_all();
    }
};

void relayEnded(Console &console) {
    if (console.relaysRunning.fetch_sub(1) != 1) return;
    // Input the client sent after the end is dropped here, so that closing
    // does not reset a connection whose output the client is still reading.
    char discard[kInputChunk];
    while (::recv(console.socket, discard, sizeof discard, MSG_DONTWAIT) > 0) {
    }
    ::close(console.socket);
    console.socket = -1;
}

void outputRelay(std::shared_ptr<Console> console, int Console::*pipe) {
    if (!console->waitForStart()) return;
    int fd = (*console).*pipe;
    std::unique_ptr<char[]> buffer(new char[kOutputChunk]);
    bool socketUsable = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer.get(), kOutputChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            KO_LOG(KO_LOG_WARNING, "Application exited, Closing console");
            break;
        }
        if (n < 0) {
            KO_LOG(KO_LOG_SEVERE, "Console error.  Platform specific error %d", errno);
            break;
        }
        // A client that went away must not block the child: keep draining
        // the pipe and drop what cannot be delivered.
        if (socketUsable && ko_writeToSocket(console->socket, buffer.get(), static_cast<uint32_t>(n)) < 0) {
            KO_LOG(KO_LOG_WARNING, "Console connection lost, platform specific error %d; output is dropped", errno);
            socketUsable = false;
        }
    }
    ::close(fd);
    (*console).*pipe = -1;
    if (console->outputsOpen.fetch_sub(1) == 1) {
        ::shutdown(console->socket, SHUT_WR);
        ::shutdown(console->socket, SHUT_RD);
    }
    relayEnded(*console);
}

void inputRelay(std::shared_ptr<Console> console) {
    if (!console->waitForStart()) return;
    char buffer[kInputChunk];
    for (;;) {
        ssize_t n = ::recv(console->socket, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (console->stdinWrite < 0) continue;  // the child stopped reading: drop
        if (ko_writeToNamedPipe(console->stdinWrite, buffer, 0, static_cast<uint32_t>(n), nullptr) < 0)
            closeDescriptor(&console->stdinWrite);
    }
    closeDescriptor(&console->stdinWrite);
    relayEnded(*console);
}

void openPipe(int *readEnd, int *writeEnd, const char *failure) {
    KO_PIPE r = KO_INVALID_PIPE;
    KO_PIPE w = KO_INVALID_PIPE;
    if (ko_createPipe(&r, &w) == 0) {
        KO_LOG(KO_LOG_SEVERE, failure, static_cast<int>(ko_getLastErrorMajor()),
               static_cast<int>(ko_getLastErrorMinor()));
        return;
    }
    *readEnd = r;
    *writeEnd = w;
}

}  // namespace

void openConsolePipes(ConsolePipes *pipes) {
    openPipe(&pipes->childStdin, &pipes->stdinWrite,
             "Couldn't open console in pipe. Major error=%d. Platform specific error= %d");
    openPipe(&pipes->stdoutRead, &pipes->childStdout,
             "Couldn't open console out pipe. Major error=%d. Platform specific error= %d");
    openPipe(&pipes->stderrRead, &pipes->childStderr,
             "Couldn't open console err pipe. Major error=%d. Platform specific error= %d");
}

void closeChildEnds(ConsolePipes *pipes) {
    closeDescriptor(&pipes->childStdin);
    closeDescriptor(&pipes->childStdout);
    closeDescriptor(&pipes->childStderr);
}

void closeConsolePipes(ConsolePipes *pipes) {
    closeChildEnds(pipes);
    closeDescriptor(&pipes->stdinWrite);
    closeDescriptor(&pipes->stdoutRead);
    closeDescriptor(&pipes->stderrRead);
}

int startConsoleRelays(int socket, ConsolePipes *pipes) {
    auto console = std::make_shared<Console>();
    console->socket = socket;
    console->stdinWrite = pipes->stdinWrite;
    console->stdoutRead = pipes->stdoutRead;
    console->stderrRead = pipes->stderrRead;
    std::thread threads[3];
    try {
        threads[0] = std::thread(outputRelay, console, &Console::stdoutRead);
        threads[1] = std::thread(outputRelay, console, &Console::stderrRead);
        threads[2] = std::thread(inputRelay, console);
    } catch (const std::system_error &e) {
        console->release(Console::Start::abandon);
        for (std::thread &thread : threads)
            if (thread.joinable()) thread.join();
        ko_setLastError(KO_ERR_THREAD, static_cast<uint32_t>(e.code().value()));
        return -1;
    }
    for (std::thread &thread : threads) thread.detach();
    // The relays own the daemon's ends from here on.
    pipes->stdinWrite = pipes->stdoutRead = pipes->stderrRead = -1;
    console->release(Console::Start::go);
    return 0;
}

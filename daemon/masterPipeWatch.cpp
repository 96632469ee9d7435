// The bounds of a master-pipe connection: the pipe serves one connection at
// a time, so a local process that connects and then sends nothing, or keeps
// sending, would keep every agent from registering. A watcher thread drops
// the connection once it has delivered no complete message for
// kMasterPipeIdleLimitMs, or has been read from for kMasterPipeConnectionLifeMs
// (the time its messages spend being handled counts toward neither); the
// connection's kMasterPipeMessagesPerConnection-th message ends it too.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon.h"

#define KO_MODULE "masterPipe"

namespace {

using Clock = std::chrono::steady_clock;

struct WatchState {
    std::mutex mutex;
    std::condition_variable changed;
    KO_PIPE pipe = KO_INVALID_PIPE;
    bool connected = false;  // the master-pipe thread is reading a connection
    bool busy = false;       // a complete message is being handled
    bool stopping = false;
    Clock::time_point lastProgress;
    Clock::time_point connectedAt;  // moved on by the time spent handling messages
    Clock::time_point busySince;
    int messages = 0;  // complete messages of the current connection
};

// One master pipe per process; the state outlives the threads using it.
WatchState &state() {
    static auto *watch = new WatchState();
    return *watch;
}

// Drops the current connection. Watch lock held: the master-pipe thread
// cannot have moved on to the next connection, so this drops the one meant.
// Its blocked read then sees the end of the connection.
void dropConnection(WatchState &watch) {
    ko_disconnectFromNamedPipe(watch.pipe);
    watch.connected = false;
}

void watchLoop() {
    WatchState &watch = state();
    std::unique_lock<std::mutex> lock(watch.mutex);
    // Woken only when a connection starts (or the watch stops): messages
    // move the deadlines on, which the watch reads when its timer fires.
    while (!watch.stopping) {
        if (!watch.connected) {
            watch.changed.wait(lock);
            continue;
        }
        if (watch.busy) {
            watch.changed.wait_until(lock, Clock::now() + std::chrono::milliseconds(kMasterPipeIdleLimitMs));
            continue;
        }
        Clock::time_point idleEnd = watch.lastProgress + std::chrono::milliseconds(kMasterPipeIdleLimitMs);
        Clock::time_point lifeEnd = watch.connectedAt + std::chrono::milliseconds(kMasterPipeConnectionLifeMs);
        Clock::time_point now = Clock::now();
        if (now >= idleEnd) {
            KO_LOG(KO_LOG_WARNING,
                   "Dropping a connection of the agent pipe that sent no complete message within %d ms",
                   kMasterPipeIdleLimitMs);
            dropConnection(watch);
        } else if (now >= lifeEnd) {
            KO_LOG(KO_LOG_WARNING,
                   "Dropping a connection of the agent pipe that has been served for %d ms; other agents come first",
                   kMasterPipeConnectionLifeMs);
            dropConnection(watch);
        } else {
            watch.changed.wait_until(lock, std::min(idleEnd, lifeEnd));
        }
    }
}

}  // namespace

MasterPipeWatch::MasterPipeWatch(KO_PIPE pipe) {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().pipe = pipe;
        state().stopping = false;
    }
    try {
        thread_ = std::thread(watchLoop);
    } catch (const std::system_error &e) {
        KO_LOG(KO_LOG_SEVERE, "Cannot watch the agent pipe for idle connections: %s", e.what());
    }
}

MasterPipeWatch::~MasterPipeWatch() {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().stopping = true;
        state().connected = false;
    }
    state().changed.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MasterPipeWatch::connectionStarted() {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().connected = true;
        state().busy = false;
        state().lastProgress = Clock::now();
        state().connectedAt = state().lastProgress;
        state().messages = 0;
    }
    state().changed.notify_all();
}

void MasterPipeWatch::connectionEnded() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().connected = false;
    state().busy = false;
}

namespace {

void markBusy(bool busy) {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        WatchState &watch = state();
        Clock::time_point now = Clock::now();
        // Handling time counts toward neither idleness nor the connection's
        // time: only reading from the connection does.
        if (busy)
            watch.busySince = now;
        else if (watch.busy)
            watch.connectedAt += now - watch.busySince;
        watch.busy = busy;
        watch.lastProgress = now;
        if (!busy && watch.connected && ++watch.messages >= kMasterPipeMessagesPerConnection) {
            KO_LOG(KO_LOG_WARNING,
                   "Dropping a connection of the agent pipe after %d messages; other agents come first",
                   kMasterPipeMessagesPerConnection);
            dropConnection(watch);
        }
    }
}

}  // namespace

MasterPipeBusy::MasterPipeBusy(const Connection *connection)
    : master_(connection != nullptr && connection->medium == KO_MEDIUM_MASTER_PIPE) {
    if (master_) markBusy(true);
}

MasterPipeBusy::~MasterPipeBusy() {
    if (master_) markBusy(false);
}

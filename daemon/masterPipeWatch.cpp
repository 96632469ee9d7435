// The bounds of master-pipe connections. The pipe serves a fixed number of
// connections at once, so local processes that connect and then send
// nothing, or keep sending, could still take every place from the agents.
// A watcher thread drops a connection once it has delivered no complete
// message for kMasterPipeIdleLimitMs, or has been read from for
// kMasterPipeConnectionLifeMs (the time its messages spend being handled
// counts toward neither); a connection's kMasterPipeMessagesPerConnection-th
// message ends it too. The watcher sleeps until the earliest deadline and is
// woken only when a new deadline comes before the one it waits for.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <map>
#include <unordered_map>

#include "daemon.h"

#define KO_MODULE "masterPipe"

namespace {

using Clock = std::chrono::steady_clock;

struct Watched {
    int fd = -1;
    bool busy = false;     // a complete message is being handled
    bool dropped = false;  // shut down by the watcher; its intake loop is ending
    Clock::time_point lastProgress;
    Clock::time_point connectedAt;  // moved on by the time spent handling messages
    Clock::time_point busySince;
    int messages = 0;  // complete messages of the connection
    uint64_t ticket = 0;  // the order in which it was accepted
    bool started = false;  // bytes have arrived on it
    pid_t sender = -1;     // the connecting process, -1 when unknown
};

struct WatchState {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    Clock::time_point wakeAt = Clock::time_point::max();  // what the watcher waits for
    std::unordered_map<const Connection *, Watched> connections;
    // Agents that send one message per connection rely on their messages
    // being handled in the order sent: a connection's first message waits
    // for the connections of the same process accepted before it that have
    // something to say (bytes read or waiting) until their first message has
    // been handled or they have ended. A sender's earlier connection always
    // has: it wrote its message before it opened the next. One that has sent
    // nothing is passed by, and so are other processes' connections: what
    // independent processes send has no order to keep, and their messages
    // are handled side by side. Later messages of a connection wait for
    // nothing but their own connection's earlier ones.
    // Ticket -> the connection and the condition its waiting first message
    // sleeps on (null while none waits).
    struct Pending {
        const Connection *connection;
        std::condition_variable *waiter;
    };
    uint64_t nextTicket = 0;
    std::map<uint64_t, Pending> firstPending;
};

// One master pipe per process; the state outlives the threads using it.
WatchState &state() {
    static auto *watch = new WatchState();
    return *watch;
}

// Drops a connection. Watch lock held: its intake loop removes it under the
// lock before closing the descriptor, so the descriptor is still the
// connection's. Its blocked read then sees the end of the connection.
void dropConnection(Watched &watched) {
    ::shutdown(watched.fd, SHUT_RDWR);
    watched.dropped = true;
}

Clock::time_point deadlineOf(const Watched &watched) {
    return std::min(watched.lastProgress + std::chrono::milliseconds(kMasterPipeIdleLimitMs),
                    watched.connectedAt + std::chrono::milliseconds(kMasterPipeConnectionLifeMs));
}

// Wakes the watcher when a deadline comes before the one it waits for.
// Watch lock held.
void deadlineSet(WatchState &watch, Clock::time_point deadline) {
    if (deadline < watch.wakeAt) {
        watch.wakeAt = deadline;
        watch.changed.notify_all();
    }
}

void watchLoop() {
    WatchState &watch = state();
    std::unique_lock<std::mutex> lock(watch.mutex);
    while (!watch.stopping) {
        Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (auto &[connection, watched] : watch.connections) {
            if (watched.busy || watched.dropped) continue;
            Clock::time_point idleEnd = watched.lastProgress + std::chrono::milliseconds(kMasterPipeIdleLimitMs);
            Clock::time_point lifeEnd = watched.connectedAt + std::chrono::milliseconds(kMasterPipeConnectionLifeMs);
            if (now >= idleEnd) {
                KO_LOG(KO_LOG_WARNING,
                       "Dropping a connection of the agent pipe that sent no complete message within %d ms",
                       kMasterPipeIdleLimitMs);
                dropConnection(watched);
            } else if (now >= lifeEnd) {
                KO_LOG(KO_LOG_WARNING,
                       "Dropping a connection of the agent pipe that has been served for %d ms; other agents come first",
                       kMasterPipeConnectionLifeMs);
                dropConnection(watched);
            } else {
                next = std::min(next, std::min(idleEnd, lifeEnd));
            }
        }
        watch.wakeAt = next;
        if (next == Clock::time_point::max())
            watch.changed.wait(lock);
        else
            watch.changed.wait_until(lock, next);
    }
}

// The first message of a connection has been handled, or the connection
// ended. Watch lock held.
void firstDone(WatchState &watch, uint64_t ticket) {
    if (watch.firstPending.erase(ticket) == 0) return;
    for (auto &[later, pending] : watch.firstPending)
        if (later > ticket && pending.waiter != nullptr) pending.waiter->notify_one();
}

// True when no connection of sender accepted before ticket that has
// something to say still waits for its first message to be handled. An
// unknown sender is taken to be every process. Watch lock held.
bool isTurnOf(WatchState &watch, uint64_t ticket, pid_t sender) {
    for (auto &[earlier, pending] : watch.firstPending) {
        if (earlier >= ticket) break;
        auto it = watch.connections.find(pending.connection);
        if (it == watch.connections.end() || it->second.dropped) continue;
        if (sender >= 0 && it->second.sender >= 0 && it->second.sender != sender) continue;
        if (it->second.started) return false;
        int queued = 0;
        if (::ioctl(it->second.fd, FIONREAD, &queued) == 0 && queued > 0) return false;
    }
    return true;
}

void markBusy(const Connection *connection, bool busy) {
    WatchState &watch = state();
    std::unique_lock<std::mutex> lock(watch.mutex);
    auto it = watch.connections.find(connection);
    if (it == watch.connections.end()) return;
    if (busy && it->second.messages == 0) {
        // Busy while it waits: the wait is not the connection's idleness.
        it->second.busy = true;
        it->second.busySince = Clock::now();
        const uint64_t ticket = it->second.ticket;
        const pid_t sender = it->second.sender;
        if (!isTurnOf(watch, ticket, sender)) {
            std::condition_variable myTurn;
            auto mine = watch.firstPending.find(ticket);
            if (mine != watch.firstPending.end()) mine->second.waiter = &myTurn;
            // Woken when an earlier one is done; a dropped one is passed
            // by, so the wait also looks again now and then.
            while (!isTurnOf(watch, ticket, sender))
                myTurn.wait_for(lock, std::chrono::milliseconds(kMasterPipeIdleLimitMs / 10));
            mine = watch.firstPending.find(ticket);
            if (mine != watch.firstPending.end()) mine->second.waiter = nullptr;
        }
        it = watch.connections.find(connection);
        if (it == watch.connections.end()) return;
    }
    Watched &watched = it->second;
    Clock::time_point now = Clock::now();
    // Handling time counts toward neither idleness nor the connection's
    // time: only reading from the connection does.
    if (busy) {
        if (!watched.busy) watched.busySince = now;  // (a first message's wait counts as handling)
    } else if (watched.busy)
        watched.connectedAt += now - watched.busySince;
    watched.busy = busy;
    watched.lastProgress = now;
    if (busy) return;
    firstDone(watch, watched.ticket);
    if (watched.dropped) return;
    if (++watched.messages >= kMasterPipeMessagesPerConnection) {
        KO_LOG(KO_LOG_WARNING, "Dropping a connection of the agent pipe after %d messages; other agents come first",
               kMasterPipeMessagesPerConnection);
        dropConnection(watched);
        return;
    }
    // Deadlines only move later here, except for a watcher that had none.
    deadlineSet(watch, deadlineOf(watched));
}

}  // namespace

MasterPipeWatch::MasterPipeWatch() {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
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
    }
    state().changed.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MasterPipeWatch::connectionStarted(const Connection *connection, int fd) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0;
    const pid_t sender = known ? peer.pid : -1;
    WatchState &watch = state();
    std::lock_guard<std::mutex> lock(watch.mutex);
    Watched &watched = watch.connections[connection];
    watched = Watched{};
    watched.fd = fd;
    watched.sender = sender;
    watched.ticket = watch.nextTicket++;
    watch.firstPending.emplace(watched.ticket, WatchState::Pending{connection, nullptr});
    watched.lastProgress = Clock::now();
    watched.connectedAt = watched.lastProgress;
    deadlineSet(watch, deadlineOf(watched));
}

void MasterPipeWatch::connectionEnded(const Connection *connection) {
    WatchState &watch = state();
    std::lock_guard<std::mutex> lock(watch.mutex);
    auto it = watch.connections.find(connection);
    if (it == watch.connections.end()) return;
    firstDone(watch, it->second.ticket);
    watch.connections.erase(it);
}

void masterPipeBytesRead(const Connection *connection) {
    WatchState &watch = state();
    std::lock_guard<std::mutex> lock(watch.mutex);
    auto it = watch.connections.find(connection);
    if (it != watch.connections.end()) it->second.started = true;
}

MasterPipeBusy::MasterPipeBusy(const Connection *connection)
    : connection_(connection != nullptr && connection->medium == KO_MEDIUM_MASTER_PIPE ? connection : nullptr) {
    if (connection_ != nullptr) markBusy(connection_, true);
}

MasterPipeBusy::~MasterPipeBusy() {
    if (connection_ != nullptr) markBusy(connection_, false);
}

// The controller's commands on the scripted VM, the agent started under a
// controller (no daemon needed: the commands are handed to the agent's
// handler as the binding library would) with its data channel a real
// loopback socket read by the test.
#include <fstream>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent.h"
#include "commands.h"
#include "events.h"
#include "filters.h"
#include "koshm.h"
#include "output.h"
#include "kotransport.h"
#include "scripted_run.h"
#include "tables.h"

using namespace jtracertest;

namespace {

// A loopback listener the agent connects its channel to; reads units.
class ChannelPeer {
public:
    ChannelPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(listener_, 4);
        socklen_t n = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~ChannelPeer() {
        for (int fd : connections_) ::close(fd);
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    // Connections accepted so far (waits a little for a pending one).
    int connections() {
        pollfd p{listener_, POLLIN, 0};
        while (::poll(&p, 1, 100) > 0) connections_.push_back(::accept(listener_, nullptr, nullptr));
        return static_cast<int>(connections_.size());
    }
    // Every record that arrived on connection i (until it has been quiet).
    std::vector<std::string> records(size_t i) {
        connections();
        if (i >= connections_.size()) return {};
        char buffer[65536];
        pollfd p{connections_[i], POLLIN, 0};
        while (::poll(&p, 1, 100) > 0) {
            ssize_t got = ::recv(connections_[i], buffer, sizeof buffer, 0);
            if (got <= 0) break;
            pending_[i].append(buffer, static_cast<size_t>(got));
        }
        std::vector<std::string> out;
        std::string &s = pending_[i];
        size_t at = 0;
        uint32_t kind = 0, length = 0;
        while (kotransport_decodeUnitHeader(s.data() + at, static_cast<uint32_t>(s.size() - at), &kind, &length) == 1 &&
               s.size() - at >= KOTRANSPORT_UNIT_HEADER_SIZE + length) {
            out.emplace_back(s, at + KOTRANSPORT_UNIT_HEADER_SIZE, length);
            at += KOTRANSPORT_UNIT_HEADER_SIZE + length;
        }
        return out;
    }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::vector<int> connections_;
    std::string pending_[8];
};

int count(const std::vector<std::string> &records, const std::string &prefix) {
    int n = 0;
    for (const std::string &r : records) n += r.rfind(prefix, 0) == 0;
    return n;
}

void send(Command &c) {
    jtracer::handleCommand(&c);
    // ko_destroyCommand releases what the command holds and the record
    // itself (malloc'd, as the message layer makes them).
    auto *copy = static_cast<Command *>(std::malloc(sizeof(Command)));
    *copy = c;
    ko_destroyCommand(copy);
}

void startRemote(uint16_t port) {
    Command c{};
    c.tag = CMD_START_MONITOR_REMOTE;
    c.info.start_monitor_remote.ipAddress = htonl(INADDR_LOOPBACK); // as in_addr.s_addr
    c.info.start_monitor_remote.port = port;
    send(c);
}

void simple(uint32_t tag) {
    Command c{};
    c.tag = tag;
    send(c);
}

void custom(const char *text) {
    Command c{};
    c.tag = CMD_CUSTOM;
    ko_createKOSTRING(&c.info.custom.data, text);
    send(c);
}

class Controlled : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KO_PIPE_DIR", dir.path().c_str(), 1); // no daemon there
        jtracer::outputCloseFile(); // a file left open by a standalone test would take the records
    }
    ScratchDir dir;
    World w;
    ChannelPeer peer;
    // One round of the program on main: down entered and left.
    void round() {
        w.vm.setCallTrace(w.main, {{10, KO_JVMPI_MID(w.down)}});
        w.vm.methodEntry(w.main, w.down);
        w.vm.methodExit(w.main, w.down);
    }
};

TEST_F(Controlled, StopThenStartContinuesTheTraceOnTheSameChannel) {
    ASSERT_EQ(w.load("server=enabled,mode=noObjectCorrelation"), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    startRemote(peer.port());
    round();
    simple(CMD_STOP_MONITOR);
    EXPECT_TRUE(jtracer::agentState().suspended.load());
    round(); // not collected
    startRemote(peer.port());
    round();
    EXPECT_EQ(peer.connections(), 1) << "the channel is reused";
    auto rs = peer.records(0);
    std::string all;
    for (auto &r : rs) all += r + "\n";
    EXPECT_EQ(count(rs, "<traceStart"), 1) << "no second head" << all;
    EXPECT_EQ(count(rs, "<node"), 1);
    EXPECT_EQ(count(rs, "<methodEntry"), 2);
    EXPECT_EQ(count(rs, "<methodDef"), 1) << "defined once within the trace";
    simple(CMD_DETACH_FROM_AGENT);
}

TEST_F(Controlled, DetachEndsTheTraceAndTheNextStartDefinesEverythingAgain) {
    ASSERT_EQ(w.load("server=enabled,mode=noObjectCorrelation"), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    startRemote(peer.port());
    round();
    // The daemon stops monitoring before it detaches: the trace still ends.
    simple(CMD_STOP_MONITOR);
    simple(CMD_DETACH_FROM_AGENT);
    EXPECT_FALSE(jtracer::agentState().channelOpen.load());
    auto first = peer.records(0);
    EXPECT_EQ(count(first, "<traceEnd"), 1);
    EXPECT_EQ(jtracer::tableElementCount(jtracer::kMethodTable), 0) << "the tables are emptied";
    round(); // no channel, nothing collected
    startRemote(peer.port());
    round();
    ASSERT_EQ(peer.connections(), 2);
    auto second = peer.records(1);
    EXPECT_EQ(count(second, "<traceStart"), 1);
    EXPECT_EQ(count(second, "<classDef"), count(first, "<classDef")) << "the classes defined again";
    EXPECT_EQ(count(second, "<methodDef"), 1);
    EXPECT_EQ(count(second, "<methodEntry"), 1);
    EXPECT_GE(count(second, "<threadStart"), 1) << "the thread defined again";
    std::vector<Record> recs;
    for (const std::string &line : second) {
        Record r;
        if (parseRecord(line, r)) recs.push_back(r);
    }
    EXPECT_TRUE(undefinedReferences(recs).empty());
    simple(CMD_DETACH_FROM_AGENT);
}

TEST_F(Controlled, StartBeforeInitialisationDoneOnlyClearsSuspended) {
    // The start-up waits for RESUME, which the controller sends (here: a
    // thread standing in for it, until the load has returned).
    std::atomic<bool> loaded{false};
    std::thread controller([&] {
        while (!loaded) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            custom("RESUME");
        }
    });
    const int rc = w.load("server=controlled,mode=noObjectCorrelation");
    loaded = true;
    controller.join();
    ASSERT_EQ(rc, 0);
    startRemote(peer.port());
    EXPECT_FALSE(jtracer::agentState().suspended.load());
    EXPECT_TRUE(peer.records(0).empty()) << "nothing before the VM has initialised";
    EXPECT_FALSE(w.vm.isEnabled(JVMPI_EVENT_METHOD_ENTRY));
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    EXPECT_TRUE(w.vm.isEnabled(JVMPI_EVENT_METHOD_ENTRY));
    round();
    auto rs = peer.records(0);
    EXPECT_EQ(count(rs, "<traceStart"), 1);
    EXPECT_EQ(count(rs, "<traceEnd"), 0) << "the trace begun at initialisation done goes on";
    EXPECT_EQ(count(rs, "<methodEntry"), 1);
    simple(CMD_DETACH_FROM_AGENT);
}

// A start that comes while the VM is initialising (here: during the heap
// mark of initialisation done, after the handler has looked at the run
// state) waits for the handler and then begins the trace: the agent does
// not end up unsuspended, with a channel, and without a trace.
TEST_F(Controlled, StartWhileTheVmInitialisesBeginsTheTrace) {
    ASSERT_EQ(w.load("server=enabled,mode=full"), 0);
    w.vm.threadStart(w.main);
    std::thread controller;
    w.vm.onHeapDumpRequest([&](jint) {
        if (controller.joinable()) return;
        controller = std::thread([&] { startRemote(peer.port()); });
        // Time for the start to arrive while the handler is still running;
        // should it come later, it finds the VM initialised, which is fine too.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    w.vm.initDone(w.main);
    ASSERT_TRUE(controller.joinable()) << "initialisation done asks for a heap mark in mode full";
    controller.join();
    w.vm.onHeapDumpRequest(nullptr);
    EXPECT_FALSE(jtracer::agentState().suspended.load());
    EXPECT_TRUE(w.vm.isEnabled(JVMPI_EVENT_OBJECT_ALLOC));
    w.vm.objectAlloc(w.main, w.w1);
    auto rs = peer.records(0);
    EXPECT_EQ(count(rs, "<traceStart"), 1);
    EXPECT_EQ(count(rs, "<objAlloc"), 1);
    simple(CMD_DETACH_FROM_AGENT);
}

TEST_F(Controlled, CustomCommandsAreMatchedByTheirExactText) {
    ASSERT_EQ(w.load("server=enabled,mode=noObjectCorrelation"), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    Command f{};
    f.tag = CMD_SET_NV_PAIR;
    ko_createKOSTRING(&f.info.set_nv_pair.type, "SETFILTER");
    ko_createKOSTRING(&f.info.set_nv_pair.name, "ko.tracework.*");
    ko_createKOSTRING(&f.info.set_nv_pair.value, "EXCLUDE");
    send(f);
    const size_t before = jtracer::activeFilters().size();
    custom("applyfilters"); // lower case: ignored
    custom("APPLYFILTERS ");
    EXPECT_EQ(jtracer::activeFilters().size(), before);
    custom("APPLYFILTERS");
    EXPECT_EQ(jtracer::activeFilters().size(), before + 1);
    // KILLED ends the trace; a stray text changes nothing.
    startRemote(peer.port());
    custom("killed");
    EXPECT_EQ(count(peer.records(0), "<traceEnd"), 0);
    custom("KILLED");
    EXPECT_EQ(count(peer.records(0), "<traceEnd"), 1);
    simple(CMD_DETACH_FROM_AGENT);
}

// A layer that instruments: the verdicts it was handed and the requests to
// rewrite the loaded classes again.
int g_reinstruments = 0;
jint (*g_verdict)(const char *, const char *, const char *) = nullptr;
jint takeVerdict(jint (*verdict)(const char *, const char *, const char *)) {
    g_verdict = verdict;
    return JVMPI_SUCCESS;
}
void countReinstrument() { ++g_reinstruments; }

TEST_F(Controlled, ApplyFiltersRewritesTheClassesWhenInstrumentationServesMethodEvents) {
    g_reinstruments = 0;
    g_verdict = nullptr;
    w.vm.table()->SetInstrumentation = takeVerdict;
    w.vm.table()->Reinstrument = countReinstrument;
    {
        std::ofstream(dir.path() + "/p.pro") << "STACK_INFORMATION=normal\n";
    }
    ASSERT_EQ(w.load("server=standalone,mode=noObjectCorrelation,file=" + dir.path() + "/t.trcxml,profile=" +
                     dir.path() + "/p.pro"),
              0);
    ASSERT_NE(g_verdict, nullptr) << "plain stacks take method events from instrumented code";
    EXPECT_EQ(g_verdict("ko/tracework/Recurse", "down", "(I)V"), 1);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    Command f{};
    f.tag = CMD_SET_NV_PAIR;
    ko_createKOSTRING(&f.info.set_nv_pair.type, "SETFILTER");
    ko_createKOSTRING(&f.info.set_nv_pair.name, "ko.tracework.*");
    ko_createKOSTRING(&f.info.set_nv_pair.value, "EXCLUDE");
    send(f);
    EXPECT_EQ(g_reinstruments, 0) << "pending filters change nothing yet";
    custom("APPLYFILTERS");
    EXPECT_EQ(g_reinstruments, 1);
    EXPECT_EQ(g_verdict("ko/tracework/Recurse", "down", "(I)V"), 0) << "the new verdict is the one asked";
}

std::vector<Record> parsed(const std::vector<std::string> &lines) {
    std::vector<Record> out;
    for (const std::string &line : lines) {
        Record r;
        if (parseRecord(line, r)) out.push_back(r);
    }
    return out;
}

// Every thread a record names has had its threadStart, with its name,
// before that record.
void expectThreadsNamedFirst(const std::vector<Record> &rs) {
    std::map<std::string, std::string> names; // thread id -> name
    for (const Record &r : rs) {
        if (r.name == "threadStart") {
            names[r["threadId"]] = r["threadName"];
            continue;
        }
        if (!r.has("threadIdRef")) continue;
        auto it = names.find(r["threadIdRef"]);
        ASSERT_NE(it, names.end()) << "no threadStart before " << r.raw;
        EXPECT_FALSE(it->second.empty()) << r.raw;
    }
}

TEST_F(Controlled, ThreadStartedWhileStoppedIsNamedWhenCollectionStartsAgain) {
    ASSERT_EQ(w.load("server=enabled,mode=noObjectCorrelation"), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    startRemote(peer.port());
    round();
    simple(CMD_STOP_MONITOR);
    // Started in the stopped window: one calls after the start, one only ends.
    JNIEnv *beta = w.vm.addThread("tracework-beta");
    JNIEnv *gamma = w.vm.addThread("tracework-gamma");
    w.vm.threadStart(beta);
    w.vm.threadStart(gamma);
    w.vm.setCallTrace(beta, {{10, KO_JVMPI_MID(w.down)}});
    startRemote(peer.port());
    w.vm.methodEntry(beta, w.down);
    w.vm.methodExit(beta, w.down);
    w.vm.threadEnd(gamma);
    auto rs = parsed(peer.records(0));
    expectThreadsNamedFirst(rs);
    int named = 0;
    for (const Record *r : select(rs, "threadStart"))
        named += r->at("threadName") == "tracework-beta" || r->at("threadName") == "tracework-gamma";
    EXPECT_EQ(named, 2);
    simple(CMD_DETACH_FROM_AGENT);
}

// Threads that start while the controller stops and starts collection at
// the same time: whatever the interleaving, each is named before its first
// record.
TEST_F(Controlled, ThreadsStartingDuringStopsAndStartsAreNamedBeforeTheirRecords) {
    ASSERT_EQ(w.load("server=enabled,mode=noObjectCorrelation"), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    startRemote(peer.port());
    std::atomic<bool> done{false};
    std::thread controller([&] {
        while (!done.load()) {
            simple(CMD_STOP_MONITOR);
            std::this_thread::yield();
            startRemote(peer.port());
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 500; ++i) {
        JNIEnv *env = w.vm.addThread("worker-" + std::to_string(i));
        w.vm.setCallTrace(env, {{10, KO_JVMPI_MID(w.down)}});
        std::thread([&, env] {
            w.vm.threadStart(env);
            w.vm.methodEntry(env, w.down);
            w.vm.methodExit(env, w.down);
            w.vm.threadEnd(env);
        }).join();
    }
    done = true;
    controller.join();
    startRemote(peer.port());
    JNIEnv *last = w.vm.addThread("worker-last"); // one with collection surely running
    w.vm.setCallTrace(last, {{10, KO_JVMPI_MID(w.down)}});
    w.vm.threadStart(last);
    w.vm.methodEntry(last, w.down);
    w.vm.methodExit(last, w.down);
    auto rs = parsed(peer.records(0));
    ASSERT_GT(select(rs, "methodEntry").size(), 0u);
    expectThreadsNamedFirst(rs);
    simple(CMD_DETACH_FROM_AGENT);
}

TEST(OptHeapReply, TextPerErrorCode) {
    EXPECT_STREQ(jtracer::optHeapReplyText(jtracer::kOptHeapOk), "KO_OPT_HEAP_DUMP_DONE");
    EXPECT_STREQ(jtracer::optHeapReplyText(jtracer::kOptHeapDiskFull), "KO_OPT_HEAP_DISK_FULL");
    EXPECT_STREQ(jtracer::optHeapReplyText(jtracer::kOptHeapCreateFailed), "KO_OPT_HEAP_COULD_NOT_CREATE_FILE");
}

// Many threads write records while the controller stops, starts and
// detaches: no write may use a channel that a close is freeing (ASan and
// TSan watch), the reader gets only whole units, and the channel works
// after the churn. Both kinds: a shared-memory ring drained here as the
// daemon's flusher does, and a loopback socket.
struct Drain {
    std::mutex lock;
    std::vector<std::string> units;
    bool malformed = false;
};

int32_t keepUnit(const void *data, int32_t length, void *user) {
    auto &d = *static_cast<Drain *>(user);
    uint32_t kind = 0, unitLength = 0;
    std::lock_guard<std::mutex> guard(d.lock);
    if (kotransport_decodeUnitHeader(data, static_cast<uint32_t>(length), &kind, &unitLength) != 1 ||
        unitLength + KOTRANSPORT_UNIT_HEADER_SIZE != static_cast<uint32_t>(length)) {
        d.malformed = true;
        return 0;
    }
    d.units.emplace_back(static_cast<const char *>(data) + KOTRANSPORT_UNIT_HEADER_SIZE, unitLength);
    return 0;
}

class ChannelRace : public Controlled {
protected:
    static void monitorsOn() {
        Command c{};
        c.tag = CMD_SET_NV_PAIR;
        ko_createKOSTRING(&c.info.set_nv_pair.type, "SETOPTION");
        ko_createKOSTRING(&c.info.set_nv_pair.name, "MONITOR_MODE");
        ko_createKOSTRING(&c.info.set_nv_pair.value, "all");
        send(c);
    }
    static constexpr int kWriters = 8;
    // methods: the writers enter and leave a method (their records name
    // table entries that each detach frees); otherwise timed waits without
    // a monitor (records that name only their thread).
    void race(const std::function<void()> &start, bool methods = false) {
        std::vector<JNIEnv *> writers;
        for (int i = 0; i < kWriters; ++i) {
            JNIEnv *env = w.vm.addThread("writer-" + std::to_string(i));
            w.vm.threadStart(env);
            w.vm.setCallTrace(env, {{10, KO_JVMPI_MID(w.down)}});
            writers.push_back(env);
        }
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        for (JNIEnv *env : writers)
            threads.emplace_back([&, env] {
                while (!done.load()) {
                    if (methods) {
                        w.vm.methodEntry(env, w.down);
                        w.vm.methodExit(env, w.down);
                    } else {
                        w.vm.monitorWait(env, 0, 5);
                        w.vm.monitorWaited(env, 0, 5);
                    }
                }
            });
        for (int round = 0; round < 60; ++round) {
            std::this_thread::sleep_for(std::chrono::microseconds(200 + 50 * (round % 7)));
            simple(CMD_STOP_MONITOR);
            std::this_thread::yield();
            start();
            if (round % 3 == 2) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                simple(CMD_DETACH_FROM_AGENT);
                start();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // records flow after the churn
        done = true;
        for (auto &t : threads) t.join();
        simple(CMD_DETACH_FROM_AGENT);
        EXPECT_FALSE(jtracer::agentState().channelOpen.load());
    }
};

TEST_F(ChannelRace, WritersRacingStopStartAndDetachOnARing) {
    const std::string name = "jtrRace" + std::to_string(getpid());
    RamboHandle ring{};
    ASSERT_EQ(ossRamboCreate(name.c_str(), 0x100000, 0, 0, &ring, nullptr, nullptr), 0);
    Drain drain;
    std::atomic<bool> draining{true};
    // A detach stops the drain (as it ends the daemon's flusher); the next
    // start finds a new one.
    std::thread drainer([&] {
        while (draining.load())
            if (ossRamboFlushToFunc(&ring, keepUnit, &drain) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_EQ(w.load("server=enabled,mode=noObjectCorrelation"), 0);
    monitorsOn();
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    auto startLocal = [&] {
        Command c{};
        c.tag = CMD_START_MONITOR_LOCAL;
        ko_createKOSTRING(&c.info.start_monitor_local.bufferName, name.c_str());
        send(c);
    };
    // No daemon is there: the binding reports it gone once, soon after the
    // load, and the agent lets its ring go (writers would wait for a drain
    // for ever). That report comes first; then the race.
    startLocal();
    for (int i = 0; i < 800 && jtracer::agentState().channelOpen.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    startLocal();
    EXPECT_TRUE(jtracer::agentState().channelOpen.load());
    race(startLocal);
    draining = false;
    ossRamboRequestStop(&ring);
    drainer.join();
    ossRamboDestroy(&ring);
    std::lock_guard<std::mutex> guard(drain.lock);
    EXPECT_FALSE(drain.malformed);
    ASSERT_FALSE(drain.units.empty());
    for (const std::string &u : drain.units)
        ASSERT_TRUE(u.front() == '<' && u.ends_with(">")) << "not a whole record: " << u;
    // (a detach stops the drain: what it had not taken yet may be dropped)
    EXPECT_GE(count(drain.units, "<traceEnd"), 1);
    EXPECT_GT(count(drain.units, "<monWait"), 0);
}

// A loopback peer that reads every connection as it comes (a peer that
// stops reading would hold each close for the socket's linger time).
class DrainingPeer {
public:
    DrainingPeer() {
        thread_ = std::thread([this] { run(); });
    }
    ~DrainingPeer() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    uint16_t port() const { return listener_.port(); }
    // The units of every connection, in order of arrival; call after the
    // writers have stopped.
    std::vector<std::vector<std::string>> connections() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::vector<std::string>> out;
        for (const std::string &bytes : data_) {
            out.emplace_back();
            size_t at = 0;
            uint32_t kind = 0, length = 0;
            while (kotransport_decodeUnitHeader(bytes.data() + at, static_cast<uint32_t>(bytes.size() - at), &kind,
                                                &length) == 1 &&
                   bytes.size() - at >= KOTRANSPORT_UNIT_HEADER_SIZE + length) {
                out.back().emplace_back(bytes, at + KOTRANSPORT_UNIT_HEADER_SIZE, length);
                at += KOTRANSPORT_UNIT_HEADER_SIZE + length;
            }
        }
        return out;
    }

private:
    void run() {
        char buffer[65536];
        while (!stop_) {
            std::vector<pollfd> ps{{listener_.fd(), POLLIN, 0}};
            std::vector<size_t> which;
            for (size_t i = 0; i < fds_.size(); ++i)
                if (open_[i]) {
                    ps.push_back({fds_[i], POLLIN, 0});
                    which.push_back(i);
                }
            if (::poll(ps.data(), ps.size(), 20) <= 0) continue;
            std::lock_guard<std::mutex> guard(lock_);
            for (size_t k = 1; k < ps.size(); ++k) {
                if (!(ps[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t got = ::recv(ps[k].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0) data_[which[k - 1]].append(buffer, static_cast<size_t>(got));
                else if (got == 0 || errno != EAGAIN) open_[which[k - 1]] = false; // ended: kept, not polled
            }
            if (ps[0].revents & POLLIN) {
                fds_.push_back(::accept(listener_.fd(), nullptr, nullptr));
                open_.push_back(true);
                data_.emplace_back();
            }
        }
    }
    struct Listener {
        Listener() {
            fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
            ::listen(fd_, 64);
            socklen_t n = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
            port_ = ntohs(a.sin_port);
        }
        ~Listener() { ::close(fd_); }
        int fd() const { return fd_; }
        uint16_t port() const { return port_; }
        int fd_;
        uint16_t port_;
    };
    Listener listener_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<int> fds_;
    std::vector<bool> open_;
    std::vector<std::string> data_;
    std::thread thread_;
};

TEST_F(ChannelRace, WritersRacingStopStartAndDetachOnASocket) {
    DrainingPeer reader;
    ASSERT_EQ(w.load("server=enabled,mode=noObjectCorrelation"), 0);
    monitorsOn();
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    startRemote(reader.port());
    race([&] { startRemote(reader.port()); });
    auto connections = reader.connections();
    EXPECT_EQ(connections.size(), 21u) << "a new connection after each detach";
    for (size_t i = 0; i < connections.size(); ++i) {
        const auto &rs = connections[i];
        ASSERT_FALSE(rs.empty()) << "connection " << i;
        EXPECT_EQ(count(rs, "<traceStart"), 1) << "connection " << i;
        for (const std::string &r : rs)
            ASSERT_TRUE(r.front() == '<' && r.ends_with(">")) << "connection " << i << ": " << r;
    }
    ASSERT_FALSE(connections.empty());
    EXPECT_GT(count(connections.back(), "<monWait"), 0);
}

// A detach ends the trace and empties the tables while method handlers of
// other threads may still hold the entries: they are freed only once those
// handlers are done (ASan watches), and the next trace defines them again.
TEST_F(ChannelRace, DetachWhileMethodsAreTracedFreesTheTablesAfterTheHandlers) {
    DrainingPeer reader;
    ASSERT_EQ(w.load("server=enabled,mode=noObjectCorrelation"), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    startRemote(reader.port());
    race([&] { startRemote(reader.port()); }, true);
    auto connections = reader.connections();
    ASSERT_EQ(connections.size(), 21u);
    for (size_t i = 0; i < connections.size(); ++i) {
        auto rs = parsed(connections[i]);
        auto problems = undefinedReferences(rs);
        EXPECT_TRUE(problems.empty()) << "connection " << i << ": " << problems.size() << " undefined, first: "
                                      << problems.front();
    }
    EXPECT_GT(count(connections.back(), "<methodEntry"), 0);
}

} // namespace

// ------------------------------------------------------------------
// Handlers and natives that are still running when a trace ends.

extern "C" jint Java_com_qdx_wrenkit_logging_tracing_agent_Callback_JVMPICoverage0(JNIEnv *, jclass, jint);

namespace {

// Holds the threads that reach it until it is opened.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    int held = 0;
    bool open = false;
    void pass() {
        std::unique_lock<std::mutex> guard(lock);
        ++held;
        changed.notify_all();
        changed.wait(guard, [&] { return open; });
    }
    void waitHeld(int n) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return held >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }
};
Gate *g_gate = nullptr;
void passGate(JVMPI_Event *, void **) { g_gate->pass(); }
void passGateNative(const char *) { g_gate->pass(); }

class LateHandlers : public Controlled {
protected:
    void SetUp() override {
        Controlled::SetUp();
        g_gate = &gate;
    }
    void TearDown() override {
        gate.release();
        jtracer::setNativeProbe(nullptr);
        jtracer::setExtensionEventHandler(JVMPI_EVENT_METHOD_EXIT, nullptr);
        jtracer::setHandlerWaitBound(std::chrono::seconds(5));
        g_gate = nullptr;
    }
    // Three frames of down on main, so that a native called now reports
    // for the outermost one (the top two stand for the callback's methods).
    void threeFrames() {
        w.vm.setCallTrace(w.main, {{10, KO_JVMPI_MID(w.down)}});
        for (int i = 0; i < 3; ++i) w.vm.methodEntry(w.main, w.down);
    }
    Gate gate;
};

const Record *first(const std::vector<Record> &rs, const std::string &name) {
    for (const Record &r : rs)
        if (r.name == name) return &r;
    return nullptr;
}

// A method exit still being handled when the trace ends past the wait
// bound: the tables are emptied all the same, but the entries its frame
// names (method, class, the receiver's object) stay allocated; the exit,
// let go once a new trace runs, reads them whole (ASan would report a
// freed one), and the next end that finds no handler running frees them.
TEST_F(LateHandlers, AnExitStillRunningPastTheBoundKeepsItsEntriesUntilALaterEnd) {
    jtracer::setHandlerWaitBound(std::chrono::milliseconds(200));
    ASSERT_EQ(w.load("server=enabled,mode=full"), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    startRemote(peer.port());
    w.vm.objectAlloc(w.main, w.w1);
    w.vm.setCallTrace(w.main, {{7, KO_JVMPI_MID(w.widgetInit)}});
    w.vm.methodEntry2(w.main, w.widgetInit, w.w1);
    jtracer::setExtensionEventHandler(JVMPI_EVENT_METHOD_EXIT, passGate);
    std::thread late([&] { w.vm.methodExit(w.main, w.widgetInit); });
    gate.waitHeld(1);
    simple(CMD_DETACH_FROM_AGENT);
    EXPECT_EQ(jtracer::tableElementCount(jtracer::kObjectTable), 0) << "emptied past the bound";
    EXPECT_EQ(jtracer::tableElementCount(jtracer::kMethodTable), 0);
    EXPECT_GT(jtracer::tablesRetainedCount(), 0u) << "what the exit may hold is kept";
    startRemote(peer.port());
    gate.release();
    late.join();
    jtracer::setExtensionEventHandler(JVMPI_EVENT_METHOD_EXIT, nullptr);
    const auto before = parsed(peer.records(0));
    const auto after = parsed(peer.records(1));
    const Record *alloc = first(before, "objAlloc");
    const Record *exit = first(after, "methodExit");
    ASSERT_NE(alloc, nullptr);
    ASSERT_NE(exit, nullptr) << "the late exit is written into the new trace";
    EXPECT_EQ(exit->at("objIdRef"), alloc->at("objId")) << "read from the kept object record";
    simple(CMD_DETACH_FROM_AGENT); // nothing runs now: everything goes
    EXPECT_EQ(jtracer::tablesRetainedCount(), 0u);
}

// A native holding a frame's method and class across three trace ends that
// each give up waiting: the graveyard alone would have freed them at the
// third; they are kept until the native has left.
TEST_F(LateHandlers, ANativeHeldAcrossEndsReadsItsEntriesWhole) {
    jtracer::setHandlerWaitBound(std::chrono::milliseconds(100));
    ASSERT_EQ(w.load("server=enabled,mode=noObjectCorrelation"), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    startRemote(peer.port());
    threeFrames();
    jtracer::setNativeProbe(passGateNative);
    std::thread native([&] { Java_com_qdx_wrenkit_logging_tracing_agent_Callback_JVMPICoverage0(w.main, nullptr, 42); });
    gate.waitHeld(1);
    for (int i = 0; i < 3; ++i) {
        simple(CMD_DETACH_FROM_AGENT);
        EXPECT_EQ(jtracer::tableElementCount(jtracer::kMethodTable), 0);
        startRemote(peer.port());
    }
    EXPECT_GT(jtracer::tablesRetainedCount(), 0u);
    gate.release();
    native.join();
    const auto rs = parsed(peer.records(3));
    const Record *line = first(rs, "line");
    ASSERT_NE(line, nullptr) << "the native went on into the running trace";
    EXPECT_EQ(line->at("line_number"), "42");
    EXPECT_EQ(line->num("transientMethodIdRef"), static_cast<long>(w.down)) << "read from the kept method record";
    simple(CMD_DETACH_FROM_AGENT);
    EXPECT_EQ(jtracer::tablesRetainedCount(), 0u);
}

// Within the bound, the end of a trace waits for a native that holds
// entries, then frees them at once.
TEST_F(LateHandlers, TheEndOfATraceWaitsForANativeHoldingEntries) {
    jtracer::setHandlerWaitBound(std::chrono::seconds(30));
    ASSERT_EQ(w.load("server=enabled,mode=noObjectCorrelation"), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    startRemote(peer.port());
    threeFrames();
    jtracer::setNativeProbe(passGateNative);
    std::thread native([&] { Java_com_qdx_wrenkit_logging_tracing_agent_Callback_JVMPICoverage0(w.main, nullptr, 7); });
    gate.waitHeld(1);
    std::atomic<bool> released{false};
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        released = true;
        gate.release();
    });
    simple(CMD_DETACH_FROM_AGENT);
    EXPECT_TRUE(released.load()) << "the detach returned while the native held entries";
    EXPECT_EQ(jtracer::tablesRetainedCount(), 0u) << "freed at once";
    opener.join();
    native.join();
}

} // namespace

namespace {

// Threads calling a native in loops (a few thousand calls, their frames
// pushed and popped around them) while the controller detaches and starts
// again: no native reads an entry a detach freed (ASan), also when its
// frames are left from a trace that has ended since.
TEST_F(LateHandlers, NativesRacingDetachesAndStartsReadOnlyLiveEntries) {
    DrainingPeer reader; // every connection read as it comes
    ASSERT_EQ(w.load("server=enabled,mode=noObjectCorrelation"), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    startRemote(reader.port());
    constexpr int kThreads = 4;
    std::vector<JNIEnv *> envs;
    for (int i = 0; i < kThreads; ++i) {
        JNIEnv *env = w.vm.addThread("native-" + std::to_string(i));
        w.vm.threadStart(env);
        w.vm.setCallTrace(env, {{10, KO_JVMPI_MID(w.down)}});
        envs.push_back(env);
    }
    std::atomic<bool> done{false};
    std::atomic<uint64_t> calls{0};
    std::vector<std::thread> threads;
    for (JNIEnv *env : envs)
        threads.emplace_back([&, env] {
            // Frames pushed, then natives for a few milliseconds (across
            // several detaches), then popped.
            for (uint32_t round = 0; !done.load(); ++round) {
                if (round % 2 == 0)
                    for (int i = 0; i < 3; ++i) w.vm.methodEntry(env, w.down);
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
                for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
                    Java_com_qdx_wrenkit_logging_tracing_agent_Callback_JVMPICoverage0(env, nullptr, i);
                    calls.fetch_add(1, std::memory_order_relaxed);
                }
                if (round % 2 == 1)
                    for (int i = 0; i < 3; ++i) w.vm.methodExit(env, w.down);
            }
        });
    for (int round = 0; round < 30 || calls.load() < 4000; ++round) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        simple(CMD_DETACH_FROM_AGENT);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        startRemote(reader.port());
    }
    done = true;
    for (auto &t : threads) t.join();
    simple(CMD_DETACH_FROM_AGENT);
    EXPECT_GE(calls.load(), 4000u);
    EXPECT_EQ(jtracer::tablesRetainedCount(), 0u);
}

} // namespace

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
#include <chrono>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent.h"
#include "commands.h"
#include "filters.h"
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

TEST(OptHeapReply, TextPerErrorCode) {
    EXPECT_STREQ(jtracer::optHeapReplyText(jtracer::kOptHeapOk), "KO_OPT_HEAP_DUMP_DONE");
    EXPECT_STREQ(jtracer::optHeapReplyText(jtracer::kOptHeapDiskFull), "KO_OPT_HEAP_DISK_FULL");
    EXPECT_STREQ(jtracer::optHeapReplyText(jtracer::kOptHeapCreateFailed), "KO_OPT_HEAP_COULD_NOT_CREATE_FILE");
}

} // namespace

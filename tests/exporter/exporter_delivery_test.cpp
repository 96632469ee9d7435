// The exporter delivers: two daemons export their agents' records to one
// NATS server, every record once, whole, in each producer's order and
// attributed to its host, process and agent (read back directly and
// through the collector); a NATS server killed and
// restarted in the middle of a stream, and a cluster node killed under a
// replicated stream, lose nothing.
#include <gtest/gtest.h>

#include <regex>
#include <tuple>

#include "../datachannel/data_ports.h"
#include "exporter_support.h"

using namespace koe2e;
using namespace extest;
using dctest::AgentProcess;
using dctest::DataListener;
using dctest::RecordChecker;

namespace {

constexpr uint32_t kProducers = 4;
const std::string kHeadless = "<Agent name=\"producer\" client=\"HEADLESS\" dataChannelSize=\"262144\"/>";

// The single channel of the stream that carries this agent's data.
const ChannelData *channelOf(const std::map<std::string, ChannelData> &channels, const std::string &host,
                             uint32_t pid) {
    for (const auto &[id, data] : channels)
        if (data.host == host && data.pid == pid) return &data;
    return nullptr;
}

// Checks every record of the agent arrived once, in order, from the stream
// (in Ko-Seq order when bySeq).
void expectDelivered(const std::string &urls, const std::string &host, uint32_t pid,
                     const std::vector<uint32_t> &written, bool bySeq = false) {
    std::map<std::string, ChannelData> channels;
    ASSERT_TRUE(readChannels(urls, channels, false, bySeq));
    const ChannelData *data = channelOf(channels, host, pid);
    ASSERT_NE(data, nullptr) << "no channel of " << host << " pid " << pid;
    EXPECT_EQ(data->agent, "producer");
    RecordChecker checker(kProducers);
    feed(*data, checker);
    EXPECT_TRUE(checker.matches(written));
}

}  // namespace

TEST(exporter, twoDaemonsExportEveryRecordOnceInOrderUnderTheirOwnHostNames) {
    konats::NatsServer server;
    Daemon first(exportingDaemon(server.url(), "host-a", kHeadless));
    Daemon second(exportingDaemon(server.url(), "host.b", "<Agent name=\"producer\" dataChannelSize=\"262144\"/>"));

    // The first daemon's agent is headless without a logFile: export only.
    AgentProcess headless(first, "producer");
    ASSERT_TRUE(headless.waitFor("MONITOR kobuffer")) << first.serviceLog();
    // The second's goes to a client's data socket and to NATS.
    Client client(second);
    RecordChecker socketChecker(kProducers);
    DataListener data(&socketChecker);
    AgentProcess attached(second, "producer");
    ASSERT_TRUE(attached.waitFor("REGISTERED"));
    client.send(agentCommand(CMD_ATTACH_TO_AGENT, 5, attached.pid(), "producer"));
    ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 5));
    client.send(startRemote(5, attached.pid(), "producer", data.port()));
    ASSERT_TRUE(attached.waitFor("MONITOR kobuffer"));

    headless.send("write 4 1500 1000000 5");
    attached.send("write 4 1500 1000000 5");
    auto writtenFirst = headless.written(kProducers);
    auto writtenSecond = attached.written(kProducers);
    ASSERT_TRUE(writtenFirst && writtenSecond);
    EXPECT_GT(sum(*writtenFirst), 2000u);

    Client firstClient(first);
    ASSERT_TRUE(waitPublished(firstClient, headless.pid(), "producer", sum(*writtenFirst))) << first.serviceLog();
    ASSERT_TRUE(waitPublished(client, attached.pid(), "producer", sum(*writtenSecond))) << second.serviceLog();
    expectDelivered(server.url(), "host-a", headless.pid(), *writtenFirst);
    expectDelivered(server.url(), "host.b", attached.pid(), *writtenSecond);

    // The collector gathers both into one file per host, process and agent,
    // in the form of the daemon's log-file sink.
    TempDir collected;
    konats::Program collector({konats::kocollectProgram(), "-s", server.url(), "-d", "fleet", "--once", "2", "-o",
                               collected.path(), "ko.>"},
                              collected.path());
    ASSERT_EQ(collector.wait(60s), 0) << collector.standardError();
    for (const auto &[host, pid, written] :
         {std::make_tuple("host-a", headless.pid(), *writtenFirst), std::make_tuple("host_b", attached.pid(), *writtenSecond)}) {
        RecordChecker fileChecker(kProducers);
        dctest::checkLogFile(collected.path() + "/" + host + "/" + std::to_string(pid) + "/producer.trcxml", fileChecker);
        EXPECT_TRUE(fileChecker.matches(written)) << host;
    }

    // The socket got every record as before.
    attached.send("release");
    ASSERT_TRUE(data.waitEnded(1));
    EXPECT_EQ(data.error(), "");
    EXPECT_TRUE(socketChecker.matches(*writtenSecond));
    auto counters = exporterCounters(firstClient, headless.pid(), "producer");
    EXPECT_EQ(counter(counters, "exporterDroppedUnits"), 0u);
    EXPECT_EQ(counter(counters, "exporterDroppedBytes"), 0u);
    EXPECT_GT(counter(counters, "exporterPublishedBatches"), 0u);
}

TEST(exporter, aServerKilledAndRestartedMidStreamLosesNothingAndClientsStayResponsive) {
    konats::NatsServer server;
    Daemon daemon(exportingDaemon(server.url(), "host-a", kHeadless));
    AgentProcess agent(daemon, "producer");
    ASSERT_TRUE(agent.waitFor("MONITOR kobuffer"));
    Client client(daemon);

    agent.send("write 4 4000 1000000 1");
    std::this_thread::sleep_for(800ms);
    server.kill();
    // During the outage the daemon answers as before.
    Millis slowest{0};
    for (uint32_t i = 0; i < 15; ++i) {
        const auto start = std::chrono::steady_clock::now();
        client.send(agentCommand(CMD_QUERY_AGENT_DETAILS, 100 + i, agent.pid(), "producer"));
        ASSERT_TRUE(client.waitFor(CMD_AGENT_DETAILS, 100 + i));
        slowest = std::max(slowest, std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(slowest, 1000ms);
    server.restart();

    auto written = agent.written(kProducers);
    ASSERT_TRUE(written);
    ASSERT_TRUE(waitPublished(client, agent.pid(), "producer", sum(*written))) << daemon.serviceLog();
    // Batches in flight when the server went may be stored after later
    // ones once they are sent again (the exporter says so); in Ko-Seq
    // order nothing is missing or repeated.
    const bool overtaken = countRecords(daemon, "WARNING", "reach JetStream out of order") != 0;
    expectDelivered(server.url(), "host-a", agent.pid(), *written, overtaken);
    EXPECT_GE(countRecords(daemon, "WARNING", "lost its connection to NATS"), 1);
    EXPECT_EQ(counter(exporterCounters(client, agent.pid(), "producer"), "exporterDroppedUnits"), 0u);
}

TEST(exporter, aReplicatedStreamLosesNothingWhenTheNodeTheDaemonUsesIsKilled) {
    konats::NatsCluster cluster;
    Daemon daemon(exportingDaemon(cluster.urls(), "host-a", kHeadless, {{"natsReplicas", "3"}}));
    AgentProcess agent(daemon, "producer");
    ASSERT_TRUE(agent.waitFor("MONITOR kobuffer"));
    Client client(daemon);
    ASSERT_TRUE(daemon.waitForLog("The exporter created JetStream stream KO") ||
                daemon.waitForLog("The exporter publishes into JetStream stream KO"))
        << daemon.serviceLog();

    agent.send("write 4 4000 1000000 1");
    std::this_thread::sleep_for(1000ms);
    // The node the exporter is connected to goes.
    std::smatch found;
    const std::string log = daemon.serviceLog();
    ASSERT_TRUE(std::regex_search(log, found, std::regex("connected to NATS server nats://127\\.0\\.0\\.1:([0-9]+)")));
    const uint16_t port = static_cast<uint16_t>(std::stoul(found[1]));
    int killed = -1;
    for (int i = 0; i < cluster.size(); ++i)
        if (cluster.node(i).port() == port) killed = i;
    ASSERT_GE(killed, 0);
    cluster.node(killed).kill();

    auto written = agent.written(kProducers);
    ASSERT_TRUE(written);
    ASSERT_TRUE(waitPublished(client, agent.pid(), "producer", sum(*written), 90s)) << daemon.serviceLog();
    std::string alive;
    for (int i = 0; i < cluster.size(); ++i)
        if (i != killed) alive += (alive.empty() ? "" : ",") + cluster.node(i).url();
    // A batch refused during the leader change may be stored after a later
    // one; the exporter says so, and in Ko-Seq order nothing is missing or
    // repeated. Without that warning the stream order itself is right.
    const bool overtaken = countRecords(daemon, "WARNING", "reach JetStream out of order") != 0;
    expectDelivered(alive, "host-a", agent.pid(), *written, overtaken);
}

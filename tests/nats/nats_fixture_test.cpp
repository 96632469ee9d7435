// The nats-server fixture itself: a standalone server keeps its stream
// across a kill and a restart on the same port, and a three-node cluster
// keeps a replicated stream whole while one node is killed under a stream
// of publishes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ko_nats.h"

using namespace konats;

namespace {

// The tests number their batches and compare what the stream returns with what was published, by
// position. unitsOf puts the batch number into both of its records, so a payload read back can be
// traced to its publish. One AgentStream per test numbers the batches in the order of its next()
// calls, and that numbering outlives publishers and server restarts. The first test runs its steps
// in sequence; the second publishes from its own thread while the main thread times the kill and
// the restart by a shared counter.
std::vector<std::string> unitsOf(int batch) {
    return {"<rec batch=\"" + std::to_string(batch) + "\" n=\"1\"/>", "<rec batch=\"" + std::to_string(batch) + "\" n=\"2\"/>"};
}

}  // namespace

TEST(NatsFixture, standaloneServerKeepsItsStreamAcrossKillAndRestart) {
    NatsServer server;
    ASSERT_TRUE(server.running());
    std::string error;
    ASSERT_TRUE(createStream(server.url(), "KO", "ko", 1, &error)) << error;
    AgentStream agent("ko", "host.example", 4711, "my agent");
    // Dots separate the tokens of a NATS subject, so the dot in the host and the space in the
    // agent name each become an underscore. The headers checked below keep the original text.
    EXPECT_EQ(agent.subject(), "ko.host_example.4711.my_agent");
    {
        Publisher publisher(server.url());
        for (int i = 1; i <= 3; ++i) ASSERT_TRUE(publisher.publish(agent.next(unitsOf(i)), 10s, &error)) << error;
    }
    // Read before the kill, so that the check after the restart compares against the earlier
    // value.
    uint16_t port = server.port();
    server.kill();
    EXPECT_FALSE(server.running());
    server.restart();
    EXPECT_EQ(server.port(), port);
    {
        Publisher publisher(server.url());
        // The publisher is new but the agent is the same one, so this batch carries sequence 4 and
        // not 1.
        ASSERT_TRUE(publisher.publish(agent.next(unitsOf(4)), 10s, &error)) << error;
    }
    EXPECT_TRUE(waitForStoredMessages(server.url(), 4, "KO", 5s));
    EXPECT_EQ(storedMessages(server.url()), 4u);
    auto messages = readStream(server.url());
    ASSERT_EQ(messages.size(), 4u);
    for (size_t i = 0; i < messages.size(); ++i) {
        const auto &m = messages[i];
        EXPECT_EQ(m.subject, agent.subject());
        EXPECT_EQ(m.headers.at("Ko-Host"), "host.example");
        EXPECT_EQ(m.headers.at("Ko-Agent"), "my agent");
        EXPECT_EQ(m.headers.at("Ko-Pid"), "4711");
        EXPECT_EQ(m.headers.at("Ko-Channel"), agent.channel());
        // Sequences start at 1 while the index starts at 0: messages[0] carries Ko-Seq 1 and an id
        // ending in -1.
        EXPECT_EQ(m.headers.at("Ko-Seq"), std::to_string(i + 1));
        EXPECT_EQ(m.headers.at("Ko-Units"), "2");
        EXPECT_EQ(m.headers.at("Nats-Msg-Id"), agent.channel() + "-" + std::to_string(i + 1));
        std::vector<std::string> units;
        ASSERT_TRUE(decodeUnits(m.payload, &units));
        EXPECT_EQ(units, unitsOf(static_cast<int>(i + 1)));
    }
    // A repeated publish of the same batch is stored once (duplicate window).
    Batch again = agent.next(unitsOf(5));
    Publisher publisher(server.url());
    ASSERT_TRUE(publisher.publish(again));
    ASSERT_TRUE(publisher.publish(again));
    EXPECT_EQ(readStream(server.url()).size(), 5u);
    server.stop();
    EXPECT_FALSE(server.running());
}

TEST(NatsFixture, replicatedStreamSurvivesKillingOneClusterNodeWhilePublishing) {
    NatsCluster cluster;
    ASSERT_EQ(cluster.size(), 3);
    std::string error;
    // With three copies on three nodes, two remain as a majority while one node is down.
    ASSERT_TRUE(createStream(cluster.urls(), "KO", "ko", 3, &error)) << error;

    constexpr int kBatches = 300;
    AgentStream agent("ko", "clusterhost", 77, "agent");
    std::vector<Batch> batches;
    // All batches are built before the thread starts, so both threads only read the vector and the
    // payloads stay available for the final comparison.
    for (int i = 1; i <= kBatches; ++i) batches.push_back(agent.next(unitsOf(i)));
    std::atomic<int> published{0};
    std::atomic<bool> failed{false};
    std::string publishError;
    std::thread publishing([&] {
        Publisher publisher(cluster.urls());
        for (const auto &batch : batches) {
            if (!publisher.publish(batch, 30s, &publishError)) {
                failed = true;
                return;
            }
            ++published;
        }
    });
    while (published < kBatches / 3 && !failed) std::this_thread::sleep_for(1ms);
    // At least 100 of the 300 publishes have succeeded by now, and the restart waits for 200. Both
    // waits also end on failed, since a publisher that gave up would never move the counter again.
    cluster.node(0).kill();
    while (published < 2 * kBatches / 3 && !failed) std::this_thread::sleep_for(1ms);
    cluster.node(0).restart();
    // The join comes before the assertion because a failed ASSERT returns from the test, and
    // destroying a joinable std::thread terminates the process. It also makes publishError, a
    // plain string, readable here.
    publishing.join();
    ASSERT_FALSE(failed) << publishError;

    auto messages = readStream(cluster.urls());
    ASSERT_EQ(messages.size(), static_cast<size_t>(kBatches));
    for (int i = 0; i < kBatches; ++i) {
        EXPECT_EQ(messages[static_cast<size_t>(i)].headers.at("Ko-Seq"), std::to_string(i + 1));
        EXPECT_EQ(messages[static_cast<size_t>(i)].payload, batches[static_cast<size_t>(i)].payload);
    }
}

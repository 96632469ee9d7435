// Queries and relays are handled side by side while registrations,
// deregistrations, process ends and client disconnects change the registry
// between them. Whatever the interleaving, the daemon keeps serving, answers
// only about what is still there, and a process that has ended is never
// reported alive by a query that comes after its end.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ko_e2e.h"

using namespace koe2e;

namespace {

bool listsProcess(Client &client, uint32_t context, uint32_t pid) {
    client.send(contextCommand(CMD_QUERY_PROCESS_LIST, context));
    Received list = client.waitFor(CMD_PROCESS_LIST, context);
    if (!list) return false;
    const KONumberList &ids = list->info.process_list.processIds;
    for (uint32_t i = 0; i < ids.count; ++i)
        if (*ids.data[i] == pid) return true;
    return false;
}

}  // namespace

// Readers hammer the daemon with every kind of read while, round after
// round, an agent registers, is attached to, relays both ways and then goes
// away by deregistering, by its process ending, or by its client leaving.
TEST(DaemonConcurrentReads, readsRacingRegistryChangesKeepTheDaemonConsistent) {
    Daemon daemon;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> currentPid{0};
    std::atomic<int> readerFailures{0};

    // Each reader waits for every answer, so its queries stay in step.
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            Client reader(daemon);
            uint32_t context = 1000u * static_cast<uint32_t>(r + 1);
            while (!stop.load()) {
                uint32_t pid = currentPid.load();
                reader.send(agentCommand(CMD_QUERY_AGENT_DETAILS, ++context, pid, "racer"));
                reader.send(agentCommand(CMD_QUERY_AGENT_STATE, ++context, pid, "racer"));
                reader.send(processCommand(CMD_QUERY_AGENT_LIST, ++context, pid));
                reader.send(propertyQuery(++context, "*", "*", ""));
                // A relay from a client that is not the agent's own is dropped.
                reader.send(customCommand(CMD_CUSTOM, ++context, pid, "racer", "not yours"));
                if (!reader.sync()) ++readerFailures;
            }
        });
    }

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        ChildProcess process;
        currentPid.store(process.pid());
        FakeAgent agent(daemon, "racer", process.pid());
        ASSERT_TRUE(agent.registerWithDaemon());
        ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
        auto owner = std::make_unique<Client>(daemon);
        owner->send(agentCommand(CMD_ATTACH_TO_AGENT, 7, process.pid(), "racer"));
        ASSERT_TRUE(owner->waitFor(CMD_AGENT_ACTIVE, 7));

        // Relays both ways while the end comes.
        std::atomic<bool> relaying{true};
        std::thread toClient([&] {
            for (int i = 0; relaying.load() && i < 200; ++i)
                agent.send(customCommand(CMD_CUSTOM, 0, process.pid(), "racer", "up"));
        });
        for (int i = 0; i < 20; ++i) owner->send(customCommand(CMD_CUSTOM, 8, process.pid(), "racer", "down"));
        EXPECT_TRUE(agent.waitFor(CMD_CUSTOM, kWait, [](const Command &c) {
            return textOf(c.info.custom.data) == "down";
        }));
        EXPECT_TRUE(owner->waitFor(CMD_CUSTOM, kWait, [](const Command &c) {
            return textOf(c.info.custom.data) == "up";
        }));

        switch (round % 3) {
        case 0:
            ASSERT_TRUE(agent.deregister());
            EXPECT_TRUE(owner->waitFor(CMD_AGENT_INACTIVE));
            break;
        case 1:
            process.end();
            EXPECT_TRUE(owner->waitFor(CMD_PROCESS_EXITED, 7));
            break;
        default:
            owner.reset();  // the client leaves while attached
            break;
        }
        relaying.store(false);
        toClient.join();
        process.end();

        // After the end, a query sees the process gone.
        Client checker(daemon);
        EXPECT_FALSE(listsProcess(checker, 50, process.pid()));
        checker.send(agentCommand(CMD_QUERY_AGENT_DETAILS, 51, process.pid(), "racer"));
        EXPECT_TRUE(checker.sync());
        EXPECT_FALSE(checker.waitFor(CMD_AGENT_DETAILS, 51, Millis(0)));
    }
    stop.store(true);
    for (std::thread &reader : readers) reader.join();
    EXPECT_EQ(0, readerFailures.load());
    EXPECT_TRUE(daemon.running());
    EXPECT_TRUE(daemonAnswers(daemon));
}

// With polling off a read finds an ended process through its lookup, even
// when nothing but reads come after the end: details, state and agent list
// answer as for an unknown process.
TEST(DaemonConcurrentReads, readsAfterAProcessEndsDoNotSeeIt) {
    Daemon daemon;
    ChildProcess process;
    FakeAgent agent(daemon, "short-lived", process.pid());
    ASSERT_TRUE(agent.registerWithDaemon());
    ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
    Client client(daemon);
    client.send(agentCommand(CMD_QUERY_AGENT_DETAILS, 1, process.pid(), "short-lived"));
    ASSERT_TRUE(client.waitFor(CMD_AGENT_DETAILS, 1));

    process.end();
    client.send(agentCommand(CMD_QUERY_AGENT_DETAILS, 2, process.pid(), "short-lived"));
    client.send(agentCommand(CMD_QUERY_AGENT_STATE, 3, process.pid(), "short-lived"));
    client.send(processCommand(CMD_QUERY_AGENT_LIST, 4, process.pid()));
    Received list = client.waitFor(CMD_AGENT_LIST, 4);
    ASSERT_TRUE(list);
    EXPECT_EQ(0u, list->info.agent_list.agentNames.count);
    EXPECT_FALSE(client.waitFor(CMD_AGENT_DETAILS, 2, Millis(0)));
    EXPECT_FALSE(client.waitFor(CMD_AGENT_ATTACHED, 3, Millis(0)));
    EXPECT_FALSE(client.waitFor(CMD_AGENT_DETACHED, 3, Millis(0)));
    EXPECT_TRUE(daemon.waitForLog("does not exist so scrub it"));
}

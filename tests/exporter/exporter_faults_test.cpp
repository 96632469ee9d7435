// The exporter under faults and its export-only starts: NATS unreachable
// from the start (the daemon serves, warns once, exports once a server
// appears), a full spool (the oldest data go, counted in the agent's
// exporter counters and one WARNING), an orderly stop with data still
// waiting (the next run publishes them, in order), and starts that name no
// data port.
#include <dirent.h>
#include <sys/stat.h>

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "../datachannel/records.h"
#include "exporter_support.h"

using namespace koe2e;
using namespace extest;
using dctest::AgentProcess;
using dctest::RecordChecker;

namespace {

// The headless tests pass the same 4 to the agent's write command, to written() and to
// RecordChecker; the three must agree. The last test runs with 2 producers and gives that number
// itself.
constexpr uint32_t kProducers = 4;
const std::string kHeadless = "<Agent name=\"producer\" client=\"HEADLESS\" dataChannelSize=\"262144\"/>";

// Adds up the regular files directly in path, without descending into subdirectories. A directory
// that cannot be opened counts as 0.
uint64_t directoryBytes(const std::string &path) {
    uint64_t total = 0;
    if (DIR *dir = ::opendir(path.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            struct stat info {};
            // d_name is a bare name, so the path goes in front. An entry that is gone by the time
            // of stat is skipped; the test for a regular file also leaves out "." and "..".
            if (::stat((path + "/" + entry->d_name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
                total += static_cast<uint64_t>(info.st_size);
        }
        ::closedir(dir);
    }
    return total;
}

// Gives nullptr for no channel as well as for several, so a caller's null check also catches data
// split over two channels. The result points into the map, which must outlive it unchanged.
const ChannelData *onlyChannel(const std::map<std::string, ChannelData> &channels) {
    return channels.size() == 1 ? &channels.begin()->second : nullptr;
}


}  // namespace

TEST(exporter, anUnreachableServerAtStartIsWarnedOnceAndDataFollowOnceItAppears) {
    // The port is chosen before the daemon starts because its URL is fixed from then on; the
    // server started later must listen on exactly this port.
    const uint16_t port = freePort();
    Daemon daemon(exportingDaemon("nats://127.0.0.1:" + std::to_string(port), "host-a", kHeadless));
    Client client(daemon);
    AgentProcess agent(daemon, "producer");
    ASSERT_TRUE(agent.waitFor("MONITOR kobuffer")) << daemon.serviceLog();
    agent.send("write 4 500 1000000 5");
    auto written = agent.written(kProducers);
    ASSERT_TRUE(written);

    // The daemon serves as before while the exporter keeps trying.
    client.send(contextCommand(CMD_QUERY_PROCESS_LIST, 3));
    EXPECT_TRUE(client.waitFor(CMD_PROCESS_LIST, 3));
    // Leaves time for further connection attempts, so that a warning repeated on each attempt
    // would show in the count. The first count takes in every WARNING that mentions NATS, the
    // second shows that the single one is the expected text.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(countRecords(daemon, "WARNING", "NATS"), 1) << daemon.serviceLog();
    EXPECT_EQ(countRecords(daemon, "WARNING", "cannot reach NATS at nats://127.0.0.1:" + std::to_string(port)), 1);
    EXPECT_EQ(counter(exporterCounters(client, agent.pid(), "producer"), "exporterPublishedUnits"), 0u);

    konats::NodeOptions options;
    options.port = port;
    konats::NatsServer server(options);
    // The stream is read only after the published count has reached the number of records written;
    // read sooner, the channel could still be incomplete.
    ASSERT_TRUE(waitPublished(client, agent.pid(), "producer", sum(*written), 30s)) << daemon.serviceLog();
    std::map<std::string, ChannelData> channels;
    ASSERT_TRUE(readChannels(server.url(), channels));
    ASSERT_NE(onlyChannel(channels), nullptr);
    RecordChecker checker(kProducers);
    feed(*onlyChannel(channels), checker);
    EXPECT_TRUE(checker.matches(*written));
    // Connecting at last must not add a second WARNING either.
    EXPECT_EQ(countRecords(daemon, "WARNING", "NATS"), 1);
}

TEST(exporter, whatWaitsAtAnOrderlyStopIsPublishedByTheNextRun) {
    const uint16_t port = freePort();
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    std::optional<std::vector<uint32_t>> written;
    uint32_t pid = 0;
    // Lives to the end of the test: its log and configuration directory are still read after the
    // process has ended.
    auto first = std::make_unique<Daemon>(exportingDaemon(url, "host-a", kHeadless));
    {
        AgentProcess agent(*first, "producer");
        ASSERT_TRUE(agent.waitFor("MONITOR kobuffer"));
        // Kept because the agent object is gone when the channel read back is compared with it.
        pid = agent.pid();
        // About 12 MB: some waits in memory, the rest in the spool.
        agent.send("write 4 20000 6000");
        written = agent.written(kProducers);
        ASSERT_TRUE(written);
        agent.send("release");
        // SIGTERM has to wait for this line. Records not yet drained from the agent's channel
        // would not be part of what the exporter saves, and the comparison with written at the end
        // would fail.
        ASSERT_TRUE(first->waitForLog("Returning from flushing thread after cleaning up storage"));
        first->signal(SIGTERM);
        ASSERT_EQ(first->waitForExit(), 0) << first->serviceLog();
    }
    // What waited in memory joins the spool during the stop; without that step the next run would
    // find only the part spooled earlier.
    EXPECT_EQ(first->countLog("unpublished batches to the exporter spool"), 1);
    // The next run on the same configuration directory finds the spool.
    const std::string spool = first->configDirectory() + "/spool";
    DaemonOptions options = exportingDaemon(url, "host-a", kHeadless);
    // Puts the old spool into the new configuration directory before the second daemon runs. The
    // copy is recursive because the spool keeps its data in a subdirectory.
    options.prepare = [&](const std::string &configDirectory) {
        std::filesystem::copy(spool, configDirectory + "/spool", std::filesystem::copy_options::recursive);
    };
    Daemon second(options);
    konats::NodeOptions node;
    node.port = port;
    konats::NatsServer server(node);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::map<std::string, ChannelData> channels;
    for (;;) {
        try {  // the stream is made once the exporter is connected
            ASSERT_TRUE(readChannels(server.url(), channels));
            // Uses >= so that repeated records end the loop too instead of running into the
            // deadline; the checker below then rejects them. Only the first channel is counted
            // here, and onlyChannel later rejects a second one.
            if (!channels.empty() && channels.begin()->second.units.size() >= sum(*written)) break;
        } catch (const std::runtime_error &) {
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << second.serviceLog();
        std::this_thread::sleep_for(200ms);
    }
    const ChannelData *data = onlyChannel(channels);
    ASSERT_NE(data, nullptr);
    // The records keep the process id of the agent that wrote them, although another daemon run
    // publishes them.
    EXPECT_EQ(data->pid, pid);
    RecordChecker checker(kProducers);
    feed(*data, checker);
    EXPECT_TRUE(checker.matches(*written));
    EXPECT_TRUE(second.waitForLog("of an earlier run; publishing them first"));
}

TEST(exporter, aCredentialsFileThatDoesNotServeIsReportedWithoutItsContents) {
    // A server that takes only one nkey user (whose seed nobody here has):
    // it sends a nonce, so the client library reads the credentials file.
    konats::NodeOptions secured;
    secured.extraConfig =
        "authorization { users = [ { nkey: UAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPSBT2P } ] }\n";
    konats::NatsServer server(secured, false);
    ASSERT_TRUE(server.waitAccepting()) << server.log();
    TempDir files;
    const std::string credentials = files.path() + "/nats.creds";
    // Each half of the file carries a text of its own that the checks at the end look for in the
    // log, so a leak of either half is noticed.
    writeFile(credentials, "-----BEGIN NATS USER JWT-----\nnot-a-jwt-SECRETSEED\n------END NATS USER JWT------\n"
                           "SUAEL6GG2L2HIF7DUGZJGMRUFKXELGGYFMHF76UO2AYBG3K4YLWR3FKC2Q\n");
    Daemon daemon(exportingDaemon(server.url(), "host-a", kHeadless, {{"natsCredentials", credentials}}));
    Client client(daemon);
    client.send(contextCommand(CMD_QUERY_PROCESS_LIST, 3));
    EXPECT_TRUE(client.waitFor(CMD_PROCESS_LIST, 3));
    // The library retries a refused connection like an unreachable server.
    ASSERT_TRUE(daemon.waitForLog("The exporter cannot reach NATS")) << daemon.serviceLog();
    // Gives the retries time to log again before the warnings are counted.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(countRecords(daemon, "WARNING", "NATS"), 1);
    const std::string log = daemon.serviceLog();
    EXPECT_EQ(log.find("SECRETSEED"), std::string::npos);
    EXPECT_EQ(log.find("SUAEL6GG"), std::string::npos);
}

TEST(exporter, aFullSpoolDropsTheOldestDataAndReportsTheLoss) {
    const uint16_t port = freePort();
    // 1 << 20 is 1048576 bytes, well below the amount written, so the spool must overflow.
    constexpr uint64_t kSpoolBytes = 1 << 20;
    Daemon daemon(exportingDaemon("nats://127.0.0.1:" + std::to_string(port), "host-a", kHeadless,
                                  {{"natsSpoolBytes", std::to_string(kSpoolBytes)}}));
    Client client(daemon);
    AgentProcess agent(daemon, "producer");
    ASSERT_TRUE(agent.waitFor("MONITOR kobuffer"));
    // About 30 MB: far more than what waits in memory and the spool.
    agent.send("write 4 20000 15000");
    auto written = agent.written(kProducers);
    ASSERT_TRUE(written);
    // Once the channel is drained, everything has reached the exporter.
    agent.send("release");
    ASSERT_TRUE(daemon.waitForLog("Returning from flushing thread after cleaning up storage"));

    auto counters = exporterCounters(client, agent.pid(), "producer");
    // Read while no server is there and after the channel has drained, so the number is final as
    // long as publishing causes no more drops; kept is worked out from it.
    const uint64_t dropped = counter(counters, "exporterDroppedUnits");
    EXPECT_GT(dropped, 0u);
    // Holds when the dropped records average more than one byte each, and would fail if units were
    // counted as bytes.
    EXPECT_GT(counter(counters, "exporterDroppedBytes"), dropped);
    // One WARNING for the drops of these few seconds, not one per batch.
    EXPECT_EQ(countRecords(daemon, "WARNING", "The exporter spool is full"), 1) << daemon.serviceLog();
    EXPECT_LE(directoryBytes(daemon.configDirectory() + "/spool/nats"), kSpoolBytes);

    konats::NodeOptions options;
    options.port = port;
    konats::NatsServer server(options);
    // With 100 records written and 70 dropped, exactly 30 must arrive: a loss missing from the
    // counter makes the wait run out, and a record counted as dropped but still sent breaks the
    // size check.
    const uint64_t kept = sum(*written) - dropped;
    ASSERT_TRUE(waitPublished(client, agent.pid(), "producer", kept, 30s)) << daemon.serviceLog();
    std::map<std::string, ChannelData> channels;
    ASSERT_TRUE(readChannels(server.url(), channels, true));
    const ChannelData *data = onlyChannel(channels);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->units.size(), kept);
    // What arrived is whole and in order, it ends with the newest record
    // written, and the gap in Ko-Seq shows where data went.
    std::vector<int64_t> last(kProducers, -1);
    // last starts at -1, so a producer's search begins at record 0. If its first unit is record 7,
    // the search stops at 7 and the next one begins at 8; a repeated 7 or a late 5 is then never
    // found and the search runs to the end.
    for (const std::string &unit : data->units) {
        ASSERT_FALSE(unit.empty());
        // A record begins with its producer's letter: 'B' gives 1. A byte below 'A' wraps to a
        // huge unsigned number, so the range check catches it as well.
        const uint32_t producer = static_cast<uint32_t>(unit[0] - 'A');
        ASSERT_LT(producer, kProducers);
        // The producer's next record that is this one: later than the last.
        int64_t number = last[producer] + 1;
        // Builds each candidate record anew and compares all of it, so a damaged unit matches
        // none. Skipped numbers are allowed, since they may be dropped records.
        while (number < (*written)[producer] && dctest::record(producer, static_cast<uint32_t>(number)) != unit)
            ++number;
        ASSERT_LT(number, static_cast<int64_t>((*written)[producer])) << "a record out of order or damaged";
        last[producer] = number;
    }
    // Only the producer of the final unit is checked for its newest record: with 500 written, its
    // last number must be 499. The others may have finished earlier.
    const uint32_t newest = static_cast<uint32_t>(data->units.back()[0] - 'A');
    EXPECT_EQ(last[newest], static_cast<int64_t>((*written)[newest]) - 1);
    // Numbers running from 1 without a gap would make the count equal to the last one. With 1, 2,
    // 6, 7 there are 4 numbers and the last is 7, so some are missing.
    EXPECT_LT(data->seqs.size(), data->seqs.back());
}

TEST(exporter, startsThatNameNoDataPortExportOnlyAndALogFileStillGetsEverything) {
    konats::NatsServer server;
    TempDir files;
    const std::string logFile = files.path() + "/logged.trcxml";
    Daemon daemon(exportingDaemon(server.url(), "host-a",
                                  "<Agent name=\"portless\"/><Agent name=\"local\"/>"
                                  "<Agent name=\"logged\" logFile=\"" + logFile + "\"/>"));
    Client client(daemon);
    struct Case {
        const char *agent;
        bool remote;
    } cases[] = {{"portless", true}, {"local", false}, {"logged", false}};
    // Holding pointers keeps each agent in place while the vector grows, and all of them alive
    // until their process ids are compared with the channels.
    std::vector<std::unique_ptr<AgentProcess>> agents;
    std::vector<std::vector<uint32_t>> writes;
    // Each agent gets its own context, 40 to 42, so a wait for CMD_AGENT_ACTIVE cannot be met by
    // the reply to an earlier agent.
    uint32_t context = 40;
    for (const Case &c : cases) {
        agents.push_back(std::make_unique<AgentProcess>(daemon, c.agent));
        AgentProcess &agent = *agents.back();
        ASSERT_TRUE(agent.waitFor("REGISTERED"));
        client.send(agentCommand(CMD_ATTACH_TO_AGENT, context, agent.pid(), c.agent));
        ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, context));
        // The remote start passes port 0, the local one has no port argument; both must still lead
        // to monitoring and export.
        client.send(c.remote ? startRemote(context, agent.pid(), c.agent, 0) : startLocal(context, agent.pid(), c.agent));
        ASSERT_TRUE(agent.waitFor("MONITOR kobuffer")) << c.agent << "\n" << daemon.serviceLog();
        agent.send("write 2 300 1000000 5");
        auto written = agent.written(2);
        ASSERT_TRUE(written);
        writes.push_back(*written);
        ASSERT_TRUE(waitPublished(client, agent.pid(), c.agent, sum(*written))) << c.agent;
        ++context;
    }
    // None of the three starts may be answered with an error for lacking a port.
    EXPECT_FALSE(client.waitFor(CMD_ERROR_STRING, 200ms));
    std::map<std::string, ChannelData> channels;
    ASSERT_TRUE(readChannels(server.url(), channels));
    ASSERT_EQ(channels.size(), 3u);
    for (size_t i = 0; i < agents.size(); ++i) {
        RecordChecker checker(2);
        // The map is ordered by channel id, not by start order, so the process id decides which
        // channel belongs to which agent. With no matching channel the checker stays empty and the
        // comparison fails.
        for (const auto &[id, data] : channels)
            if (data.pid == agents[i]->pid()) feed(data, checker);
        EXPECT_TRUE(checker.matches(writes[i])) << cases[i].agent;
    }
    // The last agent must be "logged", the one with a log file, so its case has to stay at the end
    // of the table. The file is read only after the drain, as it could be incomplete before.
    agents.back()->send("release");
    ASSERT_TRUE(daemon.waitForLog("Returning from flushing thread after cleaning up storage"));
    RecordChecker fileChecker(2);
    dctest::checkLogFile(logFile, fileChecker);
    EXPECT_TRUE(fileChecker.matches(writes.back()));
}

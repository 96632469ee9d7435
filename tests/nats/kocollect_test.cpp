// kocollect against a real nats-server: every batch lands exactly once, in
// order, in its agent's file; a collector killed at random moments resumes
// without loss or duplicates; hostile messages never leave the directory
// nor half a unit; batches out of order are put back in order, gaps are
// reported and a batch that comes after its gap was reported is still
// written; standard output feeds kotrace; a cluster node killed while
// collecting loses nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <nats/nats.h>

#include "ko_nats.h"
#include "kotransport.h"
#include "trace_fixture.h"

using namespace konats;
namespace fs = std::filesystem;

namespace {

// The agents of a small fleet and what their files must hold.
struct Fleet {
    // One stream per combination of host, pid and name, with the name changing fastest. With two
    // of each, index 3 is the first host, second pid, second name.
    std::vector<AgentStream> agents;
    // Grows when a batch is made, not when it is published, so it is right only once everything
    // made has also reached the stream.
    std::map<std::string, std::string> expected;  // relative path -> content

    Fleet(const std::vector<std::string> &hosts, const std::vector<uint32_t> &pids,
          const std::vector<std::string> &names) {
        for (const auto &host : hosts)
            for (uint32_t pid : pids)
                for (const auto &name : names) agents.emplace_back("ko", host, pid, name);
    }
    // Host and agent go through the same subjectToken as in the subject, so "my agent" is looked
    // for as my_agent.trcxml.
    static std::string pathOf(const AgentStream &a) {
        return subjectToken(a.host()) + "/" + std::to_string(a.pid()) + "/" + subjectToken(a.agent()) + ".trcxml";
    }
    // The next batch of agent i: 1 to 4 numbered records of varied length.
    Batch next(size_t i) {
        AgentStream &a = agents[i];
        std::vector<std::string> units;
        // Read before a.next() moves the number on, so the records carry the number of the batch
        // they travel in.
        uint64_t seq = a.lastSeq() + 1;
        // Batch 1 has two units, batch 3 has four and batch 4 has one.
        for (uint64_t u = 0; u < 1 + seq % 4; ++u) {
            // Agent, batch and unit make each record unique, so a lost, repeated or swapped one
            // changes the file. The padding varies the length: batch 9, unit 0 gets 333 % 300 = 33
            // characters.
            std::string record = "<rec agent=\"" + std::to_string(i) + "\" batch=\"" + std::to_string(seq) +
                                 "\" unit=\"" + std::to_string(u) + "\" pad=\"" +
                                 std::string((seq * 37 + u * 11) % 300, 'p') + "\"/>";
            units.push_back(record);
            // Appended in the order of making, which is batch number order, whatever order the
            // batches are published in later.
            expected[pathOf(a)] += record + "\n";
        }
        return a.next(units);
    }
};

// Every regular file under dir but the collector's own state files,
// relative path -> content.
std::map<std::string, std::string> filesUnder(const std::string &dir) {
    std::map<std::string, std::string> files;
    // The collector may not have created the directory yet when a test polls, and that counts as
    // no files.
    if (!fs::exists(dir)) return files;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::string relative = fs::relative(entry.path(), dir).string();
        // rfind with position 0 tests for a prefix. The path is relative, so only names at the top
        // of the directory are skipped.
        if (relative.rfind(".kocollect-", 0) == 0) continue;
        files[relative] = koe2e::readFile(entry.path().string());
    }
    return files;
}

// Fixes what the runs have in common, program, servers and durable, and puts the options of the
// test after it.
std::vector<std::string> collectorArgs(const std::string &urls, const std::string &durable,
                                       const std::vector<std::string> &more) {
    std::vector<std::string> args = {kocollectProgram(), "-s", urls, "-d", durable};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Publishes one batch after another, so the order of the vector is the order in the stream.
void publishAll(Publisher &publisher, const std::vector<Batch> &batches) {
    for (const auto &batch : batches) {
        std::string error;
        // Ends this helper at the first failure, not the calling test, which goes on and then
        // fails on its own comparisons.
        ASSERT_TRUE(publisher.publish(batch, 20s, &error)) << error;
    }
}

// A human-readable diff hint: the first path whose content differs.
std::string firstDifference(const std::map<std::string, std::string> &want,
                            const std::map<std::string, std::string> &got) {
    // Reports only sizes for a difference in content, as the files can be large. The map is
    // sorted, so the path named is the first in alphabetical order.
    for (const auto &[path, content] : want) {
        auto found = got.find(path);
        if (found == got.end()) return "missing " + path;
        if (found->second != content)
            return path + ": " + std::to_string(found->second.size()) + " bytes instead of " +
                   std::to_string(content.size());
    }
    // The second pass finds files nobody expected, which the first cannot see.
    for (const auto &[path, content] : got)
        if (want.find(path) == want.end()) return "unexpected " + path;
    return "";
}

// Gives each test a server, a stream KO for subjects under ko, and a work directory of its own, so
// durables and batch numbers cannot meet between tests.
class KocollectTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure here keeps the test body from running against a server without a stream.
        ASSERT_TRUE(createStream(server.url(), "KO", "ko", 1, &error)) << error;
    }
    std::string out() const { return work.path() + "/out"; }

    koe2e::TempDir work;
    NatsServer server;
};

}  // namespace

TEST_F(KocollectTest, collectsEveryBatchExactlyOnceInOrderIntoPerAgentFiles) {
    // Eight agents from two hosts, two pids and two names. The dots in one host and the space in
    // one name make the mapping to tokens matter.
    Fleet fleet({"hostA", "host-b.example.com"}, {100, 4711}, {"jtracer", "my agent"});
    Publisher publisher(server.url());
    std::vector<Batch> batches;
    for (int round = 0; round < 25; ++round)
        for (size_t i = 0; i < fleet.agents.size(); ++i) batches.push_back(fleet.next(i));
    publishAll(publisher, batches);

    {
        // With --once 1 the collector ends by itself after a second without messages, so wait()
        // also means that it has caught up.
        Program collector(collectorArgs(server.url(), "c1", {"--once", "1", "-o", out(), "ko.>"}), work.path());
        EXPECT_EQ(collector.wait(), 0) << collector.standardError();
        EXPECT_EQ(collector.standardError().find("WARNING"), std::string::npos) << collector.standardError();
    }
    auto files = filesUnder(out());
    EXPECT_EQ(files.size(), 8u);
    EXPECT_TRUE(files.count("host-b_example_com/4711/my_agent.trcxml"));
    EXPECT_EQ(files, fleet.expected) << firstDifference(fleet.expected, files);

    // A later run takes up only what came since.
    batches.clear();
    // The expectation keeps growing, so the comparison below covers both runs: batches written
    // again or left out by the second would show in the same files.
    for (int round = 0; round < 10; ++round)
        for (size_t i = 0; i < fleet.agents.size(); ++i) batches.push_back(fleet.next(i));
    publishAll(publisher, batches);
    // The same durable and output directory as before; these are what lets the run continue
    // instead of starting over.
    Program again(collectorArgs(server.url(), "c1", {"--once", "1", "-o", out(), "ko.>"}), work.path());
    EXPECT_EQ(again.wait(), 0) << again.standardError();
    files = filesUnder(out());
    EXPECT_EQ(files, fleet.expected) << firstDifference(fleet.expected, files);

    // A filter takes one host's agents only, under a durable of its own.
    std::string hostOnly = work.path() + "/hostA";
    // A new durable starts from the beginning of the stream, so this run sees the batches the
    // first one already acknowledged.
    Program filtered(collectorArgs(server.url(), "onlyA", {"--once", "1", "-o", hostOnly, "ko.hostA.*.*"}),
                     work.path());
    EXPECT_EQ(filtered.wait(), 0) << filtered.standardError();
    auto onlyA = filesUnder(hostOnly);
    // Two pids times two names of hostA.
    EXPECT_EQ(onlyA.size(), 4u);
    for (const auto &[path, content] : onlyA) {
        EXPECT_EQ(path.rfind("hostA/", 0), 0u) << path;
        EXPECT_EQ(content, fleet.expected[path]);
    }
}

TEST_F(KocollectTest, killedAtRandomMomentsResumesWithoutLossOrDuplicates) {
    // Four agents and 500 rounds make 2000 batches.
    Fleet fleet({"h1", "h2"}, {1}, {"a", "b"});
    std::vector<Batch> batches;
    for (int round = 0; round < 500; ++round)
        for (size_t i = 0; i < fleet.agents.size(); ++i) batches.push_back(fleet.next(i));
    // Taken once all batches are made. Below it tells a run killed in the middle from one killed
    // after everything was written.
    size_t total = 0;
    for (const auto &[path, content] : fleet.expected) total += content.size();
    // The publishing thread only raises this flag; the main thread checks it after the join.
    std::atomic<bool> publishFailed{false};
    // Half is waiting before the first collector starts (so kills strike
    // while it catches up, between writing and committing), the rest comes
    // while collectors run.
    size_t backlog = batches.size() * 3 / 4;
    {
        Publisher publisher(server.url());
        publishAll(publisher, std::vector<Batch>(batches.begin(), batches.begin() + static_cast<long>(backlog)));
    }
    // The thread has a connection of its own and shares only the finished vector, which nobody
    // changes any more, and the atomic flag.
    std::thread publishing([&] {
        Publisher publisher(server.url());
        for (size_t i = backlog; i < batches.size(); ++i) {
            if (!publisher.publish(batches[i])) {
                publishFailed = true;
                return;
            }
            // Ten pauses over the last 500 batches, so that publishing stretches over several
            // collector runs.
            if (i % 50 == 0) std::this_thread::sleep_for(30ms);
        }
    });

    // A new seed each time, shown on failure so that the pauses can be repeated. The exact moment
    // of a kill still depends on the machine.
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause(30, 300);
    std::string warnings;
    size_t writtenBefore = 0;
    int killedMidStream = 0;  // runs killed after writing some, but not all
    for (int run = 0; run < 8; ++run) {
        // Fetching two messages at a time gives many small rounds of write and commit for a kill
        // to land between. With an ack wait of 60 s, deliveries left open by a kill do not come
        // back through the timeout in time for the next run.
        Program collector(collectorArgs(server.url(), "killme", {"--batch", "2", "--ack-wait", "60", "-o", out(), "ko.>"}),
                          work.path());
        std::this_thread::sleep_for(Millis(pause(random)));
        collector.kill();
        warnings += collector.standardError();
        size_t bytes = 0;
        for (const auto &[path, content] : filesUnder(out())) bytes += content.size();
        // Counts a run only if it added bytes and there was still something left to write; a kill
        // during start-up proves nothing.
        if (bytes > writtenBefore && bytes < total) ++killedMidStream;
        writtenBefore = bytes;
    }
    // The join must come before the first ASSERT: returning from the test with a joinable thread
    // would end the whole process.
    publishing.join();
    ASSERT_FALSE(publishFailed);
    // The run that is allowed to finish takes up whatever the eight kills left behind.
    Program last(collectorArgs(server.url(), "killme", {"--once", "1.5", "-o", out(), "ko.>"}), work.path());
    EXPECT_EQ(last.wait(), 0) << last.standardError();
    warnings += last.standardError();
    auto files = filesUnder(out());
    EXPECT_EQ(files, fleet.expected) << "seed " << seed << ": " << firstDifference(fleet.expected, files);
    // Guards the test itself. If the machine were so fast or slow that no kill struck during
    // writing, the comparison above would pass without having tested anything.
    EXPECT_GE(killedMidStream, 2) << "the kills should have struck while data was coming";
    // A restart must not mistake batches it has already written, or that are still to come, for a
    // gap.
    EXPECT_EQ(warnings.find("missing"), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find("refused"), std::string::npos) << warnings;
}

TEST_F(KocollectTest, deliveriesAKilledCollectorLeftUnacknowledgedComeAgainAtOnce) {
    Fleet fleet({"h"}, {1}, {"a"});
    Publisher publisher(server.url());
    std::vector<Batch> batches;
    for (int i = 0; i < 20; ++i) batches.push_back(fleet.next(0));
    publishAll(publisher, batches);
    {
        // This run creates the consumer with its 60 s ack wait, which the rest of the test depends
        // on.
        Program first(collectorArgs(server.url(), "c1", {"--once", "1", "--ack-wait", "60", "-o", out(), "ko.>"}), work.path());
        ASSERT_EQ(first.wait(), 0) << first.standardError();
    }
    batches.clear();
    for (int i = 0; i < 20; ++i) batches.push_back(fleet.next(0));
    publishAll(publisher, batches);
    // A collector that fetched the new batches and died before writing
    // them: they stay delivered, unacknowledged, for the 60 s ack wait.
    {
        jsSubOptions options;
        jsSubOptions_Init(&options);
        // Naming stream and consumer binds the subscription to the existing c1 instead of creating
        // a new consumer.
        options.Stream = "KO";
        options.Consumer = "c1";
        natsSubscription *subscription = nullptr;
        ASSERT_EQ(js_PullSubscribe(&subscription, publisher.connection().js(), "ko.>", "c1", nullptr, &options, nullptr),
                  NATS_OK);
        natsMsgList list{nullptr, 0};
        // Up to 20 messages, waiting at most 5 s.
        ASSERT_EQ(natsSubscription_Fetch(&list, subscription, 20, 5000, nullptr), NATS_OK);
        // All 20 new batches must be out on delivery, otherwise the second collector would simply
        // receive the rest as new ones.
        EXPECT_EQ(list.Count, 20);
        // Destroyed without an acknowledgement, so the server goes on counting them as delivered
        // and pending.
        natsMsgList_Destroy(&list);
        natsSubscription_Destroy(subscription);
    }
    Program second(collectorArgs(server.url(), "c1", {"--once", "1", "-o", out(), "ko.>"}), work.path());
    // Well below the 60 s ack wait, so the run cannot pass by waiting for the timeout. Had it gone
    // idle and ended without the pending batches, the files would lack the second twenty.
    EXPECT_EQ(second.wait(20s), 0) << second.standardError();
    auto files = filesUnder(out());
    EXPECT_EQ(files, fleet.expected) << firstDifference(fleet.expected, files);
}

TEST_F(KocollectTest, hostileMessagesNeverLeaveTheDirectoryNorHalfAUnit) {
    Publisher publisher(server.url());
    AgentStream good("ko", "hostA", 10, "agent");
    std::string expected;
    // Adds the units to the expectation and builds the batch in one step, so only good content is
    // expected in the file.
    auto goodBatch = [&](const std::vector<std::string> &units) {
        for (const auto &u : units) expected += u + "\n";
        return good.next(units);
    };
    std::vector<Batch> batches = {goodBatch({"<one/>", "<two/>"})};

    // The first batch of a new stream, sound in itself, with the subject replaced afterwards.
    // Subject and Ko-Host can therefore contradict each other, and the log speaks of Ko-Seq 1.
    auto hostile = [&](const std::string &subject, const std::string &host) {
        AgentStream other("ko", host, 10, "agent");
        Batch b = other.next({"<evil/>", "<evil2/>"});
        b.subject = subject;
        return b;
    };
    Batch badHeader = hostile("ko.hostA.10.agent", "hostA");
    // The first unit is a header and the 7 bytes of "<evil/>", so this is the first byte of the
    // second header. The refusal names it as byte 17.
    badHeader.payload[KOTRANSPORT_UNIT_HEADER_SIZE + 7] = 'X';  // the second unit's marker
    batches.push_back(badHeader);
    Batch truncated = hostile("ko.hostA.10.agent", "hostA");
    // "<evil2/>" has 8 bytes and the header still claims them, but 5 are left.
    truncated.payload.resize(truncated.payload.size() - 3);  // the last unit's length runs past the end
    batches.push_back(truncated);
    Batch cutAtBoundary = hostile("ko.hostA.10.agent", "hostA");
    // The payload is well formed by itself; only Ko-Units, still 2, gives the cut away.
    cutAtBoundary.payload.resize(KOTRANSPORT_UNIT_HEADER_SIZE + 7);  // one whole unit of the two it declares
    batches.push_back(cutAtBoundary);
    batches.push_back(hostile("ko.hostA.10.agent", ".."));              // Ko-Host ".." against token hostA
    batches.push_back(hostile("ko.hostA.10.a/b", "hostA"));             // a slash in the agent token
    batches.push_back(hostile("ko.*.10.agent", "*"));                   // a wildcard as host token
    Batch traversal = hostile("ko.hostA.10.agent", "hostA");
    // Changes the header in place and leaves the rest sound, so the refusal comes from the channel
    // alone.
    for (auto &[key, value] : traversal.headers)
        if (key == "Ko-Channel") value = "../../../../tmp/x";
    batches.push_back(traversal);
    // A host named "../.." is a safe token once sanitized, as the exporter sends it.
    AgentStream dotted("ko", "../..", 10, "agent");
    // Each of the five characters of "../.." becomes an underscore, which gives the directory
    // _____ expected below.
    batches.push_back(dotted.next({"<dots/>"}));
    // Sent after the hostile ones and from the first good agent, to show that refusals neither
    // stop the collection nor disturb the channel's order.
    batches.push_back(goodBatch({"<three/>"}));
    publishAll(publisher, batches);

    Program collector(collectorArgs(server.url(), "c1", {"--once", "1", "-o", out(), "ko.>"}), work.path());
    // Status 4 tells a run that ended normally but had something to report from a clean one, which
    // gives 0.
    EXPECT_EQ(collector.wait(), 4) << collector.standardError();
    std::string errors = collector.standardError();
    EXPECT_NE(errors.find("WARNING: ko.hostA.10.agent Ko-Seq 1: refused, nothing written: no unit header at byte 17"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("claims"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Ko-Units says 2 but the payload holds 1"), std::string::npos) << errors;
    EXPECT_NE(errors.find("ko.hostA.10.a/b"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Ko-Channel is missing or not a UUID"), std::string::npos) << errors;
    size_t refusals = 0;
    for (size_t at = errors.find("refused"); at != std::string::npos; at = errors.find("refused", at + 1)) ++refusals;
    // Bad marker, truncated, cut at the boundary, host "..", slash, wildcard and channel: one
    // refusal for each hostile batch and none for the three good ones.
    EXPECT_EQ(refusals, 7u) << errors;

    // Two of the refused batches carry the subject of the good agent with nothing wrong but their
    // payload, so a unit written too early would appear in this very file.
    std::map<std::string, std::string> want = {{"hostA/10/agent.trcxml", expected},
                                               {"_____/10/agent.trcxml", "<dots/>\n"}};
    auto files = filesUnder(out());
    EXPECT_EQ(files, want) << firstDifference(want, files);
    // Nothing appeared beside the output directory.
    std::set<std::string> beside;
    for (const auto &entry : fs::directory_iterator(work.path())) beside.insert(entry.path().filename().string());
    for (const auto &name : beside)
        EXPECT_TRUE(name == "out" || name.rfind("program", 0) == 0) << name;
    // The place the forged Ko-Channel points to.
    EXPECT_FALSE(fs::exists("/tmp/x"));
}

TEST_F(KocollectTest, aGapInTheBatchNumbersIsReportedAndWhatFollowsWritten) {
    Fleet fleet({"h"}, {5}, {"a"});
    Publisher publisher(server.url());
    // Elements of a braced list are evaluated from left to right, so these are batches 1 and 2 in
    // that order.
    publishAll(publisher, {fleet.next(0), fleet.next(0)});
    // Moves the batch number on without making a batch, so the next one is number 5.
    fleet.agents[0].skip(2);  // batches 3 and 4 were dropped by the exporter's spool
    publishAll(publisher, {fleet.next(0)});
    // The dropped batches' records are not expected: rebuild the expectation
    // from what was published.
    std::string expected;
    // Read back from the stream itself, so the expectation is what the server stored, in stream
    // order.
    for (const auto &m : readStream(server.url())) {
        std::vector<std::string> units;
        ASSERT_TRUE(decodeUnits(m.payload, &units));
        for (const auto &u : units) expected += u + "\n";
    }
    Program collector(collectorArgs(server.url(), "c1", {"--once", "1", "--gap-wait", "0.5", "-o", out(), "ko.>"}),
                      work.path());
    // A gap gives status 4 even though everything available was written.
    EXPECT_EQ(collector.wait(), 4) << collector.standardError();
    // The report names the missing range and both neighbours: 5 arrived, 2 was the last one
    // written.
    EXPECT_NE(collector.standardError().find("batches 3 to 4 are missing (Ko-Seq 5 follows 2"), std::string::npos)
        << collector.standardError();
    // Batch 5 must follow batch 2 in the file once the gap has been given up.
    EXPECT_EQ(koe2e::readFile(out() + "/h/5/a.trcxml"), expected);
}

// Batches of one channel published in the order given (each a batch number
// of the channel, 1-based); what the agent's file must hold comes in batch
// order.
std::vector<Batch> inOrder(Fleet &fleet, size_t agent, const std::vector<int> &order) {
    // Makes all batches first, in number order, so that fleet.expected holds the order the file
    // must have; the second loop then picks them in the order of publishing.
    std::vector<Batch> made;
    for (size_t i = 0; i < order.size(); ++i) made.push_back(fleet.next(agent));
    std::vector<Batch> published;
    // Works only for an agent that has made no batch before, as number n is taken from index n -
    // 1. For {3, 4, 5, 1, 2} the first one published is made[2]. A number beyond the count makes
    // at() throw.
    for (int seq : order) published.push_back(made.at(static_cast<size_t>(seq - 1)));
    return published;
}

// The content of batches, in the order given, as the collector writes it.
std::string contentOf(const std::vector<Batch> &batches) {
    // Unlike fleet.expected this follows the order of the argument, so it can describe files with
    // a gap or a late batch.
    std::string content;
    for (const auto &batch : batches) {
        std::vector<std::string> units;
        EXPECT_TRUE(decodeUnits(batch.payload, &units));
        for (const auto &u : units) content += u + "\n";
    }
    return content;
}

TEST_F(KocollectTest, batchesThatReachTheStreamOutOfOrderAreWrittenInBatchOrder) {
    // Each agent's channel reaches the stream in another order (a batch
    // refused during a leader change and sent again after later ones).
    const std::vector<std::vector<int>> orders = {
        {1, 2, 4, 5, 3, 6}, {2, 1, 3}, {1, 3, 2, 5, 4, 7, 6}, {1, 2, 3, 4}, {3, 4, 5, 1, 2}};
    // One agent for each entry of orders, matched by index; a3 is the one whose batches arrive in
    // order.
    Fleet fleet({"h"}, {1}, {"a0", "a1", "a2", "a3", "a4"});
    std::vector<std::vector<Batch>> perAgent;
    for (size_t i = 0; i < orders.size(); ++i) perAgent.push_back(inOrder(fleet, i, orders[i]));
    // Interleaved, so every channel's hold-back overlaps the others'.
    std::vector<Batch> batches;
    // Seven is the length of the longest order; shorter ones drop out of the later rounds. The
    // first round publishes batches 1, 2, 1, 1 and 3 of the five agents.
    for (size_t round = 0; round < 7; ++round)
        for (const auto &agent : perAgent)
            if (round < agent.size()) batches.push_back(agent[round]);
    Publisher publisher(server.url());
    publishAll(publisher, batches);

    // One message per fetch: the missing batch comes in a later fetch than
    // the ones held back for it.
    Program collector(
        collectorArgs(server.url(), "c1", {"--once", "1", "--batch", "1", "--gap-wait", "10", "-o", out(), "ko.>"}),
        work.path());
    // Status 0 and no warning: a gap that closes within the wait is no event worth reporting.
    EXPECT_EQ(collector.wait(30s), 0) << collector.standardError();
    EXPECT_EQ(collector.standardError().find("WARNING"), std::string::npos) << collector.standardError();
    auto files = filesUnder(out());
    EXPECT_EQ(files, fleet.expected) << firstDifference(fleet.expected, files);
}

TEST_F(KocollectTest, aBatchComingAfterItsGapWasReportedIsAppendedOnceWithAWarning) {
    Fleet fleet({"h"}, {7}, {"a"});
    std::vector<Batch> batches;
    for (int i = 0; i < 6; ++i) batches.push_back(fleet.next(0));
    Publisher publisher(server.url());
    // Batches 1, 2, 4 and 5; the indices are one lower than the numbers. Batch 3 is held for
    // later.
    publishAll(publisher, {batches[0], batches[1], batches[3], batches[4]});
    std::string file = out() + "/h/7/a.trcxml", state = out() + "/.kocollect-c1.state";
    // One complete run of the same collector, which ends when idle. An empty message demands a run
    // without any warning.
    auto run = [&](int status, const std::string &message) {
        Program collector(collectorArgs(server.url(), "c1", {"--once", "0.5", "--gap-wait", "0.3", "-o", out(), "ko.>"}),
                          work.path());
        EXPECT_EQ(collector.wait(30s), status) << collector.standardError();
        if (message.empty())
            EXPECT_EQ(collector.standardError().find("WARNING"), std::string::npos) << collector.standardError();
        else
            EXPECT_NE(collector.standardError().find(message), std::string::npos) << collector.standardError();
    };
    run(4, "batches 3 to 3 are missing (Ko-Seq 4 follows 2");
    // After the wait, 4 and 5 are written behind 2, so batch 3 can no longer get its proper place.
    EXPECT_EQ(koe2e::readFile(file), contentOf({batches[0], batches[1], batches[3], batches[4]}));
    std::string channel = batches[0].header("Ko-Channel");
    // The gap is kept in the state file as a range from 3 to 3. Without it a later run would take
    // batch 3 for a duplicate, being below the last number written.
    EXPECT_NE(koe2e::readFile(state).find("missing " + channel + " 3 3\n"), std::string::npos) << koe2e::readFile(state);
    run(0, "");  // a restart between the report and the late batch

    // Batch 3 comes after all, twice (the second time as a delivery of a
    // message stored again under another id), and then batch 6.
    Batch again = batches[2];
    // JetStream drops a message whose Nats-Msg-Id it has seen recently; another id gets the second
    // copy stored, so the collector has to recognise it by its batch number.
    for (auto &[key, value] : again.headers)
        if (key == "Nats-Msg-Id") value += "-again";
    publishAll(publisher, {batches[2], again, batches[5]});
    run(4, "batch 3, reported missing before, came late and is written out of order (after batch 5)");
    // Batch 3 stands once, after 5, and batch 6 follows as the next in order. The second copy
    // leaves no trace.
    std::string want = contentOf({batches[0], batches[1], batches[3], batches[4], batches[2], batches[5]});
    EXPECT_EQ(koe2e::readFile(file), want);
    // Writing the late batch also takes it off the list, which is what makes the second copy a
    // duplicate.
    EXPECT_EQ(koe2e::readFile(state).find("missing "), std::string::npos) << koe2e::readFile(state);
    run(0, "");
    // A further run has nothing to add.
    EXPECT_EQ(koe2e::readFile(file), want);
}

TEST_F(KocollectTest, aFullHoldBackGivesUpItsGapWithoutWaiting) {
    Fleet fleet({"h"}, {1}, {"a"});
    std::vector<Batch> batches;
    for (int i = 0; i < 12; ++i) batches.push_back(fleet.next(0));
    std::vector<Batch> published(batches.begin(), batches.end());
    // Index 1 is batch 2, so 3 to 12 all arrive after the gap.
    published.erase(published.begin() + 1);  // batch 2 never comes
    Publisher publisher(server.url());
    publishAll(publisher, published);
    // A gap wait no run of this test outlasts: only the bound ends it.
    Program collector(collectorArgs(server.url(), "c1",
                                    {"--once", "0.5", "--gap-wait", "600", "--hold-bytes", "2000", "-o", out(), "ko.>"}),
                      work.path());
    // The records of batches 3 to 6 alone come to 2158 bytes, so the bound of 2000 is passed with
    // batches still to come. Ending within 30 s shows that the 600 s wait was cut short.
    EXPECT_EQ(collector.wait(30s), 4) << collector.standardError();
    EXPECT_NE(collector.standardError().find("batches 2 to 2 are missing (Ko-Seq 3 follows 1; the exporter may have "
                                             "dropped them; the batches held back reached their bound)"),
              std::string::npos)
        << collector.standardError();
    // Giving up the gap releases the held batches in order, with nothing lost to the bound.
    EXPECT_EQ(koe2e::readFile(out() + "/h/1/a.trcxml"), contentOf(published));
}

TEST_F(KocollectTest, killedWhileBatchesAreHeldBackLosesAndDuplicatesNothing) {
    Fleet fleet({"h"}, {3}, {"a", "b"});
    // The positions follow the publishing order, so a[4] is batch 3 and a[5] is batch 6.
    std::vector<Batch> a = inOrder(fleet, 0, {1, 2, 4, 5, 3, 6});
    std::vector<Batch> b;
    for (int i = 0; i < 6; ++i) b.push_back(fleet.next(1));
    Publisher publisher(server.url());
    // Agent b has no gap and is mixed in, so its progress is committed while batches of a are
    // held.
    publishAll(publisher, {a[0], a[1], b[0], a[2], b[1], a[3], b[2]});  // a: 1, 2, 4, 5
    std::string fileA = out() + "/h/3/a.trcxml", fileB = out() + "/h/3/b.trcxml";
    // The second run finds 4 and 5 delivered before but not written. It must hold them back again,
    // neither write them early nor lose them.
    for (int run = 0; run < 2; ++run) {
        Program collector(collectorArgs(server.url(), "c1", {"--gap-wait", "600", "-o", out(), "ko.>"}), work.path());
        // Batches 1 and 2 of a and what b has are written; 4 and 5 wait.
        std::string wantA = contentOf({a[0], a[1]}), wantB = contentOf({b[0], b[1], b[2]});
        // Polls for the expected content up to a deadline; if it is never reached, the checks
        // after the kill fail and show why.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while ((!fs::exists(fileA) || koe2e::readFile(fileA) != wantA || !fs::exists(fileB) ||
                koe2e::readFile(fileB) != wantB) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        // Time for a mistake to show: batches 4 and 5 written too early would land in the file
        // now.
        std::this_thread::sleep_for(300ms);
        collector.kill();
        EXPECT_EQ(koe2e::readFile(fileA), wantA) << collector.standardError();
        EXPECT_EQ(koe2e::readFile(fileB), wantB) << collector.standardError();
        EXPECT_EQ(collector.standardError().find("WARNING"), std::string::npos) << collector.standardError();
    }
    // Batch 3 closes the gap, so the last run can write 3, 4, 5 and 6 in order.
    publishAll(publisher, {a[4], b[3], b[4], a[5], b[5]});  // a: 3, 6
    Program last(collectorArgs(server.url(), "c1", {"--once", "1", "-o", out(), "ko.>"}), work.path());
    // Status 0 without a warning: two kills while batches were held must not turn into a reported
    // gap.
    EXPECT_EQ(last.wait(30s), 0) << last.standardError();
    EXPECT_EQ(last.standardError().find("WARNING"), std::string::npos) << last.standardError();
    auto files = filesUnder(out());
    EXPECT_EQ(files, fleet.expected) << firstDifference(fleet.expected, files);
}

TEST_F(KocollectTest, aSecondChannelKeepsFlowingWhileTheFirstWaitsOnAGap) {
    Fleet fleet({"h"}, {9}, {"waits", "flows"});
    // Batch 2 is kept until the end of the test; until then batch 3 has to wait.
    std::vector<Batch> waits = inOrder(fleet, 0, {1, 3, 2});
    std::vector<Batch> flows;
    for (int i = 0; i < 40; ++i) flows.push_back(fleet.next(1));
    // No --once, so the collector keeps running until it gets a signal, and the long gap wait
    // keeps the gap open.
    Program collector(collectorArgs(server.url(), "c1", {"--gap-wait", "600", "-o", out(), "ko.>"}), work.path());
    Publisher publisher(server.url());
    publishAll(publisher, {waits[0], waits[1]});
    publishAll(publisher, flows);
    std::string fileWaits = out() + "/h/9/waits.trcxml", fileFlows = out() + "/h/9/flows.trcxml";
    // Every batch of the second channel is written and acknowledged; of the
    // first only batch 1 is written and batch 3 waits, unacknowledged.
    std::string wantFlows = contentOf(flows);
    // Stays -1 until the consumer's state has been read once, so it cannot pass for a real count.
    int64_t unacknowledged = -1;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        jsConsumerInfo *info = nullptr;
        // Fails as long as the collector has not created its consumer; the loop then simply tries
        // again.
        if (js_GetConsumerInfo(&info, publisher.connection().js(), "KO", "c1", nullptr, nullptr) == NATS_OK) {
            // The number of messages delivered but not acknowledged. One is left, batch 3 of the
            // waiting channel: acknowledging it before it is written would lose it in a crash.
            unacknowledged = info->NumAckPending;
            jsConsumerInfo_Destroy(info);
        }
        // Both conditions must hold in the same round, since the file can be complete before the
        // last acknowledgements have arrived.
        if (fs::exists(fileFlows) && koe2e::readFile(fileFlows) == wantFlows && unacknowledged == 1) break;
        std::this_thread::sleep_for(50ms);
    }
    // The existence test turns a missing file into an ordinary mismatch.
    EXPECT_EQ(fs::exists(fileFlows) ? koe2e::readFile(fileFlows) : "", wantFlows);
    EXPECT_EQ(unacknowledged, 1);
    EXPECT_EQ(koe2e::readFile(fileWaits), contentOf({waits[0]}));

    // Closes the gap while the collector runs, so batches 2 and 3 are written without a restart.
    publishAll(publisher, {waits[2]});
    deadline = std::chrono::steady_clock::now() + 20s;
    while (filesUnder(out()) != fleet.expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    // SIGINT asks for an orderly end, which must give status 0.
    collector.signal(SIGINT);
    EXPECT_EQ(collector.wait(), 0) << collector.standardError();
    EXPECT_EQ(collector.standardError().find("WARNING"), std::string::npos) << collector.standardError();
    auto files = filesUnder(out());
    EXPECT_EQ(files, fleet.expected) << firstDifference(fleet.expected, files);
}

TEST_F(KocollectTest, standardOutputFeedsKotraceSummary) {
    // A small trace of real trace records, one record per line.
    std::string tracePath = work.path() + "/workload.trcxml";
    kotrace_test::FixtureOptions options;
    options.head = false;
    kotrace_test::writeWorkloadTrace(tracePath, options);
    std::string trace = koe2e::readFile(tracePath);
    ASSERT_FALSE(trace.empty());
    // The loop below relies on this: without a final line feed, find would return npos, and end +
    // 1 would wrap to 0 and start over for ever.
    ASSERT_EQ(trace.back(), '\n');
    std::vector<std::string> records;
    for (size_t at = 0; at < trace.size();) {
        size_t end = trace.find('\n', at);
        // The record goes without its line feed, because the collector adds one after each unit;
        // that is how the output can equal the trace byte for byte.
        records.push_back(trace.substr(at, end - at));
        at = end + 1;
    }
    AgentStream agent("ko", "hostA", 321, "jtracer");
    std::vector<Batch> batches;
    // Seven records to a batch, the last batch taking what is left: 16 records would give 7, 7 and
    // 2.
    for (size_t i = 0; i < records.size(); i += 7)
        batches.push_back(agent.next(std::vector<std::string>(records.begin() + static_cast<long>(i),
                                                              records.begin() + static_cast<long>(std::min(records.size(), i + 7)))));
    Publisher publisher(server.url());
    publishAll(publisher, batches);

    // The filter is the full subject of the one agent. The "-" sends the content to standard
    // output, so anything else printed there would break the comparison.
    Program plain(collectorArgs(server.url(), "plain", {"--once", "1", "-", "ko.hostA.321.jtracer"}), work.path());
    EXPECT_EQ(plain.wait(), 0) << plain.standardError();
    EXPECT_EQ(plain.standardOutput(), trace);

    // A durable of its own, so this run gets the whole stream again. The output goes through
    // kotrace, and standardOutput() below is the summary it prints.
    Program piped(collectorArgs(server.url(), "piped", {"--once", "1", "-", "ko.hostA.321.jtracer"}), work.path(),
                  std::string("'") + KOTRACE_PATH + "' summary -");
    EXPECT_EQ(piped.wait(), 0) << piped.standardError();
    std::string summary = piped.standardOutput();
    // Finds a line of the form "name:  value" and returns the value. The search includes the line
    // feed before the name, so the name must start a line. For "records" the value is looked for 9
    // characters further on: line feed, seven letters and colon.
    auto field = [&](const std::string &name) {
        size_t at = summary.find("\n" + name + ":");
        if (at == std::string::npos) return std::string("(none)");
        size_t value = summary.find_first_not_of(' ', at + name.size() + 2);
        return summary.substr(value, summary.find('\n', value) - value);
    };
    // Each line sent must be counted as one record, so no unit was joined to another or split.
    EXPECT_EQ(field("records"), std::to_string(records.size())) << summary;
    EXPECT_EQ(field("problems"), "0") << summary << piped.standardError();
    EXPECT_EQ(field("threads"), "2") << summary;
    EXPECT_EQ(field("gc count"), "2") << summary;
}

TEST_F(KocollectTest, whatItCannotUseEndsItWithAClearMessage) {
    // What the collector is pointed at, and the status and message it must end with.
    struct Case {
        std::string urls, stream, durable, filter;
        int status;
        std::string message;
    };
    {
        // c1 exists with filter ko.>.
        Program first(collectorArgs(server.url(), "c1", {"--once", "0.2", "-o", out(), "ko.>"}), work.path());
        ASSERT_EQ(first.wait(), 0) << first.standardError();
    }
    // A server nobody runs, a stream that does not exist, and a durable that exists with another
    // filter. The last must be refused, because the filter is part of the consumer c1 created
    // above.
    std::vector<Case> cases = {
        {"nats://127.0.0.2:" + std::to_string(koe2e::freePort({"127.0.0.2"})), "KO", "c2", "ko.>", 2,
         "WARNING: cannot connect to NATS"},
        {server.url(), "NOSUCH", "c2", "ko.>", 2, "WARNING: stream NOSUCH does not exist; retrying"},
        {server.url(), "KO", "c1", "ko.hostA.>", 2, "consumer c1 of stream KO filters \"ko.>\", not \"ko.hostA.>\""},
    };
    for (const auto &c : cases) {
        Program collector(collectorArgs(c.urls, c.durable, {"--stream", c.stream, "--once", "0.5", "-o", out(), c.filter}),
                          work.path());
        EXPECT_EQ(collector.wait(), c.status) << c.message << "\n" << collector.standardError();
        std::string errors = collector.standardError();
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        // First and last occurrence are the same place, so the message stands there once, however
        // often the collector tried within its half second.
        EXPECT_EQ(errors.find(c.message), errors.rfind(c.message)) << "reported once: " << errors;
    }
    // A second collector on the same state is refused while the first runs.
    Program running(collectorArgs(server.url(), "c1", {"-o", out(), "ko.>"}), work.path());
    // Gives the first collector time to take hold of the state; otherwise the second might get
    // there first.
    std::this_thread::sleep_for(300ms);
    Program second(collectorArgs(server.url(), "c1", {"--once", "0.5", "-o", out(), "ko.>"}), work.path());
    // Status 3 sets a state in use apart from the status 2 of the cases above.
    EXPECT_EQ(second.wait(), 3) << second.standardError();
    EXPECT_NE(second.standardError().find("another kocollect uses this state"), std::string::npos)
        << second.standardError();
}

TEST_F(KocollectTest, keepsCollectingAcrossAServerKillAndRestart) {
    Fleet fleet({"h"}, {1}, {"a", "b"});
    std::vector<Batch> before, after;
    // Rounds 0 to 24 go to before and 25 to 49 to after, 50 batches each, with the batch numbers
    // running on across the outage.
    for (int round = 0; round < 50; ++round)
        for (size_t i = 0; i < fleet.agents.size(); ++i) (round < 25 ? before : after).push_back(fleet.next(i));
    // Runs without --once, as it must outlast the time in which the server is gone.
    Program collector(collectorArgs(server.url(), "c1", {"-o", out(), "ko.>"}), work.path());
    {
        // The scope closes this connection before the server is killed, so the collector is the
        // one client that has to live through the outage.
        Publisher publisher(server.url());
        publishAll(publisher, before);
    }
    std::this_thread::sleep_for(300ms);
    server.kill();
    std::this_thread::sleep_for(500ms);
    server.restart();
    {
        // A new connection, made after the restart; it does not depend on the old one recovering.
        Publisher publisher(server.url());
        publishAll(publisher, after);
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (filesUnder(out()) != fleet.expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    collector.signal(SIGINT);
    EXPECT_EQ(collector.wait(), 0) << collector.standardError();
    auto files = filesUnder(out());
    EXPECT_EQ(files, fleet.expected) << firstDifference(fleet.expected, files) << "\n" << collector.standardError();
    // Shows that the collector noticed the outage and came back by itself, so the test did not
    // pass merely because the restart went unseen.
    EXPECT_NE(collector.standardError().find("reconnected to"), std::string::npos) << collector.standardError();
}

// Does not use the fixture, since it needs a cluster instead of the single server.
TEST(KocollectCluster, aClusterNodeKilledWhileCollectingLosesNothing) {
    koe2e::TempDir work;
    NatsCluster cluster;
    std::string error;
    ASSERT_TRUE(createStream(cluster.urls(), "KO", "ko", 3, &error)) << error;
    // Two agents and 150 rounds make 300 batches.
    Fleet fleet({"h"}, {1, 2}, {"a"});
    std::vector<Batch> batches;
    for (int round = 0; round < 150; ++round)
        for (size_t i = 0; i < fleet.agents.size(); ++i) batches.push_back(fleet.next(i));
    std::string out = work.path() + "/out";
    Program collector(collectorArgs(cluster.urls(), "c1", {"-o", out, "ko.>"}), work.path());
    // Counts the batches confirmed so far; the main thread times the kill and the restart by it,
    // not by the clock.
    std::atomic<size_t> published{0};
    std::atomic<bool> failed{false};
    std::thread publishing([&] {
        Publisher publisher(cluster.urls());
        for (const auto &batch : batches) {
            // The long timeout lets a publish outlast the time the cluster needs after losing a
            // node.
            if (!publisher.publish(batch, 30s)) {
                failed = true;
                return;
            }
            ++published;
        }
    });
    while (published < batches.size() / 3 && !failed) std::this_thread::sleep_for(1ms);
    // Killed once 100 of the 300 batches are in and restarted at 200, so there is publishing
    // before, during and after the loss. Both waits also end when publishing has failed, or they
    // would not end at all.
    cluster.node(1).kill();
    while (published < 2 * batches.size() / 3 && !failed) std::this_thread::sleep_for(1ms);
    cluster.node(1).restart();
    // Joined before the ASSERT, which could otherwise leave the test with the thread still
    // joinable.
    publishing.join();
    ASSERT_FALSE(failed);
    // Let it catch up, then end it with SIGTERM (a clean end).
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // The collector has no --once here, so the files themselves tell when it has caught up.
    while (filesUnder(out) != fleet.expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    collector.signal(SIGTERM);
    EXPECT_EQ(collector.wait(), 0) << collector.standardError();
    auto files = filesUnder(out);
    EXPECT_EQ(files, fleet.expected) << firstDifference(fleet.expected, files) << "\n" << collector.standardError();
}

// The exporter's parts without NATS: subject tokens, the exporter options
// with their defaults, and the spool on disk (order, the bound that drops
// the oldest and counts it per agent, and taking over a previous run's
// files with a torn last record).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "daemon.h"
#include "exporterInternal.h"
#include "koconfig.h"
#include "ko_e2e.h"

namespace {

TEST(ExporterSettings, namesBecomeSubjectTokens) {
    const std::pair<std::string, std::string> cases[] = {
        {"host-a", "host-a"}, {"host.b", "host_b"}, {"", "_"}, {"my agent*>", "my_agent__"},
        {"A_z-09", "A_z-09"}, {"\xc3\xa9t\xc3\xa9", "__t__"}, {"a\nb", "a_b"}};
    for (const auto &[raw, token] : cases) EXPECT_EQ(subjectToken(raw), token) << raw;
}

void addOption(AgentControllerConfiguration *config, const char *type, const char *name, const char *value) {
    Option *option = ko_addGlobalOption(config);
    setString(&option->type, type);
    setString(&option->name, name);
    setString(&option->value, value);
}

TEST(ExporterSettings, optionsOfTypeExporterSetItAndBadValuesKeepTheDefaults) {
    AgentControllerConfiguration *config = ko_newAgentControllerConfiguration();
    ASSERT_NE(config, nullptr);
    ExporterSettings none = readExporterSettings(config, "/conf");
    EXPECT_TRUE(none.urls.empty());
    EXPECT_EQ(none.subjectPrefix, "ko");
    EXPECT_EQ(none.stream, "KO");
    EXPECT_EQ(none.replicas, 1);
    EXPECT_EQ(none.spoolBytes, 64ull << 20);
    EXPECT_EQ(none.maxPending, 256u);
    EXPECT_FALSE(none.hostName.empty());
    EXPECT_EQ(none.spoolDirectory, "/conf/spool/nats");

    addOption(config, "exporter", "natsUrl", "nats://127.0.0.1:1,nats://127.0.0.1:2");
    addOption(config, "other", "natsStream", "NOTTHIS");
    addOption(config, "exporter", "natsSubjectPrefix", "fleet.ko");
    addOption(config, "exporter", "natsStream", "FLEET");
    addOption(config, "exporter", "natsReplicas", "3");
    addOption(config, "exporter", "natsHostName", "web 1");
    addOption(config, "exporter", "natsSpoolBytes", "1048576");
    addOption(config, "exporter", "natsMaxPending", "-5");  // refused
    addOption(config, "exporter", "natsCredentials", "/etc/ko/nats.creds");
    ExporterSettings set = readExporterSettings(config, "/conf");
    EXPECT_EQ(set.urls, "nats://127.0.0.1:1,nats://127.0.0.1:2");
    EXPECT_EQ(set.subjectPrefix, "fleet.ko");
    EXPECT_EQ(set.stream, "FLEET");
    EXPECT_EQ(set.replicas, 3);
    EXPECT_EQ(set.hostName, "web 1");
    EXPECT_EQ(set.spoolBytes, 1048576u);
    EXPECT_EQ(set.maxPending, 256u);
    EXPECT_EQ(set.credentialsFile, "/etc/ko/nats.creds");

    // Wildcards and empty tokens make no prefix or stream name.
    addOption(config, "exporter", "natsSubjectPrefix", "ko.>");
    addOption(config, "exporter", "natsStream", "a.b");
    addOption(config, "exporter", "natsReplicas", "seven");
    ExporterSettings bad = readExporterSettings(config, "/conf");
    EXPECT_EQ(bad.subjectPrefix, "fleet.ko");
    EXPECT_EQ(bad.stream, "FLEET");
    EXPECT_EQ(bad.replicas, 3);
}

class ExporterSpool : public ::testing::Test {
protected:
    ExportChannelPtr channel(uint32_t pid, const std::string &agent) {
        auto c = std::make_shared<ExportChannel>();
        c->uuid = "00000000-0000-0000-0000-00000000000" + std::to_string(pid % 10);
        c->host = "host";
        c->agent = agent;
        c->processId = pid;
        c->subject = "ko.host." + std::to_string(pid) + "." + agent;
        c->stats = exportAgentStats(pid, agent);
        return c;
    }
    static ExportBatch batch(const ExportChannelPtr &c, uint64_t seq, size_t bytes) {
        ExportBatch b;
        b.channel = c;
        b.seq = seq;
        b.drainTimeNs = 1000 + seq;
        b.units = 2;
        b.payload.assign(bytes, static_cast<char>('a' + seq % 26));
        return b;
    }
    std::string directory() const { return dir_.path() + "/spool/nats"; }
    koe2e::TempDir dir_;
};

TEST_F(ExporterSpool, batchesComeBackInOrderWithTheirIdentity) {
    ExportSpool spool(directory(), 64u << 20);
    EXPECT_EQ(spool.recover("ko"), 0u);
    auto c = channel(11, "first");
    for (uint64_t seq = 1; seq <= 50; ++seq) ASSERT_TRUE(spool.append(batch(c, seq, 1000 + seq)));
    EXPECT_EQ(spool.batches(), 50u);
    for (uint64_t seq = 1; seq <= 50; ++seq) {
        ExportBatch out;
        ASSERT_TRUE(spool.takeOldest(out));
        EXPECT_EQ(out.seq, seq);
        EXPECT_EQ(out.payload, batch(c, seq, 1000 + seq).payload);
        EXPECT_EQ(out.drainTimeNs, 1000 + seq);
        EXPECT_EQ(out.units, 2u);
        EXPECT_EQ(out.messageId(), c->uuid + "-" + std::to_string(seq));
        EXPECT_EQ(out.channel->subject, c->subject);
    }
    ExportBatch none;
    EXPECT_FALSE(spool.takeOldest(none));
    EXPECT_TRUE(spool.empty());
    EXPECT_EQ(spool.fileBytes(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(directory()));  // what was sent is gone
}

TEST_F(ExporterSpool, theBoundDropsTheOldestSegmentsAndCountsThemPerAgent) {
    constexpr uint64_t kBound = 1u << 20;  // segments of 128 KiB
    ExportSpool spool(directory(), kBound);
    spool.recover("ko");
    auto a = channel(21, "a"), b = channel(22, "b");
    const uint64_t droppedBefore = a->stats->droppedUnits + b->stats->droppedUnits;
    for (uint64_t seq = 1; seq <= 100; ++seq) ASSERT_TRUE(spool.append(batch(seq % 2 ? a : b, seq, 30000)));
    EXPECT_LE(spool.fileBytes(), kBound);
    const uint64_t kept = spool.batches();
    EXPECT_LT(kept, 100u);
    EXPECT_EQ(a->stats->droppedUnits + b->stats->droppedUnits - droppedBefore, (100 - kept) * 2);
    EXPECT_EQ(a->stats->droppedBytes + b->stats->droppedBytes, (100 - kept) * 30000);
    // The newest are kept, in order.
    ExportBatch out;
    uint64_t expected = 100 - kept + 1;
    while (spool.takeOldest(out)) EXPECT_EQ(out.seq, expected++);
    EXPECT_EQ(expected, 101u);
    // A batch larger than the whole bound is dropped at once.
    EXPECT_FALSE(spool.append(batch(a, 101, kBound + 1)));
}

TEST_F(ExporterSpool, batchesPrependedAtShutdownComeFirst) {
    ExportSpool spool(directory(), 64u << 20);
    spool.recover("ko");
    auto c = channel(41, "order");
    for (uint64_t seq = 4; seq <= 6; ++seq) ASSERT_TRUE(spool.append(batch(c, seq, 700)));
    std::deque<ExportBatch> older;
    for (uint64_t seq = 1; seq <= 3; ++seq) older.push_back(batch(c, seq, 700));
    EXPECT_EQ(spool.prepend(older), 3u);
    ExportSpool again(directory(), 64u << 20);  // also in the files
    EXPECT_EQ(again.recover("ko"), 6u);
    ExportBatch out;
    for (uint64_t seq = 1; seq <= 6; ++seq) {
        ASSERT_TRUE(again.takeOldest(out));
        EXPECT_EQ(out.seq, seq);
    }
}

TEST_F(ExporterSpool, aNewRunTakesOverTheFilesAndCutsATornLastRecord) {
    auto c = channel(31, "left");
    {
        ExportSpool spool(directory(), 64u << 20);
        spool.recover("ko");
        for (uint64_t seq = 1; seq <= 5; ++seq) ASSERT_TRUE(spool.append(batch(c, seq, 500)));
        ExportBatch first;
        ASSERT_TRUE(spool.takeOldest(first));  // sent before the "crash"
    }
    // A record cut short as by a crash in the middle of a write.
    std::string last;
    for (const auto &entry : std::filesystem::directory_iterator(directory())) last = entry.path().string();
    ASSERT_FALSE(last.empty());
    std::ofstream(last, std::ios::app | std::ios::binary) << std::string("PSOK\x40\x00\x00\x00partial", 15);

    ExportSpool again(directory(), 64u << 20);
    // The first run's reader position is not kept: what was read back but
    // perhaps not acknowledged is sent again (JetStream drops the repeat).
    EXPECT_EQ(again.recover("fleet"), 5u);
    ExportBatch out;
    for (uint64_t seq = 1; seq <= 5; ++seq) {
        ASSERT_TRUE(again.takeOldest(out));
        EXPECT_EQ(out.seq, seq);
        EXPECT_EQ(out.channel->uuid, c->uuid);
        EXPECT_EQ(out.channel->subject, "fleet.host.31.left");
        EXPECT_EQ(out.payload, std::string(500, static_cast<char>('a' + seq)));
    }
    EXPECT_FALSE(again.takeOldest(out));
}

}  // namespace

namespace {

// A record as the agent's data-transport library writes it: unit header
// and bytes.
std::string unitRecord(const std::string &bytes) {
    std::string record = {0x4B, 0x55, 1, 0, 0, 0};
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    for (int shift = 24; shift >= 0; shift -= 8) record += static_cast<char>((length >> shift) & 0xFF);
    return record + bytes;
}

// The submit path of a running exporter whose server never answers: what
// the flusher hands over is cut into batches of whole units, records that
// are no unit are left out without costing a Ko-Seq, and an orderly stop
// leaves everything in the spool.
TEST(ExporterSubmit, rangesBecomeBatchesOfWholeUnitsThatAStopLeavesInTheSpool) {
    koe2e::TempDir home;
    g_config = ko_newAgentControllerConfiguration();
    addOption(g_config, "exporter", "natsUrl", ("nats://127.0.0.1:" + std::to_string(koe2e::freePort())).c_str());
    addOption(g_config, "exporter", "natsHostName", "unit host");
    g_configurationDirectory = home.path();
    startExporter();
    ASSERT_TRUE(exporterEnabled());
    ExportChannelPtr channel = exporterOpenChannel(77, "agent/1");
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->subject, "ko.unit_host.77.agent_1");
    EXPECT_EQ(channel->uuid.size(), 36u);

    // Range 1: 3 units and 2 records that are none. Range 2: 12 units of
    // 60000 bytes, more than one batch holds. Range 3: only garbage.
    std::vector<std::string> first = {unitRecord("<a/>"), "short", unitRecord("<b/>"),
                                      unitRecord("<c/>").substr(0, 12), unitRecord("<d/>")};
    std::vector<std::string> second;
    for (int i = 0; i < 12; ++i) second.push_back(unitRecord(std::string(60000, static_cast<char>('k' + i))));
    std::vector<std::string> third = {"KU\x01garbage"};
    for (const auto *range : {&first, &second, &third}) {
        std::vector<ossRamboRecord> records;
        for (const std::string &r : *range) records.push_back({r.data(), static_cast<uint32_t>(r.size())});
        exporterSubmit(*channel, records.data(), static_cast<uint32_t>(records.size()));
    }
    EXPECT_EQ(exporterMalformedRecords(*channel), 3u);
    stopExporter();

    ExportSpool spool(home.path() + "/spool/nats", 64u << 20);
    EXPECT_EQ(spool.recover("ko"), 3u);
    ExportBatch batch;
    ASSERT_TRUE(spool.takeOldest(batch));
    EXPECT_EQ(batch.seq, 1u);
    EXPECT_EQ(batch.units, 3u);
    EXPECT_EQ(batch.payload, unitRecord("<a/>") + unitRecord("<b/>") + unitRecord("<d/>"));
    EXPECT_EQ(batch.channel->host, "unit host");
    EXPECT_EQ(batch.channel->agent, "agent/1");
    EXPECT_EQ(batch.channel->processId, 77u);
    EXPECT_EQ(batch.channel->uuid, channel->uuid);
    uint32_t units = 0;
    std::string payload;
    for (uint64_t seq = 2; seq <= 3; ++seq) {
        ASSERT_TRUE(spool.takeOldest(batch));
        EXPECT_EQ(batch.seq, seq);
        EXPECT_LE(batch.payload.size(), kExportBatchLimit);
        units += batch.units;
        payload += batch.payload;
    }
    EXPECT_EQ(units, 12u);
    std::string all;
    for (const std::string &r : second) all += r;
    EXPECT_EQ(payload, all);
    EXPECT_FALSE(spool.takeOldest(batch));
}

}  // namespace

// Exported records per second from one daemon: an agent process writes
// 100-byte records (1 or 4 producer threads) into its data channel, the
// daemon exports them (export only: a headless agent without a logFile) to
// a local nats-server with JetStream, and the round ends when the exporter
// reports every unit acknowledged. Beside it, in the same rounds, a plain
// program publishes the same bytes (units with their 10-byte headers) with
// the same client library, in batches of the size the exporter made, with
// the same headers and the same bound on unacknowledged publishes, and
// waits for every acknowledgement. Ratios are taken within a round and
// printed as min / median / max over the rounds.
//
// Producers write faster than JetStream stores, so most of a round passes
// through the exporter's spool: the figure is the whole path's.
//
//   bench_nats_export [records per round, default 1000000] [rounds, default 5]
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/datachannel/agent_process.h"
#include "../../tests/datachannel/records.h"
#include "ko_e2e.h"
#include "ko_nats.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRecordSize = 100;
constexpr uint32_t kUnitSize = kRecordSize + 10;
constexpr int kMaxPending = 256;

std::map<std::string, std::string> counters(koe2e::Client &client, uint32_t pid, uint32_t &context) {
    std::map<std::string, std::string> out;
    context += 2;
    client.send(koe2e::agentCommand(CMD_QUERY_AGENT_DETAILS, context, pid, "bench"));
    koe2e::Received details = client.waitFor(CMD_AGENT_DETAILS, context);
    if (!details) return out;
    client.send(koe2e::propertyQuery(context + 1, "*", "exporter", koe2e::textOf(details->info.agent_details.agentUUID)));
    koe2e::Received list = client.waitFor(CMD_PROPERTY_LIST, context + 1);
    if (!list) return out;
    const KOEntryList &entries = list->info.property_list.entries;
    for (uint32_t i = 0; i < entries.count; ++i)
        out[koe2e::textOf(entries.data[i]->name)] = koe2e::textOf(entries.data[i]->value);
    return out;
}

uint64_t value(const std::map<std::string, std::string> &m, const char *name) {
    auto found = m.find(name);
    return found == m.end() ? 0 : std::stoull(found->second);
}

void purge(konats::Connection &connection) {
    jsErrCode code;
    js_PurgeStream(connection.js(), "KO", nullptr, &code);
}

// The plain publisher: records units in batches of batchUnits, each one
// message with the exporter's eight headers, at most kMaxPending awaiting
// their acknowledgement. Seconds until the last is acknowledged.
double plainRound(konats::Connection &connection, uint64_t records, uint32_t batchUnits, int round) {
    std::vector<char> pool(static_cast<size_t>(1024) * kUnitSize);
    for (uint32_t i = 0; i < 1024; ++i) {
        char *unit = pool.data() + static_cast<size_t>(i) * kUnitSize;
        const unsigned char header[10] = {0x4B, 0x55, 1, 0, 0, 0, 0, 0, 0, kRecordSize};
        std::memcpy(unit, header, 10);
        dctest::fillFixedRecord(i, unit + 10, kRecordSize);
    }
    const std::string channel = konats::newUuid();
    const std::string subject = "ko.baseline." + std::to_string(round) + ".bench";
    std::vector<char> payload(static_cast<size_t>(batchUnits) * kUnitSize);
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = 10000;
    const auto start = Clock::now();
    uint64_t seq = 0;
    for (uint64_t sent = 0; sent < records;) {
        const uint32_t units = static_cast<uint32_t>(std::min<uint64_t>(batchUnits, records - sent));
        for (uint32_t u = 0; u < units; ++u)  // the exporter copies the units out of the ring
            std::memcpy(payload.data() + static_cast<size_t>(u) * kUnitSize,
                        pool.data() + ((sent + u) % 1024) * kUnitSize, kUnitSize);
        natsMsg *message = nullptr;
        natsMsg_Create(&message, subject.c_str(), nullptr, payload.data(), static_cast<int>(units * kUnitSize));
        const std::string id = channel + "-" + std::to_string(++seq);
        const std::string drained = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
        natsMsgHeader_Set(message, "Ko-Host", "baseline");
        natsMsgHeader_Set(message, "Ko-Pid", "1");
        natsMsgHeader_Set(message, "Ko-Agent", "bench");
        natsMsgHeader_Set(message, "Ko-Channel", channel.c_str());
        natsMsgHeader_Set(message, "Ko-Seq", std::to_string(seq).c_str());
        natsMsgHeader_Set(message, "Ko-Units", std::to_string(units).c_str());
        natsMsgHeader_Set(message, "Ko-Drain-Time", drained.c_str());
        natsMsgHeader_Set(message, "Nats-Msg-Id", id.c_str());
        if (js_PublishMsgAsync(connection.js(), &message, &options) != NATS_OK) {
            natsMsg_Destroy(message);
            throw std::runtime_error("baseline publish failed");
        }
        sent += units;
    }
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = 60000;
    if (js_PublishAsyncComplete(connection.js(), &wait) != NATS_OK) throw std::runtime_error("baseline acks missing");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void printSpread(const char *label, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    std::printf("  %-58s %.2f / %.2f / %.2f\n", label, v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char **argv) {
    const uint64_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    konats::NatsServer server;
    koe2e::DaemonOptions options;
    options.rootAttributes = " loggingLevel=\"WARNING\"";
    // Producers outrun any NATS server: what waits goes to the spool, which
    // is made large enough here that nothing is dropped.
    options.body += "<Option type=\"exporter\" name=\"natsUrl\" value=\"" + server.url() + "\"/>"
                    "<Option type=\"exporter\" name=\"natsSpoolBytes\" value=\"4294967296\"/>"
                    "<Agent name=\"bench\" client=\"HEADLESS\"/>";
    koe2e::Daemon daemon(options);
    koe2e::Client client(daemon);
    dctest::AgentProcess agent(daemon, "bench");
    if (!agent.waitFor("MONITOR kobuffer")) {
        std::fprintf(stderr, "monitoring did not start\n");
        return 1;
    }
    konats::Connection baseline(server.url());
    uint32_t context = 10;

    // One exporter round: from the command to the agent until the exporter
    // reports every unit acknowledged. Also the units per batch it made.
    uint64_t published = 0, batches = 0;
    auto exportRound = [&](uint32_t producers, double &unitsPerBatch) {
        agent.send("bench " + std::to_string(producers) + " " + std::to_string(records) + " " +
                   std::to_string(kRecordSize));
        const auto begin = Clock::now();
        const uint64_t target = published + records;
        for (;;) {
            auto now = counters(client, agent.pid(), context);
            if (value(now, "exporterPublishedUnits") >= target) {
                const auto end = Clock::now();
                const uint64_t newBatches = value(now, "exporterPublishedBatches");
                unitsPerBatch = static_cast<double>(records) / static_cast<double>(newBatches - batches);
                published = value(now, "exporterPublishedUnits");
                batches = newBatches;
                if (!agent.waitFor("BENCH ", std::chrono::seconds(60))) throw std::runtime_error("agent did not finish");
                return std::chrono::duration<double>(end - begin).count();
            }
            if (value(now, "exporterDroppedUnits") != 0) throw std::runtime_error("the exporter dropped units");
            if (Clock::now() - begin > std::chrono::seconds(120)) throw std::runtime_error("export did not finish");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };

    const char *labels[] = {"exporter, 1 producer", "plain publisher, its batches", "exporter, 4 producers",
                            "plain publisher, its batches (4)"};
    std::vector<std::vector<double>> rate(4);
    std::vector<double> batchSizes;
    const double k = static_cast<double>(records) / 1000.0;
    // A warm-up round of each (connections, stream files, page cache).
    double unitsPerBatch = 0;
    exportRound(1, unitsPerBatch);
    plainRound(baseline, records, static_cast<uint32_t>(unitsPerBatch), 0);
    purge(baseline);
    for (int r = 0; r < rounds; ++r) {
        for (int c = 0; c < 2; ++c) {
            const uint32_t producers = c == 0 ? 1 : 4;
            rate[c * 2].push_back(k / exportRound(producers, unitsPerBatch));
            batchSizes.push_back(unitsPerBatch);
            const uint32_t batch = std::max<uint32_t>(1, static_cast<uint32_t>(unitsPerBatch + 0.5));
            rate[c * 2 + 1].push_back(k / plainRound(baseline, records, batch, r + 1));
            purge(baseline);
        }
    }
    agent.send("release");
    agent.waitFor("RELEASED");

    std::printf("NATS export, %llu records of %u bytes (+10-byte unit header) per round, %d rounds, %u cores\n",
                static_cast<unsigned long long>(records), kRecordSize, rounds, std::thread::hardware_concurrency());
    for (size_t c = 0; c < rate.size(); ++c) {
        std::vector<double> v = rate[c];
        std::sort(v.begin(), v.end());
        std::printf("  %-40s median %8.1f k records/s\n", labels[c], v[v.size() / 2]);
    }
    printSpread("units per exported batch", batchSizes);
    auto ratio = [&](size_t a, size_t b) {
        std::vector<double> v;
        for (size_t r = 0; r < rate[a].size(); ++r) v.push_back(rate[a][r] / rate[b][r]);
        return v;
    };
    std::printf("same-round ratios (min / median / max), goal >= 0.8:\n");
    printSpread("exporter 1 producer / plain publisher", ratio(0, 1));
    printSpread("exporter 4 producers / plain publisher", ratio(2, 3));
    return 0;
}

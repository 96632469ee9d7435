// What the exporter tests share: a daemon configured to export to NATS,
// the exporter counters of an agent as a client queries them, and a reader
// that takes the stream apart per monitoring (Ko-Channel) and checks the
// message form on the way.
#ifndef KO_EXPORTER_SUPPORT_H
#define KO_EXPORTER_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../datachannel/agent_process.h"
#include "../datachannel/record_checker.h"
#include "ko_e2e.h"
#include "ko_nats.h"

namespace extest {

using namespace std::chrono_literals;
using koe2e::Millis;

// A daemon whose configuration exports to urls under the host name; the
// agents and further exporter options (name -> value) go into its body.
inline koe2e::DaemonOptions exportingDaemon(const std::string &urls, const std::string &host,
                                            const std::string &agents,
                                            const std::map<std::string, std::string> &options = {}) {
    koe2e::DaemonOptions daemon;
    std::map<std::string, std::string> all = options;
    all["natsUrl"] = urls;
    all["natsHostName"] = host;
    for (const auto &[name, value] : all)
        daemon.body += "<Option type=\"exporter\" name=\"" + name + "\" value=\"" + value + "\"/>";
    daemon.body += agents;
    return daemon;
}

// The agent's exporter counters (exporterPublishedUnits, ...) as a client
// gets them: agent details for the UUID, then the property query.
inline std::map<std::string, std::string> exporterCounters(koe2e::Client &client, uint32_t pid,
                                                           const std::string &agent, uint32_t context = 700) {
    std::map<std::string, std::string> counters;
    client.send(koe2e::agentCommand(CMD_QUERY_AGENT_DETAILS, context, pid, agent));
    koe2e::Received details = client.waitFor(CMD_AGENT_DETAILS, context);
    if (!details) return counters;
    client.send(koe2e::propertyQuery(context + 1, "*", "exporter", koe2e::textOf(details->info.agent_details.agentUUID)));
    koe2e::Received list = client.waitFor(CMD_PROPERTY_LIST, context + 1);
    if (!list) return counters;
    const KOEntryList &entries = list->info.property_list.entries;
    for (uint32_t i = 0; i < entries.count; ++i)
        counters[koe2e::textOf(entries.data[i]->name)] = koe2e::textOf(entries.data[i]->value);
    return counters;
}

inline uint64_t counter(const std::map<std::string, std::string> &counters, const std::string &name) {
    auto found = counters.find(name);
    return found == counters.end() ? 0 : std::stoull(found->second);
}

// Waits until the exporter says it has published units units of the agent.
inline bool waitPublished(koe2e::Client &client, uint32_t pid, const std::string &agent, uint64_t units,
                          Millis timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (counter(exporterCounters(client, pid, agent), "exporterPublishedUnits") >= units) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(200ms);
    }
}

// One monitoring of one agent as read back from the stream.
struct ChannelData {
    std::string subject, host, agent;
    uint32_t pid = 0;
    std::vector<uint64_t> seqs;       // Ko-Seq in stream order
    std::vector<std::string> units;   // unit bodies (without their headers), in stream order
};

// Every message of the stream, checked against the message form: subject
// from host, pid and agent; payload whole units matching Ko-Units; Ko-Seq
// rising within a channel (without gaps unless allowed); Nats-Msg-Id
// <channel>-<seq>; a drain time within the last hour. By Ko-Channel.
// bySeq: the messages of a channel are taken in Ko-Seq order rather than
// stream order (a clustered stream may store a batch sent again after a
// later one).
inline testing::AssertionResult readChannels(const std::string &urls, std::map<std::string, ChannelData> &out,
                                             bool gapsAllowed = false, bool bySeq = false) {
    out.clear();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t nowNs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    std::vector<konats::StoredMessage> messages = konats::readStream(urls);
    if (bySeq) {
        auto key = [](const konats::StoredMessage &m) {
            auto channel = m.headers.find("Ko-Channel");
            auto seq = m.headers.find("Ko-Seq");
            return std::make_pair(channel == m.headers.end() ? std::string() : channel->second,
                                  seq == m.headers.end() ? 0ull : std::stoull("0" + seq->second));
        };
        std::stable_sort(messages.begin(), messages.end(),
                         [&](const konats::StoredMessage &a, const konats::StoredMessage &b) { return key(a) < key(b); });
    }
    for (const konats::StoredMessage &message : messages) {
        auto header = [&](const char *name) {
            auto found = message.headers.find(name);
            return found == message.headers.end() ? std::string() : found->second;
        };
        const std::string channel = header("Ko-Channel");
        ChannelData &data = out[channel];
        const uint32_t pid = static_cast<uint32_t>(std::stoul("0" + header("Ko-Pid")));
        if (data.subject.empty()) {
            data.subject = message.subject;
            data.host = header("Ko-Host");
            data.agent = header("Ko-Agent");
            data.pid = pid;
        }
        const std::string where = "message " + std::to_string(message.sequence) + " (" + message.subject + "): ";
        if (channel.size() != 36) return testing::AssertionFailure() << where << "Ko-Channel \"" << channel << "\"";
        if (message.subject != konats::subjectFor("ko", data.host, data.pid, data.agent) ||
            header("Ko-Host") != data.host || header("Ko-Agent") != data.agent || pid != data.pid)
            return testing::AssertionFailure() << where << "identity differs from the channel's";
        const uint64_t seq = std::stoull("0" + header("Ko-Seq"));
        const uint64_t expected = data.seqs.empty() ? 1 : data.seqs.back() + 1;
        if (gapsAllowed ? seq < expected : seq != expected)
            return testing::AssertionFailure() << where << "Ko-Seq " << seq << " where " << expected << " was due";
        if (header("Nats-Msg-Id") != channel + "-" + std::to_string(seq))
            return testing::AssertionFailure() << where << "Nats-Msg-Id " << header("Nats-Msg-Id");
        const uint64_t drained = std::stoull("0" + header("Ko-Drain-Time"));
        if (drained > nowNs + 60'000'000'000ull || drained + 3600'000'000'000ull < nowNs)
            return testing::AssertionFailure() << where << "Ko-Drain-Time " << drained;
        std::vector<std::string> units;
        if (!konats::decodeUnits(message.payload, &units))
            return testing::AssertionFailure() << where << "payload is not whole units";
        if (std::to_string(units.size()) != header("Ko-Units"))
            return testing::AssertionFailure() << where << units.size() << " units, Ko-Units " << header("Ko-Units");
        if (message.payload.size() > 512 * 1024) return testing::AssertionFailure() << where << "payload too large";
        data.seqs.push_back(seq);
        for (std::string &unit : units) data.units.push_back(std::move(unit));
    }
    return testing::AssertionSuccess();
}

// Feeds a channel's units to a checker of the test agent's records.
inline void feed(const ChannelData &data, dctest::RecordChecker &checker) {
    for (const std::string &unit : data.units) checker.feed(unit.data(), unit.size());
}

// Service-log records of that severity whose text holds needle.
inline int countRecords(const koe2e::Daemon &daemon, const std::string &severity, const std::string &needle) {
    const std::string log = daemon.serviceLog();
    const std::string mark = "severity=\"" + severity + "\"";
    int count = 0;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        if (line.find(mark) != std::string::npos && line.find(needle) != std::string::npos) ++count;
        start = end + 1;
    }
    return count;
}

inline uint64_t sum(const std::vector<uint32_t> &counts) {
    uint64_t total = 0;
    for (uint32_t c : counts) total += c;
    return total;
}

}  // namespace extest

#endif

// The exporter's publisher thread: one NATS connection (reconnecting for
// ever, also when no server answers at start), the stream made when it is
// missing, and asynchronous JetStream publishes with a bounded number
// waiting for their acknowledgement. Every batch is kept until JetStream
// acknowledges it; after a failure the publisher waits for every publish
// under way to be answered and then sends what failed again, oldest first,
// under its Nats-Msg-Id, so JetStream drops what it already has.
#include <nats/nats.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "daemon.h"
#include "exporterInternal.h"

#define KO_MODULE "exporterPublisher"

namespace {

using Clock = std::chrono::steady_clock;

// How long JetStream has to acknowledge a publish before it counts as failed.
constexpr int64_t kAckWaitMs = 5000;
// How long the publisher waits after a failure before it sends again.
constexpr auto kRetryPause = std::chrono::milliseconds(250);
// A stream that cannot be looked up or made for this long is a WARNING.
constexpr auto kStreamWarnAfter = std::chrono::seconds(10);
// What the batches awaiting their acknowledgement may hold together, beside
// their number (natsMaxPending): the daemon's memory stays bounded however
// large the batches.
constexpr uint64_t kInFlightBytesLimit = 32u << 20;
// Waiting in-flight publishes at shutdown are given this long.
constexpr int64_t kShutdownAckWaitMs = 1000;

struct Held {
    uint64_t order = 0;  // publish order, across retries the first one
    ExportBatch batch;
};

struct Publisher {
    std::mutex mutex;  // guards everything below but the atomics
    std::condition_variable changed;
    std::map<std::string, Held> inFlight;      // by Nats-Msg-Id
    uint64_t inFlightBytes = 0;                // their payloads
    std::map<uint64_t, ExportBatch> failed;    // by order
    std::deque<Held> resend;                   // failed ones to send again, oldest first
    uint64_t nextOrder = 0;
    natsStatus lastError = NATS_OK;
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> everConnected{false};
    // The highest Ko-Seq acknowledged per channel: a failed batch below it
    // has been overtaken in the stream.
    std::unordered_map<std::string, uint64_t> highestAcked;
};

Publisher g_publisher;

// Header values hold no line breaks or other control bytes: they would
// break the message's header block.
std::string headerValue(const std::string &raw) {
    std::string value = raw;
    for (char &c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    return value;
}

void onAck(jsCtx *, natsMsg *message, jsPubAck *ack, jsPubAckErr *error, void *) {
    const char *id = nullptr;
    if (natsMsgHeader_Get(message, "Nats-Msg-Id", &id) != NATS_OK || id == nullptr) return;
    std::lock_guard<std::mutex> lock(g_publisher.mutex);
    auto held = g_publisher.inFlight.find(id);
    if (held == g_publisher.inFlight.end()) return;
    g_publisher.inFlightBytes -= std::min<uint64_t>(g_publisher.inFlightBytes, held->second.batch.payload.size());
    if (ack != nullptr && error == nullptr) {
        ExportAgentStats &stats = *held->second.batch.channel->stats;
        stats.publishedUnits.fetch_add(held->second.batch.units, std::memory_order_relaxed);
        stats.publishedBatches.fetch_add(1, std::memory_order_relaxed);
        if (g_publisher.highestAcked.size() > 10000) g_publisher.highestAcked.clear();
        uint64_t &highest = g_publisher.highestAcked[held->second.batch.channel->uuid];
        if (held->second.batch.seq > highest) highest = held->second.batch.seq;
    } else {
        g_publisher.lastError = error != nullptr ? error->Err : NATS_ERR;
        g_publisher.failed.emplace(held->second.order, std::move(held->second.batch));
    }
    g_publisher.inFlight.erase(held);
    g_publisher.changed.notify_all();
}

std::string connectedUrl(natsConnection *connection) {
    char url[512] = {};
    if (natsConnection_GetConnectedUrl(connection, url, sizeof(url)) != NATS_OK) return "?";
    return url;
}

void onConnected(natsConnection *connection, void *) {
    g_publisher.everConnected.store(true);
    KO_LOG(KO_LOG_INFORMATION, "The exporter is connected to NATS server %s", connectedUrl(connection).c_str());
}

void onDisconnected(natsConnection *, void *) {
    {
        // What is under way is taken as lost: it goes again, first and in
        // its order, once the connection is back, before anything newer
        // can overtake it. A late acknowledgement of it is ignored and the
        // repeat dropped by JetStream.
        std::lock_guard<std::mutex> lock(g_publisher.mutex);
        for (auto &[id, held] : g_publisher.inFlight) g_publisher.failed.emplace(held.order, std::move(held.batch));
        g_publisher.inFlight.clear();
        g_publisher.inFlightBytes = 0;
        g_publisher.lastError = NATS_CONNECTION_DISCONNECTED;
        g_publisher.changed.notify_all();
    }
    if (!g_publisher.everConnected.load() || g_publisher.stop.load()) return;
    KO_LOG(KO_LOG_WARNING,
           "The exporter lost its connection to NATS; agent data wait in memory and in the spool until it returns");
}

void onReconnected(natsConnection *connection, void *) {
    KO_LOG(KO_LOG_INFORMATION, "The exporter is connected to NATS server %s again", connectedUrl(connection).c_str());
}

std::vector<std::string> splitUrls(const std::string &urls) {
    std::vector<std::string> list;
    size_t at = 0;
    while (at <= urls.size()) {
        size_t comma = urls.find(',', at);
        if (comma == std::string::npos) comma = urls.size();
        std::string url = urls.substr(at, comma - at);
        const size_t first = url.find_first_not_of(" \t");
        const size_t last = url.find_last_not_of(" \t");
        if (first != std::string::npos) list.push_back(url.substr(first, last - first + 1));
        at = comma + 1;
    }
    return list;
}

natsOptions *makeOptions(const ExporterSettings &settings) {
    natsOptions *options = nullptr;
    if (natsOptions_Create(&options) != NATS_OK) return nullptr;
    std::vector<std::string> urls = splitUrls(settings.urls);
    std::vector<const char *> servers;
    for (const std::string &url : urls) servers.push_back(url.c_str());
    natsStatus s = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(options, true, onConnected, nullptr);
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(options, 250);
    if (s == NATS_OK) s = natsOptions_SetTimeout(options, 2000);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options, onDisconnected, nullptr);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options, onReconnected, nullptr);
    const std::string name = "koserver " + settings.hostName;
    if (s == NATS_OK) s = natsOptions_SetName(options, name.c_str());
    if (s == NATS_OK && !settings.credentialsFile.empty())
        s = natsOptions_SetUserCredentialsFromFiles(options, settings.credentialsFile.c_str(), nullptr);
    if (s != NATS_OK) {
        KO_LOG(KO_LOG_SEVERE, "The exporter's NATS options are not valid (natsUrl \"%s\"): %s", settings.urls.c_str(),
               natsStatus_GetText(s));
        natsOptions_Destroy(options);
        return nullptr;
    }
    return options;
}

// Looks the stream up and makes it when it is missing.
bool ensureStream(jsCtx *js, const ExporterSettings &settings, Clock::time_point failingSince, bool &warned) {
    jsStreamInfo *info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&info, js, settings.stream.c_str(), nullptr, &code);
    if (s == NATS_OK) {
        jsStreamInfo_Destroy(info);
        KO_LOG(KO_LOG_INFORMATION, "The exporter publishes into JetStream stream %s", settings.stream.c_str());
        return true;
    }
    if (s == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
        const std::string subjects = settings.subjectPrefix + ".>";
        const char *subjectList[1] = {subjects.c_str()};
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        config.Name = settings.stream.c_str();
        config.Subjects = subjectList;
        config.SubjectsLen = 1;
        config.Storage = js_FileStorage;
        config.Replicas = settings.replicas;
        config.Duplicates = 120LL * 1000 * 1000 * 1000;  // two minutes, in ns
        code = static_cast<jsErrCode>(0);
        s = js_AddStream(&info, js, &config, nullptr, &code);
        if (s == NATS_OK || code == JSStreamNameExistErr) {
            if (info != nullptr) jsStreamInfo_Destroy(info);
            KO_LOG(KO_LOG_INFORMATION, "The exporter created JetStream stream %s (subjects %s, %d replicas)",
                   settings.stream.c_str(), subjects.c_str(), settings.replicas);
            return true;
        }
    }
    if (!warned && Clock::now() - failingSince >= kStreamWarnAfter) {
        warned = true;
        KO_LOG(KO_LOG_WARNING, "The exporter cannot find or create JetStream stream %s: %s (error %d); still trying",
               settings.stream.c_str(), natsStatus_GetText(s), static_cast<int>(code));
    }
    return false;
}

natsMsg *makeMessage(const ExportBatch &batch, const std::string &id) {
    const ExportChannel &channel = *batch.channel;
    natsMsg *message = nullptr;
    if (natsMsg_Create(&message, channel.subject.c_str(), nullptr, batch.payload.data(),
                       static_cast<int>(batch.payload.size())) != NATS_OK)
        return nullptr;
    const std::string pid = std::to_string(channel.processId);
    const std::string seq = std::to_string(batch.seq);
    const std::string units = std::to_string(batch.units);
    const std::string drained = std::to_string(batch.drainTimeNs);
    const std::string host = headerValue(channel.host);
    const std::string agent = headerValue(channel.agent);
    const std::pair<const char *, const std::string *> headers[] = {
        {"Ko-Host", &host},       {"Ko-Pid", &pid},         {"Ko-Agent", &agent},
        {"Ko-Channel", &channel.uuid}, {"Ko-Seq", &seq},   {"Ko-Units", &units},
        {"Ko-Drain-Time", &drained}, {"Nats-Msg-Id", &id}};
    for (const auto &[name, value] : headers) {
        if (natsMsgHeader_Set(message, name, value->c_str()) != NATS_OK) {
            natsMsg_Destroy(message);
            return nullptr;
        }
    }
    return message;
}

// Sends one batch; false (the batch back at the front of the resend list)
// when the library refused it.
bool publish(jsCtx *js, Held held) {
    const std::string id = held.batch.messageId();
    natsMsg *message = makeMessage(held.batch, id);
    if (message == nullptr) {
        std::lock_guard<std::mutex> lock(g_publisher.mutex);
        g_publisher.resend.push_front(std::move(held));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_publisher.mutex);
        g_publisher.inFlightBytes += held.batch.payload.size();
        g_publisher.inFlight.emplace(id, std::move(held));
    }
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = kAckWaitMs;
    natsStatus s = js_PublishMsgAsync(js, &message, &options);
    if (s == NATS_OK) return true;
    natsMsg_Destroy(message);
    std::lock_guard<std::mutex> lock(g_publisher.mutex);
    auto back = g_publisher.inFlight.find(id);
    if (back != g_publisher.inFlight.end()) {
        g_publisher.inFlightBytes -= std::min<uint64_t>(g_publisher.inFlightBytes, back->second.batch.payload.size());
        g_publisher.resend.push_front(std::move(back->second));
        g_publisher.inFlight.erase(back);
    }
    g_publisher.lastError = s;
    return false;
}

void pause(std::chrono::milliseconds length) {
    std::unique_lock<std::mutex> lock(g_publisher.mutex);
    g_publisher.changed.wait_for(lock, length, [] { return g_publisher.stop.load(); });
}

// The connection, retried every few seconds while the client library
// refuses it (an unreadable credentials file, a server that rejects us).
natsConnection *connect(const ExporterSettings &settings) {
    bool reported = false;
    while (!g_publisher.stop.load()) {
        natsOptions *options = makeOptions(settings);
        if (options == nullptr) return nullptr;
        natsConnection *connection = nullptr;
        natsStatus s = natsConnection_Connect(&connection, options);
        natsOptions_Destroy(options);
        if (s == NATS_OK) {
            onConnected(connection, nullptr);
            return connection;
        }
        if (s == NATS_NOT_YET_CONNECTED) {
            KO_LOG(KO_LOG_WARNING,
                   "The exporter cannot reach NATS at %s; it keeps trying in the background and keeps agent data meanwhile",
                   settings.urls.c_str());
            return connection;
        }
        if (connection != nullptr) natsConnection_Destroy(connection);
        if (!reported)
            KO_LOG(KO_LOG_WARNING, "The exporter cannot connect to NATS at %s: %s; it tries again every 5 seconds",
                   settings.urls.c_str(), natsStatus_GetText(s));
        reported = true;
        pause(std::chrono::milliseconds(5000));
    }
    return nullptr;
}

void publishLoop(jsCtx *js, natsConnection *connection, const ExporterSettings &settings) {
    bool streamReady = false, streamWarned = false;
    Clock::time_point streamFailingSince = Clock::now();
    Clock::time_point sendAfter{};
    const size_t maxPending = settings.maxPending;
    while (!g_publisher.stop.load()) {
        exportReportDropsIfDue();
        if (natsConnection_Status(connection) != NATS_CONN_STATUS_CONNECTED) {
            pause(std::chrono::milliseconds(50));
            continue;
        }
        if (!streamReady) {
            streamReady = ensureStream(js, settings, streamFailingSince, streamWarned);
            if (!streamReady) pause(std::chrono::milliseconds(500));
            continue;
        }
        {
            std::unique_lock<std::mutex> lock(g_publisher.mutex);
            if (!g_publisher.failed.empty()) {
                // Nothing new goes out until every publish under way is
                // answered; then the failed ones go first, in their order.
                if (!g_publisher.inFlight.empty()) {
                    g_publisher.changed.wait_for(lock, std::chrono::milliseconds(50));
                    continue;
                }
                std::deque<Held> again;
                bool overtaken = false;
                for (auto &[order, batch] : g_publisher.failed) {
                    auto acked = g_publisher.highestAcked.find(batch.channel->uuid);
                    if (!overtaken && acked != g_publisher.highestAcked.end() && acked->second > batch.seq) {
                        overtaken = true;
                        // JetStream refused a batch and took a later one
                        // (a clustered stream changing its leader): the
                        // stream holds them out of order.
                        KO_LOG(KO_LOG_WARNING,
                               "Batches of agent %s in process %u reach JetStream out of order: Ko-Seq %llu of channel "
                               "%s is sent again after Ko-Seq %llu was stored; readers ordering by Ko-Seq lose nothing",
                               batch.channel->agent.c_str(), static_cast<unsigned>(batch.channel->processId),
                               static_cast<unsigned long long>(batch.seq), batch.channel->uuid.c_str(),
                               static_cast<unsigned long long>(acked->second));
                    }
                    again.push_back(Held{order, std::move(batch)});
                }
                g_publisher.failed.clear();
                for (Held &held : g_publisher.resend) again.push_back(std::move(held));
                g_publisher.resend.swap(again);
                // No responders: the stream may be gone (or has no leader yet).
                if (g_publisher.lastError == NATS_NO_RESPONDERS) streamReady = false;
                sendAfter = Clock::now() + kRetryPause;
                continue;
            }
            if (g_publisher.inFlight.size() >= maxPending ||
                (!g_publisher.inFlight.empty() && g_publisher.inFlightBytes >= kInFlightBytesLimit)) {
                g_publisher.changed.wait_for(lock, std::chrono::milliseconds(50));
                continue;
            }
        }
        if (Clock::now() < sendAfter) {
            pause(std::chrono::duration_cast<std::chrono::milliseconds>(sendAfter - Clock::now()) +
                  std::chrono::milliseconds(1));
            continue;
        }
        Held next;
        bool have = false;
        {
            std::lock_guard<std::mutex> lock(g_publisher.mutex);
            if (!g_publisher.resend.empty()) {
                next = std::move(g_publisher.resend.front());
                g_publisher.resend.pop_front();
                have = true;
            }
        }
        if (!have) {
            if (!exportqueue::take(next.batch, std::chrono::milliseconds(50))) continue;
            std::lock_guard<std::mutex> lock(g_publisher.mutex);
            next.order = g_publisher.nextOrder++;
        }
        if (!publish(js, std::move(next))) sendAfter = Clock::now() + kRetryPause;
    }
}

}  // namespace

void runExportPublisher(const ExporterSettings &settings) {
    natsConnection *connection = connect(settings);
    jsCtx *js = nullptr;
    if (connection != nullptr) {
        jsOptions options;
        jsOptions_Init(&options);
        options.PublishAsync.MaxPending = settings.maxPending;
        options.PublishAsync.AckHandler = onAck;
        if (natsConnection_JetStream(&js, connection, &options) != NATS_OK) {
            KO_LOG(KO_LOG_SEVERE, "The exporter cannot use JetStream on its NATS connection");
            js = nullptr;
        }
    }
    if (js != nullptr) publishLoop(js, connection, settings);
    if (js != nullptr) {
        jsPubOptions wait;
        jsPubOptions_Init(&wait);
        wait.MaxWait = kShutdownAckWaitMs;
        js_PublishAsyncComplete(js, &wait);
        jsCtx_Destroy(js);
    }
    if (connection != nullptr) {
        natsConnection_Close(connection);
        natsConnection_Destroy(connection);
    }
    std::lock_guard<std::mutex> lock(g_publisher.mutex);
    g_publisher.ended.store(true);
    g_publisher.changed.notify_all();
}

std::deque<ExportBatch> stopExportPublisher() {
    std::unique_lock<std::mutex> lock(g_publisher.mutex);
    g_publisher.stop.store(true);
    g_publisher.changed.notify_all();
    g_publisher.changed.wait_for(lock, std::chrono::seconds(5), [] { return g_publisher.ended.load(); });
    std::map<uint64_t, ExportBatch> all;
    for (auto &[order, batch] : g_publisher.failed) all.emplace(order, std::move(batch));
    for (auto &[id, held] : g_publisher.inFlight) all.emplace(held.order, std::move(held.batch));
    for (Held &held : g_publisher.resend) all.emplace(held.order, std::move(held.batch));
    g_publisher.failed.clear();
    g_publisher.inFlight.clear();
    g_publisher.inFlightBytes = 0;
    g_publisher.resend.clear();
    std::deque<ExportBatch> ordered;
    for (auto &[order, batch] : all) ordered.push_back(std::move(batch));
    return ordered;
}

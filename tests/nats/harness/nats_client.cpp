// libnats helpers for tests: connections, the data stream, batches in the
// exporter's message form, publishing with acknowledgements and reading a
// stream back.
#include "ko_nats.h"

#include <nats/nats.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "kocommon.h"
#include "kotransport.h"

namespace konats {

namespace {

// The library keeps its last error per thread, so this has to run on the thread whose call failed,
// before another library call there can replace the text. The JetStream code is appended only when
// it is not 0, the value callers preset.
std::string statusText(natsStatus status, jsErrCode code = static_cast<jsErrCode>(0)) {
    std::string text = natsStatus_GetText(status);
    const char *last = nats_GetLastError(nullptr);
    if (last != nullptr && last[0] != '\0') text += std::string(" (") + last + ")";
    if (code != 0) text += " [JetStream error " + std::to_string(static_cast<int>(code)) + "]";
    return text;
}

// NATS subject matching: '*' is one token, '>' the rest (one or more).
bool subjectMatches(const std::string &filter, const std::string &subject) {
    // An empty filter accepts every subject, which is how a caller reads a whole stream.
    if (filter.empty()) return true;
    size_t f = 0, s = 0;
    while (true) {
        size_t fe = filter.find('.', f), se = subject.find('.', s);
        std::string ft = filter.substr(f, fe == std::string::npos ? std::string::npos : fe - f);
        std::string st = subject.substr(s, se == std::string::npos ? std::string::npos : se - s);
        // This test runs before the length check, so "a.>" matches "a.b.c". It does not match "a",
        // because there the subject runs out on the first token and the comparison below ends the
        // walk.
        if (ft == ">") return true;
        if (ft != "*" && ft != st) return false;
        // Once either side is on its last token, the two match only if both are: fe == se holds
        // just when both are npos. So "a.*" matches "a.b" but not "a.b.c".
        if (fe == std::string::npos || se == std::string::npos) return fe == se;
        f = fe + 1;
        s = se + 1;
    }
}

}  // namespace

/* ------------------------------------------------------------ connection */

Connection::Connection(const std::string &urls, const std::string &credentialsFile) {
    natsOptions *options = nullptr;
    natsStatus status = natsOptions_Create(&options);
    std::vector<std::string> servers;
    // Empty entries are skipped, so "x,,y" yields x and y. Without a further comma the end of the
    // text stands in for one, and at then becomes size + 1, which ends the loop.
    for (size_t at = 0; at <= urls.size();) {
        size_t comma = urls.find(',', at);
        if (comma == std::string::npos) comma = urls.size();
        if (comma > at) servers.push_back(urls.substr(at, comma - at));
        at = comma + 1;
    }
    // These pointers borrow from the strings in servers, which must stay unchanged until the
    // options have taken the list.
    std::vector<const char *> serverList;
    for (const auto &server : servers) serverList.push_back(server.c_str());
    if (status == NATS_OK)
        status = natsOptions_SetServers(options, serverList.data(), static_cast<int>(serverList.size()));
    // A negative count means reconnecting without limit, so a connection survives a server that a
    // test kills and restarts. The two values below are milliseconds.
    if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
    if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, 100);
    if (status == NATS_OK) status = natsOptions_SetTimeout(options, 2000);
    if (status == NATS_OK && !credentialsFile.empty())
        status = natsOptions_SetUserCredentialsFromFiles(options, credentialsFile.c_str(), nullptr);
    // A cluster node may be down when the test connects: try each URL a few
    // times before giving up.
    for (int attempt = 0; status == NATS_OK || attempt == 0; ++attempt) {
        if (status == NATS_OK) status = natsConnection_Connect(&connection_, options);
        // Attempts run from 0 to 20, so at most 21 connects are made with 100 ms between them.
        // Leaving here on the last one keeps its failure in status for the message below.
        if (status == NATS_OK || attempt == 20) break;
        std::this_thread::sleep_for(100ms);
        // The loop condition and the connect above both need NATS_OK, so the failure is cleared
        // before the next try.
        status = NATS_OK;
    }
    if (status == NATS_OK) status = natsConnection_JetStream(&js_, connection_, nullptr);
    natsOptions_Destroy(options);
    // A destructor does not run for an object whose constructor throws, so both handles are
    // released here. The error text is built first, while the library's last error still belongs
    // to the failure.
    if (status != NATS_OK) {
        std::string why = statusText(status);
        jsCtx_Destroy(js_);
        natsConnection_Destroy(connection_);
        throw std::runtime_error("cannot connect to " + urls + ": " + why);
    }
}

// The JetStream context was made from the connection, so it goes first.
Connection::~Connection() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(connection_);
}

// Polls the account information over a single connection until JetStream answers. The deadline is
// set before connecting, so a slow connect uses up the time; a connect that fails outright ends
// the wait at once with false.
bool waitJetStream(const std::string &urls, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    try {
        Connection connection(urls);
        while (std::chrono::steady_clock::now() < deadline) {
            jsAccountInfo *info = nullptr;
            jsErrCode code = static_cast<jsErrCode>(0);
            natsStatus status = js_GetAccountInfo(&info, connection.js(), nullptr, &code);
            jsAccountInfo_Destroy(info);
            if (status == NATS_OK) return true;
            std::this_thread::sleep_for(100ms);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "waitJetStream: %s\n", e.what());
    }
    return false;
}

// Returns true as well when the name is already in use, without comparing the existing stream's
// settings with the ones asked for here.
bool createStream(const std::string &urls, const std::string &stream, const std::string &prefix, int replicas,
                  std::string *error) {
    try {
        Connection connection(urls);
        // For the prefix "ko" this gives "ko.>", which takes subjects with at least one token
        // after the prefix, the shape subjectFor builds.
        std::string subjects = prefix + ".>";
        // The configuration only points at this list and at the strings, so they have to outlive
        // the retry loop.
        const char *subjectList[] = {subjects.c_str()};
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        config.Name = stream.c_str();
        config.Subjects = subjectList;
        config.SubjectsLen = 1;
        config.Storage = js_FileStorage;
        config.Replicas = replicas;
        // The duplicate window is in nanoseconds: 120 seconds is 120,000,000,000, too large for 32
        // bits, hence the int64_t. Within it the server drops a message whose Nats-Msg-Id it has
        // already stored, which is what makes the retries in Publisher::publish harmless.
        config.Duplicates = int64_t{120} * 1000 * 1000 * 1000;
        // A cluster answers "no suitable peers" until its nodes know each
        // other's JetStream: retry for a while.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (true) {
            jsStreamInfo *info = nullptr;
            jsErrCode code = static_cast<jsErrCode>(0);
            natsStatus status = js_AddStream(&info, connection.js(), &config, nullptr, &code);
            jsStreamInfo_Destroy(info);
            // Any other error is retried, a lasting one too, so a bad configuration is reported
            // only after the 30 seconds.
            if (status == NATS_OK || code == JSStreamNameExistErr) return true;
            if (std::chrono::steady_clock::now() >= deadline) {
                if (error != nullptr) *error = statusText(status, code);
                return false;
            }
            std::this_thread::sleep_for(200ms);
        }
    } catch (const std::exception &e) {
        if (error != nullptr) *error = e.what();
        return false;
    }
}

/* --------------------------------------------------------------- batches */

std::string subjectToken(const std::string &raw) {
    // A NATS token cannot be empty, and an empty one would also break the fixed number of tokens
    // after the prefix.
    if (raw.empty()) return "_";
    std::string token = raw;
    for (char &c : token) {
        // Dots, spaces and wildcards would change the subject's structure, so "web.01" becomes
        // "web_01". The mapping loses information: "a.b" and "a_b" give the same token, and a
        // multi-byte UTF-8 character becomes one underscore per byte.
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!keep) c = '_';
    }
    return token;
}

// For "ko", "db.1", 42 and "main" the result is "ko.db_1.42.main". The prefix is not converted, so
// it may hold several tokens of its own.
std::string subjectFor(const std::string &prefix, const std::string &host, uint32_t pid, const std::string &agent) {
    return prefix + "." + subjectToken(host) + "." + std::to_string(pid) + "." + subjectToken(agent);
}

// Units are laid end to end, each behind a fixed-size header carrying its byte length, with no
// separator. No units give an empty payload, and an empty unit is a header alone.
std::string encodeUnits(const std::vector<std::string> &units) {
    std::string payload;
    for (const auto &unit : units) {
        unsigned char header[KOTRANSPORT_UNIT_HEADER_SIZE];
        kotransport_encodeUnitHeader(header, KOTRANSPORT_UTF8, static_cast<uint32_t>(unit.size()));
        payload.append(reinterpret_cast<const char *>(header), sizeof(header));
        payload += unit;
    }
    return payload;
}

// The reverse of encodeUnits. It appends to units without clearing it, and on a bad header or a
// cut-off unit the units decoded so far stay there. The kind is read but not checked; an empty
// payload is valid.
bool decodeUnits(const std::string &payload, std::vector<std::string> *units) {
    size_t at = 0;
    while (at < payload.size()) {
        uint32_t kind = 0, length = 0;
        uint32_t available = static_cast<uint32_t>(payload.size() - at);
        if (kotransport_decodeUnitHeader(payload.data() + at, available, &kind, &length) != 1) return false;
        // Comparing against what remains avoids adding an untested length to the offset. The
        // subtraction is unsigned, so it relies on the header decoder having refused input shorter
        // than a header.
        if (length > available - KOTRANSPORT_UNIT_HEADER_SIZE) return false;
        units->push_back(payload.substr(at + KOTRANSPORT_UNIT_HEADER_SIZE, length));
        at += KOTRANSPORT_UNIT_HEADER_SIZE + length;
    }
    return true;
}

std::string newUuid() {
    KOSTRING text{};
    ko_generateUUID(&text);
    // The text is copied out before the KOSTRING that owns it is destroyed.
    std::string uuid(text.data, text.length);
    ko_destroyKOSTRING(&text);
    return uuid;
}

// Names are compared with exact case, and a missing header looks the same as one with an empty
// value.
std::string Batch::header(const std::string &name) const {
    for (const auto &[key, value] : headers)
        if (key == name) return value;
    return "";
}

AgentStream::AgentStream(std::string prefix, std::string host, uint32_t pid, std::string agent, std::string channel)
    : prefix_(std::move(prefix)), host_(std::move(host)), agent_(std::move(agent)), channel_(std::move(channel)),
      pid_(pid) {
    // Built from the members, since the parameters have been moved from. The subject carries the
    // converted host and agent, while the headers in next() carry them unconverted.
    subject_ = subjectFor(prefix_, host_, pid_, agent_);
}

// Each call uses up a sequence number, so a batch that is built but not published leaves a gap in
// Ko-Seq. To resend a batch, publish the same object again: a second call with the same units gets
// a new message id and would be stored as a new message.
Batch AgentStream::next(const std::vector<std::string> &units) {
    ++seq_;
    Batch batch;
    batch.subject = subject_;
    batch.payload = encodeUnits(units);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // The message id joins channel and sequence, for example "c1-7", so two streams sharing a
    // channel would produce colliding ids and lose messages as duplicates.
    batch.headers = {{"Ko-Host", host_},
                     {"Ko-Pid", std::to_string(pid_)},
                     {"Ko-Agent", agent_},
                     {"Ko-Channel", channel_},
                     {"Ko-Seq", std::to_string(seq_)},
                     {"Ko-Units", std::to_string(units.size())},
                     {"Ko-Drain-Time", std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())},
                     {"Nats-Msg-Id", channel_ + "-" + std::to_string(seq_)}};
    return batch;
}

/* ------------------------------------------------------------- publisher */

Publisher::Publisher(const std::string &urls, const std::string &credentialsFile)
    : connection_(urls, credentialsFile) {}

// Sends the same message until it is acknowledged. The deadline is checked after a failed attempt,
// so even a zero timeout makes one attempt, and the last one can overrun the timeout by its own
// wait of up to 2000 ms.
bool Publisher::publish(const Batch &batch, Millis timeout, std::string *error) {
    natsMsg *message = nullptr;
    natsStatus status = natsMsg_Create(&message, batch.subject.c_str(), nullptr, batch.payload.data(),
                                       static_cast<int>(batch.payload.size()));
    for (const auto &[key, value] : batch.headers)
        if (status == NATS_OK) status = natsMsgHeader_Add(message, key.c_str(), value.c_str());
    if (status != NATS_OK) {
        if (error != nullptr) *error = statusText(status);
        natsMsg_Destroy(message);
        return false;
    }
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = 2000;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        jsPubAck *ack = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        // The call leaves the message with the caller, so it can be sent again and is destroyed
        // once after the loop. If the server stored it but the acknowledgement was lost, the
        // repeated Nats-Msg-Id prevents a second copy.
        status = js_PublishMsg(&ack, connection_.js(), message, &options, &code);
        jsPubAck_Destroy(ack);
        if (status == NATS_OK) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            if (error != nullptr) *error = statusText(status, code);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    natsMsg_Destroy(message);
    return status == NATS_OK;
}

/* ---------------------------------------------------------------- reader */

std::vector<StoredMessage> readStream(const std::string &urls, const std::string &stream, const std::string &filter) {
    // Messages are fetched by sequence number and not through a consumer, so reading acknowledges
    // and removes nothing. The range is a snapshot: messages stored after the stream information
    // was taken are not returned.
    Connection connection(urls);
    jsStreamInfo *info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_GetStreamInfo(&info, connection.js(), stream.c_str(), nullptr, &code);
    if (status != NATS_OK) throw std::runtime_error("no stream " + stream + ": " + statusText(status, code));
    uint64_t first = info->State.FirstSeq, last = info->State.LastSeq;
    uint64_t count = info->State.Msgs;
    jsStreamInfo_Destroy(info);
    std::vector<StoredMessage> messages;
    // An empty stream must skip the loop on its count, because the range alone could still look
    // non-empty, for instance with both ends 0.
    for (uint64_t seq = first; count > 0 && seq <= last; ++seq) {
        natsMsg *message = nullptr;
        status = js_GetMsg(&message, connection.js(), stream.c_str(), seq, nullptr, &code);
        // Deleted messages leave holes: with sequences 1 to 5 and 3 removed, 3 is passed over and
        // reading goes on.
        if (status == NATS_NOT_FOUND) continue;
        if (status != NATS_OK) throw std::runtime_error("reading message " + std::to_string(seq) + ": " + statusText(status, code));
        StoredMessage stored;
        stored.sequence = seq;
        stored.subject = natsMsg_GetSubject(message);
        // The explicit length keeps zero bytes, which binary unit headers may contain.
        stored.payload.assign(natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message)));
        const char **keys = nullptr;
        int keyCount = 0;
        if (natsMsgHeader_Keys(message, &keys, &keyCount) == NATS_OK) {
            for (int i = 0; i < keyCount; ++i) {
                const char *value = nullptr;
                if (natsMsgHeader_Get(message, keys[i], &value) == NATS_OK) stored.headers[keys[i]] = value;
            }
            // Only the array of keys belongs to the caller; the strings it points to belong to the
            // message, so it is used up before the message is destroyed.
            free(keys);
        }
        natsMsg_Destroy(message);
        // The filter is applied after fetching, so a narrow filter costs as many requests as
        // reading everything.
        if (subjectMatches(filter, stored.subject)) messages.push_back(std::move(stored));
    }
    return messages;
}

// Any failure counts as 0, so an unreachable server or a missing stream looks like an empty one.
// That lets waitForStoredMessages keep polling through an outage.
uint64_t storedMessages(const std::string &urls, const std::string &stream) {
    try {
        Connection connection(urls);
        jsStreamInfo *info = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        if (js_GetStreamInfo(&info, connection.js(), stream.c_str(), nullptr, &code) != NATS_OK) return 0;
        uint64_t count = info->State.Msgs;
        jsStreamInfo_Destroy(info);
        return count;
    } catch (const std::exception &) {
        return 0;
    }
}

// Waits for at least count messages held at one time. A count of 0 succeeds at once, even without
// a server. Each poll opens its own connection, so one that is slow to connect can overrun the
// timeout.
bool waitForStoredMessages(const std::string &urls, uint64_t count, const std::string &stream, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (storedMessages(urls, stream) < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

}  // namespace konats

// The collector's JetStream consumer: see consumer.h.
#include "consumer.h"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace kocollect {

namespace {

// Call it right after the failing call and on the same thread: the library keeps its last error
// per thread, and a later call may replace it. A code of 0 means JetStream gave no error of its
// own, and nothing is added for it.
std::string statusText(natsStatus status, jsErrCode code = static_cast<jsErrCode>(0)) {
    std::string text = natsStatus_GetText(status);
    const char *last = nats_GetLastError(nullptr);
    // The library's last error repeats the status text after its source
    // position; keep only what it adds.
    if (last != nullptr && last[0] != '\0' && std::string(last).find(text) == std::string::npos)
        text += std::string(": ") + last;
    if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
    return text;
}

// Set while the collector closes its connection itself.
std::atomic<bool> g_closing{false};

// Runs on a thread of the library, which is why g_closing is atomic.
void onDisconnected(natsConnection *, void *) {
    if (g_closing) return;
    std::fprintf(stderr, "kocollect: WARNING: disconnected from NATS; reconnecting\n");
}

// The buffer starts as an empty string, so a failed URL lookup still prints a valid line.
void onReconnected(natsConnection *connection, void *) {
    char url[256] = "";
    natsConnection_GetConnectedUrl(connection, url, sizeof(url));
    std::fprintf(stderr, "kocollect: reconnected to %s\n", url);
}

}  // namespace

// Tears down in the reverse order of creation: the subscription, the JetStream context, then the
// connection both depend on.
Consumer::~Consumer() {
    unbind();
    jsCtx_Destroy(js_);
    if (connection_ != nullptr) {
        // Acknowledgements still buffered go out before the connection ends.
        natsConnection_FlushTimeout(connection_, 2000);
        // Set before the destroy, so that a disconnect it causes is not reported as a lost
        // connection.
        g_closing = true;
        natsConnection_Destroy(connection_);
    }
}

// Each step runs only while status is still NATS_OK, so the first failure skips the rest and
// reaches the cleanup at the end. The options are destroyed on success too, because the connection
// keeps its own copy.
bool Consumer::connect(std::string *error) {
    // These pointers borrow the strings in settings_, which outlive the call.
    std::vector<const char *> servers;
    for (const auto &server : settings_.servers) servers.push_back(server.c_str());
    natsOptions *options = nullptr;
    natsStatus status = natsOptions_Create(&options);
    if (status == NATS_OK)
        status = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    if (status == NATS_OK) status = natsOptions_SetName(options, "kocollect");
    // A negative count means reconnecting without limit; the library then retries by itself and no
    // caller has to connect again.
    if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
    if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, 500);
    if (status == NATS_OK) status = natsOptions_SetTimeout(options, 2000);
    if (status == NATS_OK) status = natsOptions_SetDisconnectedCB(options, onDisconnected, nullptr);
    if (status == NATS_OK) status = natsOptions_SetReconnectedCB(options, onReconnected, nullptr);
    // The null third argument says that the one credentials file holds both the user token and its
    // key.
    if (status == NATS_OK && !settings_.credentials.empty())
        status = natsOptions_SetUserCredentialsFromFiles(options, settings_.credentials.c_str(), nullptr);
    if (status == NATS_OK) status = natsConnection_Connect(&connection_, options);
    if (status == NATS_OK) status = natsConnection_JetStream(&js_, connection_, nullptr);
    natsOptions_Destroy(options);
    if (status != NATS_OK) {
        *error = statusText(status);
        // The connection may have succeeded and only the JetStream context failed, so both are
        // destroyed. Resetting the pointers keeps connected() false and lets the caller try again.
        jsCtx_Destroy(js_);
        js_ = nullptr;
        natsConnection_Destroy(connection_);
        connection_ = nullptr;
        return false;
    }
    return true;
}

// A startSequence of 0 delivers the whole stream; any other value, say 121, starts at that stream
// sequence or the next one that matches the filter.
bool Consumer::createConsumer(uint64_t startSequence, std::string *error) {
    jsConsumerConfig config;
    jsConsumerConfig_Init(&config);
    config.Durable = settings_.durable.c_str();
    config.AckPolicy = js_AckExplicit;
    // The library takes nanoseconds: the default of 30000 ms becomes 30,000,000,000.
    config.AckWait = settings_.ackWaitMs * 1000 * 1000;
    config.FilterSubject = settings_.filter.c_str();
    config.DeliverPolicy = startSequence == 0 ? js_DeliverAll : js_DeliverByStartSequence;
    config.OptStartSeq = startSequence;
    // Deleting a consumer settles through the cluster: a create with its
    // name right after may be refused for a moment.
    for (int attempt = 0;; ++attempt) {
        jsConsumerInfo *info = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        natsStatus status = js_AddConsumer(&info, js_, settings_.stream.c_str(), &config, nullptr, &code);
        jsConsumerInfo_Destroy(info);
        if (status == NATS_OK) {
            fresh_ = true;
            return true;
        }
        // Waiting does not bring back a missing stream, so that ends at once. Any other error is
        // retried: attempts 0 to 20 make 21 tries with 20 pauses of 100 ms, about 2 seconds plus
        // the time of the requests.
        if (code == JSStreamNotFoundErr || attempt == 20) {
            *error = code == JSStreamNotFoundErr ? "stream " + settings_.stream + " does not exist"
                                                 : "cannot create consumer " + settings_.durable + ": " +
                                                       statusText(status, code);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Naming the stream and the consumer in the options binds to the existing consumer instead of
// creating one, so it must exist before this is called.
bool Consumer::subscribe(std::string *error) {
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = settings_.stream.c_str();
    options.Consumer = settings_.durable.c_str();
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_PullSubscribe(&subscription_, js_, settings_.filter.c_str(), settings_.durable.c_str(),
                                         nullptr, &options, &code);
    if (status != NATS_OK) {
        *error = "cannot subscribe to consumer " + settings_.durable + ": " + statusText(status, code);
        // bound() tests this pointer, so it has to be null after a failure.
        subscription_ = nullptr;
        return false;
    }
    return true;
}

// Needs a successful connect() first, since js_ is used at once. A missing consumer is created,
// one with other settings is refused as fatal, one with pending deliveries is rewound, and any
// other is just subscribed to. Failed requests and a missing stream leave *fatal false, so the
// caller may try again.
bool Consumer::bind(std::string *error, bool *fatal) {
    *fatal = false;
    unbind();
    jsConsumerInfo *info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_GetConsumerInfo(&info, js_, settings_.stream.c_str(), settings_.durable.c_str(), nullptr,
                                           &code);
    if (status != NATS_OK) {
        if (code == JSStreamNotFoundErr) {
            *error = "stream " + settings_.stream + " does not exist";
            return false;
        }
        if (code != JSConsumerNotFoundErr) {
            *error = "cannot look up consumer " + settings_.durable + ": " + statusText(status, code);
            return false;
        }
        // A rewind cut off between deleting and creating the consumer
        // resumes where it meant to start.
        if (!createConsumer(rewindStart_, error)) return false;
        // Cleared only once the consumer exists; after a failed create the next bind still starts
        // at the same place.
        rewindStart_ = 0;
        return subscribe(error);
    }
    // Copied into a string because info, which owns the text, is destroyed before the comparison.
    std::string filter = info->Config != nullptr && info->Config->FilterSubject != nullptr
                             ? info->Config->FilterSubject : "";
    bool explicitAcks = info->Config != nullptr && info->Config->AckPolicy == js_AckExplicit;
    // A deliver subject marks a push consumer, from which nothing can be fetched.
    bool pullConsumer = info->Config != nullptr &&
                        (info->Config->DeliverSubject == nullptr || info->Config->DeliverSubject[0] == '\0');
    int64_t pending = info->NumAckPending;
    jsConsumerInfo_Destroy(info);
    if (filter != settings_.filter || !explicitAcks || !pullConsumer) {
        *fatal = true;
        *error = "consumer " + settings_.durable + " of stream " + settings_.stream +
                 (filter != settings_.filter ? " filters \"" + filter + "\", not \"" + settings_.filter + "\""
                                             : " is not a pull consumer with explicit acknowledgements") +
                 " (choose another durable name)";
        return false;
    }
    // Deliveries of a collector that was killed come back only after the
    // acknowledgement wait, and after newer ones: start again at the first
    // unacknowledged one instead.
    if (pending > 0) return rewind(error);
    return subscribe(error);
}

// A consumer's start sequence is fixed when it is created, so moving it means deleting and
// creating it again.
bool Consumer::rewind(std::string *error) {
    unbind();
    jsConsumerInfo *info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_GetConsumerInfo(&info, js_, settings_.stream.c_str(), settings_.durable.c_str(), nullptr,
                                           &code);
    if (status != NATS_OK) {
        *error = "cannot look up consumer " + settings_.durable + ": " + statusText(status, code);
        return false;
    }
    // The floor is the last sequence up to which everything is acknowledged. With 120 and 122
    // acknowledged but 121 open, the floor is 120 and delivery restarts at 121, so 122 comes again
    // as well.
    uint64_t next = info->AckFloor.Stream + 1;
    jsConsumerInfo_Destroy(info);
    // Stored before the delete: if the create then fails, bind() finds no consumer and would
    // otherwise start from the beginning of the stream.
    rewindStart_ = next;
    status = js_DeleteConsumer(js_, settings_.stream.c_str(), settings_.durable.c_str(), nullptr, &code);
    // A consumer that is already gone is as good as deleted.
    if (status != NATS_OK && code != JSConsumerNotFoundErr) {
        *error = "cannot rewind consumer " + settings_.durable + ": " + statusText(status, code);
        return false;
    }
    if (!createConsumer(next, error)) return false;
    rewindStart_ = 0;
    return subscribe(error);
}

void Consumer::unbind() {
    if (subscription_ == nullptr) return;
    // Unsubscribing a pull subscription leaves the durable consumer as it is.
    natsSubscription_Destroy(subscription_);
    subscription_ = nullptr;
}

// *messages must be empty on entry, because the result is judged by whether it holds anything
// afterwards. Messages that arrived before an error are still returned as Messages, and the error
// is not reported.
FetchResult Consumer::fetch(int64_t timeoutMs, std::vector<natsMsg *> *messages, std::string *error) {
    jsFetchRequest request;
    jsFetchRequest_Init(&request);
    request.Batch = settings_.batch;
    request.MaxBytes = settings_.maxBatchBytes;
    // The first fetch from a consumer created anew finds it still empty
    // and would wait out all of timeoutMs for what it delivers meanwhile:
    // ask briefly and soon again instead.
    if (fresh_) timeoutMs = std::min<int64_t>(timeoutMs, 50);
    // Cleared whatever the fetch brings, so only one fetch after a create is cut to 50 ms.
    fresh_ = false;
    request.Expires = timeoutMs * 1000 * 1000;
    natsMsgList list{nullptr, 0};
    natsStatus status = natsSubscription_FetchRequest(&list, subscription_, &request);
    for (int i = 0; i < list.Count; ++i) {
        messages->push_back(list.Msgs[i]);
        // Destroying the list also destroys the messages still in it; the null leaves this one to
        // the caller.
        list.Msgs[i] = nullptr;
    }
    natsMsgList_Destroy(&list);
    if (!messages->empty()) return FetchResult::Messages;
    // A timeout only means that no message came in time.
    if (status == NATS_OK || status == NATS_TIMEOUT) return FetchResult::Nothing;
    *error = statusText(status);
    return FetchResult::Failed;
}

// Stops at the first failure, with the earlier messages already acknowledged. With confirm, 256
// messages cost 255 plain acknowledgements and one round trip. The messages are not released here,
// and an empty list succeeds without any traffic.
bool Consumer::acknowledge(const std::vector<natsMsg *> &messages, bool confirm, std::string *error) {
    for (size_t i = 0; i < messages.size(); ++i) {
        bool last = i + 1 == messages.size();
        jsErrCode code = static_cast<jsErrCode>(0);
        natsStatus status = last && confirm ? natsMsg_AckSync(messages[i], nullptr, &code)
                                            : natsMsg_Ack(messages[i], nullptr);
        if (status != NATS_OK) {
            *error = statusText(status, code);
            return false;
        }
    }
    return true;
}

void releaseMessages(std::vector<natsMsg *> *messages) {
    for (natsMsg *message : *messages) natsMsg_Destroy(message);
    messages->clear();
}

}  // namespace kocollect

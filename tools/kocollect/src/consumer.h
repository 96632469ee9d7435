// The collector's side of JetStream: one connection (reconnecting for
// ever), a durable pull consumer with explicit acknowledgements on one
// subject filter, fetching in batches, and rewinding the consumer to its
// acknowledgement floor so that everything not yet acknowledged is
// delivered again at once and in stream order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;
typedef struct __natsMsg natsMsg;
typedef struct __jsCtx jsCtx;

namespace kocollect {

struct ConsumerSettings {
    std::vector<std::string> servers;
    std::string credentials;  // credentials file, or empty
    std::string stream;
    std::string durable;
    std::string filter;
    int64_t ackWaitMs = 30000;
    int batch = 256;
    int64_t maxBatchBytes = 16 << 20;
};

enum class FetchResult { Messages, Nothing, Failed };

class Consumer {
public:
    explicit Consumer(ConsumerSettings settings) : settings_(std::move(settings)) {}
    ~Consumer();
    Consumer(const Consumer &) = delete;
    Consumer &operator=(const Consumer &) = delete;

    // One connection attempt (the library then reconnects on its own).
    bool connect(std::string *error);
    bool connected() const { return connection_ != nullptr; }
    // Binds the durable consumer (creating it when missing). A consumer
    // that has deliveries no one acknowledged (a collector killed) is
    // rewound. *fatal is set when retrying cannot help (the consumer exists
    // with another filter).
    bool bind(std::string *error, bool *fatal);
    bool bound() const { return subscription_ != nullptr; }

    // Up to the batch size of messages, waiting up to timeoutMs. The
    // caller owns the messages (acknowledge, then release).
    FetchResult fetch(int64_t timeoutMs, std::vector<natsMsg *> *messages, std::string *error);

    // Recreates the consumer from the first stream sequence not yet
    // acknowledged; what the last fetches delivered and is not
    // acknowledged comes again, in order.
    bool rewind(std::string *error);

    // Acknowledges messages in order; the last one waits for the server's
    // confirmation when confirm is set.
    bool acknowledge(const std::vector<natsMsg *> &messages, bool confirm, std::string *error);

    // Drops the subscription (after a failure that needs a new bind).
    void unbind();

private:
    bool createConsumer(uint64_t startSequence, std::string *error);
    bool subscribe(std::string *error);

    ConsumerSettings settings_;
    natsConnection *connection_ = nullptr;
    jsCtx *js_ = nullptr;
    natsSubscription *subscription_ = nullptr;
    uint64_t rewindStart_ = 0;  // where a rewind not yet completed starts (0: none)
    bool fresh_ = false;        // the consumer was created since the last fetch
};

// Releases fetched messages.
void releaseMessages(std::vector<natsMsg *> *messages);

}  // namespace kocollect

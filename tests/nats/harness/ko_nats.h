/* NATS test harness: real nats-server processes with JetStream on loopback
 * ports and temporary storage, and libnats helpers that create the data
 * stream, publish batches in the exporter's message form and read a stream
 * back.
 *
 *   konats::NatsServer server;                       // started, JetStream ready
 *   ASSERT_TRUE(konats::createStream(server.url()));  // "KO", subjects "ko.>"
 *   konats::Publisher publisher(server.url());
 *   konats::AgentStream agent("ko", "hostA", 4711, "myAgent");
 *   ASSERT_TRUE(publisher.publish(agent.next({"<a/>", "<b/>"})));
 *   server.kill();                                   // SIGKILL
 *   server.restart();                                // same port, same store
 *   auto messages = konats::readStream(server.url());
 *
 *   konats::NatsCluster cluster;                     // three routed nodes
 *   ASSERT_TRUE(konats::createStream(cluster.urls(), "KO", "ko", 3));
 *   cluster.node(1).kill(); ... cluster.node(1).restart();
 *
 * Servers are started with PR_SET_PDEATHSIG, so a test that dies takes them
 * along; destructors stop them and remove their directories (KO_E2E_KEEP=1
 * keeps the directories for a look after a failure). Nothing here is
 * thread-safe except Publisher (libnats connections are).
 */
#ifndef KO_NATS_H
#define KO_NATS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ko_e2e.h"

typedef struct __natsConnection natsConnection;
typedef struct __jsCtx jsCtx;

namespace konats {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

/* The nats-server program used (NATS_SERVER in the environment, else the
 * one found at build time). */
std::string serverProgram();

/* ------------------------------------------------------------- servers */

struct NodeOptions {
    std::string name = "n1";         // server_name
    uint16_t port = 0;               // client port on 127.0.0.1; 0: a free one
    std::string clusterName;         // empty: a standalone server
    uint16_t clusterPort = 0;        // route listener on 127.0.0.1
    std::vector<uint16_t> routes;    // route ports of the other nodes
    std::string extraConfig;         // appended to the configuration file
};

/* One nats-server process with JetStream (-js, -sd in its own directory). */
class NatsServer {
public:
    explicit NatsServer(NodeOptions options = {}, bool waitReady = true);
    ~NatsServer();
    NatsServer(const NatsServer &) = delete;
    NatsServer &operator=(const NatsServer &) = delete;

    uint16_t port() const { return options_.port; }
    std::string url() const;  // nats://127.0.0.1:<port>
    const std::string &name() const { return options_.name; }
    pid_t pid() const { return pid_; }
    const std::string &directory() const { return dir_.path(); }
    std::string storeDirectory() const { return dir_.path() + "/store"; }
    /* What the server logged so far. */
    std::string log() const;

    bool running();
    /* SIGKILL and reap (idempotent). */
    void kill();
    /* SIGTERM, up to 10 s for the orderly end, then SIGKILL; reaps. */
    void stop();
    /* Starts the process again on the same port with the same store (after
     * kill or stop) and waits until it accepts clients. */
    void restart();
    /* Waits until the server accepts TCP connections and greets (INFO). */
    bool waitAccepting(Millis timeout = koe2e::kWait);

private:
    void writeConfig();
    void spawn();

    NodeOptions options_;
    koe2e::TempDir dir_;
    pid_t pid_ = -1;
};

/* Three (or n) nodes routed to each other as one JetStream cluster on
 * 127.0.0.1, server names n1, n2, n3. */
class NatsCluster {
public:
    explicit NatsCluster(int nodes = 3, const std::string &clusterName = "kocluster");
    NatsServer &node(int i) { return *nodes_.at(static_cast<size_t>(i)); }
    int size() const { return static_cast<int>(nodes_.size()); }
    /* Every node's URL, comma-separated (what clients are given). */
    std::string urls() const;

private:
    std::vector<std::unique_ptr<NatsServer>> nodes_;
};

/* Waits until JetStream answers account requests through urls (a cluster
 * has elected its meta leader). */
bool waitJetStream(const std::string &urls, Millis timeout = 30s);

/* ------------------------------------------------------------- clients */

/* A libnats connection to the comma-separated urls with its JetStream
 * context; reconnects for ever. Throws std::runtime_error when the first
 * connect fails. */
class Connection {
public:
    explicit Connection(const std::string &urls, const std::string &credentialsFile = "");
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    natsConnection *nats() const { return connection_; }
    jsCtx *js() const { return js_; }

private:
    natsConnection *connection_ = nullptr;
    jsCtx *js_ = nullptr;
};

/* Creates the stream the way the exporter does: subjects "<prefix>.>",
 * file storage, the replicas, duplicate window 2 minutes. True when it was
 * created or exists already; on failure *error says why. */
bool createStream(const std::string &urls, const std::string &stream = "KO", const std::string &prefix = "ko",
                  int replicas = 1, std::string *error = nullptr);

/* The subject token of a raw host or agent name: every byte outside
 * [A-Za-z0-9_-] becomes '_', and an empty name "_". */
std::string subjectToken(const std::string &raw);
/* "<prefix>.<host token>.<pid>.<agent token>". */
std::string subjectFor(const std::string &prefix, const std::string &host, uint32_t pid, const std::string &agent);

/* Units as a data channel holds them: each behind its 10-byte header. */
std::string encodeUnits(const std::vector<std::string> &units);
/* The units of a payload; false when it does not parse exactly. */
bool decodeUnits(const std::string &payload, std::vector<std::string> *units);
/* A new lower-case UUID text. */
std::string newUuid();

/* One message of the exporter's form. */
struct Batch {
    std::string subject;
    std::vector<std::pair<std::string, std::string>> headers;  // in this order
    std::string payload;
    std::string header(const std::string &name) const;
};

/* The batches one monitoring of one agent produces: Ko-Seq 1, 2, 3, ... of a
 * new Ko-Channel, with every header of the form. */
class AgentStream {
public:
    AgentStream(std::string prefix, std::string host, uint32_t pid, std::string agent,
                std::string channel = newUuid());
    /* The next batch holding these units. */
    Batch next(const std::vector<std::string> &units);
    /* Leaves out the next n batch numbers (as a spool that dropped data). */
    void skip(uint64_t n) { seq_ += n; }
    const std::string &subject() const { return subject_; }
    const std::string &channel() const { return channel_; }
    const std::string &host() const { return host_; }
    const std::string &agent() const { return agent_; }
    uint32_t pid() const { return pid_; }
    uint64_t lastSeq() const { return seq_; }

private:
    std::string prefix_, host_, agent_, channel_, subject_;
    uint32_t pid_;
    uint64_t seq_ = 0;
};

/* Publishes batches with JetStream acknowledgements. */
class Publisher {
public:
    explicit Publisher(const std::string &urls, const std::string &credentialsFile = "");
    /* Publishes and waits for the stream's acknowledgement; while the
     * server or cluster cannot take it, retries the same message (its
     * Nats-Msg-Id makes a repeat harmless) until timeout. */
    bool publish(const Batch &batch, Millis timeout = 20s, std::string *error = nullptr);
    Connection &connection() { return connection_; }

private:
    Connection connection_;
};

/* A message stored in a stream. */
struct StoredMessage {
    uint64_t sequence = 0;
    std::string subject;
    std::map<std::string, std::string> headers;
    std::string payload;
};

/* Every message of the stream (matching filter when given), in stream
 * order. */
std::vector<StoredMessage> readStream(const std::string &urls, const std::string &stream = "KO",
                                      const std::string &filter = "");

/* The number of messages the stream holds now (0 when it cannot be read). */
uint64_t storedMessages(const std::string &urls, const std::string &stream = "KO");
/* Waits until the stream holds at least count messages. */
bool waitForStoredMessages(const std::string &urls, uint64_t count, const std::string &stream = "KO",
                           Millis timeout = 30s);

/* ------------------------------------------------------------ programs */

/* The kocollect program of this build. */
std::string kocollectProgram();

/* A program run by the test: standard output and error go to files in a
 * directory of the caller's (stdoutPath, stderrPath), or standard output
 * into a pipe to a shell command (pipeTo), whose output is kept. Killed
 * (SIGKILL) and reaped at destruction. */
class Program {
public:
    Program(std::vector<std::string> argv, const std::string &outputDirectory, const std::string &pipeTo = "");
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    pid_t pid() const { return pid_; }
    /* Waits for the end; the exit status, or -1 (time-out, or killed by a
     * signal; *signal then holds it when given). */
    int wait(Millis timeout = 60s, int *signal = nullptr);
    bool running();
    void kill();                  // SIGKILL and reap
    void signal(int number);      // send only
    std::string standardOutput() const;
    std::string standardError() const;

private:
    pid_t pid_ = -1;
    pid_t shell_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::string stdoutPath_, stderrPath_;
};

}  // namespace konats

#endif

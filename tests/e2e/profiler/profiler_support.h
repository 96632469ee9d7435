// profiler_support.h: the profiler under the real daemon: a daemon
// configured to launch the test JVMs, launching and attaching, the data
// socket a trace arrives on (units decoded into record lines), and what a
// trace says about the known workload.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jvm_run.h"
#include "ko_e2e.h"
#include "koclient.h"
#include "trace_reader.h"

namespace ptest {

inline const char kAgent[] = "Java Profiling Agent";

// The configuration body of a daemon that launches "java<major>" for each
// JDK, with the extra XML (e.g. an AgentControllerConfiguration for the
// agent's logFile) appended.
std::string daemonBody(const std::vector<kojvmpitest::Jdk> &jdks, const std::string &extra = "");

// Reads the data connection the daemon makes back to a listener: every
// unit's payload becomes one line. Thread-safe.
class TraceSocket {
public:
    TraceSocket();
    ~TraceSocket();
    uint16_t port() const { return listener_->port(); }
    // Accepts the daemon's connection (after a start command was sent).
    bool accept(koe2e::Millis timeout = koe2e::kWait);
    std::vector<std::string> lines();
    // Waits until a line holding needle has arrived (count times).
    bool waitForLine(const std::string &needle, int count = 1, koe2e::Millis timeout = koe2e::kWait);
    // Waits until the daemon closed the connection.
    bool waitClosed(koe2e::Millis timeout = koe2e::kWait);
    // Closes the connection from this side (a client that goes away).
    void close();
    // Bytes that were no unit (must stay 0).
    size_t strayBytes();

private:
    void readLoop();
    std::unique_ptr<koclient::Listener> listener_;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    size_t stray_ = 0;
    std::atomic<bool> closed_{false};
};

// A JVM launched by the daemon with the profiler and attached by client.
struct Launched {
    uint32_t pid = 0;
    uint32_t context = 0; // of the attachment
};
// Launches "java<major>" with the agent option and the program arguments
// of ko.ptest.Gated (gate file, what), then attaches to the profiler.
Launched launchAndAttach(koe2e::Client &client, int major, const std::string &agentOption,
                         const std::string &gate, const std::string &what, const std::string &dir);
// The same for any program: the command line after the agent option
// (class path, main class, arguments), the environment the client adds,
// and a console relayed to consolePort when it is not 0.
Launched launchJavaAndAttach(koe2e::Client &client, int major, const std::string &agentOption,
                             const std::string &program, const std::string &dir, uint16_t consolePort = 0,
                             const std::vector<std::string> &environment = {});

koe2e::MessagePtr startRemote(uint32_t context, uint32_t pid, uint16_t port);
koe2e::MessagePtr startLocal(uint32_t context, uint32_t pid);

// Records of the lines (lines that are not records are kept raw only).
std::vector<jtracertest::Record> records(const std::vector<std::string> &lines);

struct TraceFacts {
    std::map<std::string, int> entries;       // "Class.method" -> methodEntry count
    std::map<std::string, int> exits;         // "Class.method" -> methodExit count
    std::map<std::string, std::string> names; // thread id -> name
    std::map<std::string, long> balance;      // thread id -> entries - exits
    std::map<std::string, int> allocations;   // class name -> objAlloc count
    std::map<std::string, int> counts;        // element name -> records
    std::vector<std::pair<std::string, std::string>> contended; // (thread, owner) names
};
TraceFacts facts(const std::vector<jtracertest::Record> &rs);

void touch(const std::string &path);

} // namespace ptest

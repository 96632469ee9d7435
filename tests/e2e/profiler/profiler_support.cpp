// profiler_support.cpp: see profiler_support.h.
#include "profiler_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "kotransport.h"
#include "launch/launch_support.h"

namespace ptest {

using namespace std::chrono_literals;

// Launches test JVMs through a daemon, collects the trace they produce and sums it up for a test's
// checks. The JVMs are launched by the names daemonBody configures; the context and pid from
// launchJavaAndAttach go into startRemote along with the port of a TraceSocket. A TraceSocket has
// one reader thread that fills lines_ under mutex_, and the waiting methods poll that state. The
// lines then pass through records and facts, which needs them in order of arrival.
std::string daemonBody(const std::vector<kojvmpitest::Jdk> &jdks, const std::string &extra) {
    std::string body = "<Hosts configuration=\"default\"><Allow host=\"ALL\"/></Hosts>";
    for (const auto &jdk : jdks)
        // The configuration, not the client, tells the JVM where the agent
        // library is: clients may not set LD_ variables of a launch.
        body += kolaunch::applicationXml(
            "java" + std::to_string(jdk.major), jdk.home + "/bin/java",
            "<Variable name=\"LD_LIBRARY_PATH\" value=\"" KO_TEST_AGENT_DIR "\" position=\"prepend\"/>");
    return body + extra;
}

TraceSocket::TraceSocket() : listener_(koclient::Listener::open("127.0.0.1", 0)) {}

TraceSocket::~TraceSocket() {
    close();
    if (reader_.joinable()) reader_.join();
}

// Call it once per connection: assigning to a reader_ that is still joinable terminates the
// process.
bool TraceSocket::accept(koe2e::Millis timeout) {
    fd_ = listener_->accept(timeout);
    if (fd_ < 0) return false;
    reader_ = std::thread([this] { readLoop(); });
    return true;
}

// One recv may end in the middle of a unit or hold several, so pending keeps the unused tail for
// the next round.
void TraceSocket::readLoop() {
    std::string pending;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        pending.append(buffer, static_cast<size_t>(got));
        size_t at = 0;
        // Taken only after recv returns, so callers of lines() never wait for the network.
        std::lock_guard<std::mutex> guard(mutex_);
        for (;;) {
            uint32_t kind = 0, length = 0;
            int32_t rc = kotransport_decodeUnitHeader(pending.data() + at, static_cast<uint32_t>(pending.size() - at),
                                                      &kind, &length);
            if (rc == 0) break;
            if (rc < 0) { // not a unit: count the byte and look further
                ++stray_;
                ++at;
                continue;
            }
            // The header is there but the payload is not: with a length of 100 and 60 payload
            // bytes received, wait for the other 40.
            if (pending.size() - at < KOTRANSPORT_UNIT_HEADER_SIZE + length) break;
            lines_.emplace_back(pending, at + KOTRANSPORT_UNIT_HEADER_SIZE, length);
            at += KOTRANSPORT_UNIT_HEADER_SIZE + length;
        }
        pending.erase(0, at);
    }
    // Set after the last lines are stored, so lines() is complete once waitClosed has returned
    // true.
    closed_ = true;
}

std::vector<std::string> TraceSocket::lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
}

size_t TraceSocket::strayBytes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stray_;
}

// Counts lines, not occurrences, and looks before it checks the deadline, so even a zero timeout
// sees what has already arrived.
bool TraceSocket::waitForLine(const std::string &needle, int count, koe2e::Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int seen = 0;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (const std::string &l : lines_)
                if (l.find(needle) != std::string::npos) ++seen;
        }
        if (seen >= count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

bool TraceSocket::waitClosed(koe2e::Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void TraceSocket::close() {
    // The shutdown wakes the reader out of recv. The descriptor is closed only after the join,
    // since its number could otherwise be reused while the reader still receives from it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Launched launchAndAttach(koe2e::Client &client, int major, const std::string &agentOption, const std::string &gate,
                         const std::string &what, const std::string &dir) {
    return launchJavaAndAttach(client, major, agentOption, "-cp " KO_PTEST_CLASSPATH " ko.ptest.Gated " + gate + " " + what,
                               dir);
}

// A pid of 0 in the result means that the launch or the attachment failed.
Launched launchJavaAndAttach(koe2e::Client &client, int major, const std::string &agentOption,
                             const std::string &program, const std::string &dir, uint16_t consolePort,
                             const std::vector<std::string> &environment) {
    Launched l;
    kolaunch::LaunchRequest request;
    request.context = 1;
    request.executable = "java" + std::to_string(major);
    // The agent option comes first because java hands everything after the main class to the
    // program.
    request.arguments = agentOption + " " + program;
    request.location = dir;
    request.consolePort = consolePort;
    request.environment = environment;
    client.send(kolaunch::launchCommand(request));
    koe2e::Received launched = client.waitFor(CMD_PROCESS_LAUNCHED, 1u);
    if (!launched) return l;
    l.pid = launched->info.process_launched.processId;
    // Differs from the launch's context 1, so the wait below can pick the answer to the attach.
    l.context = 2;
    client.send(koe2e::agentCommand(CMD_ATTACH_TO_AGENT, l.context, l.pid, kAgent));
    koe2e::Received active = client.waitFor(CMD_AGENT_ACTIVE, koe2e::kWait, [&](const Command &c) {
        return c.info.agent_active.context == l.context;
    });
    if (!active) l.pid = 0;
    return l;
}

koe2e::MessagePtr startRemote(uint32_t context, uint32_t pid, uint16_t port) {
    return koe2e::startRemote(context, pid, kAgent, port);
}

koe2e::MessagePtr startLocal(uint32_t context, uint32_t pid) { return koe2e::startLocal(context, pid, kAgent); }

std::vector<jtracertest::Record> records(const std::vector<std::string> &lines) {
    std::vector<jtracertest::Record> rs;
    for (const std::string &line : lines) {
        jtracertest::Record r;
        // A line that does not parse still gives a record, so indexes match those of the input.
        if (!jtracertest::parseRecord(line, r)) r.raw = line;
        rs.push_back(std::move(r));
    }
    return rs;
}

// Ids are resolved while reading, so a definition has to come before its use; a method "run" whose
// class is unknown becomes ".run".
TraceFacts facts(const std::vector<jtracertest::Record> &rs) {
    TraceFacts f;
    std::map<std::string, std::string> classes, methods;
    for (const jtracertest::Record &r : rs) {
        ++f.counts[r.name];
        if (r.name == "classDef") {
            classes[r["classId"]] = r["name"];
        } else if (r.name == "methodDef") {
            methods[r["methodId"]] = classes[r["classIdRef"]] + "." + r["name"];
        } else if (r.name == "methodEntry") {
            ++f.entries[methods[r["methodIdRef"]]];
            // Three entries and two exits leave 1; a thread that has left all its methods is at 0.
            ++f.balance[r["threadIdRef"]];
        } else if (r.name == "methodExit") {
            ++f.exits[methods[r["methodIdRef"]]];
            --f.balance[r["threadIdRef"]];
        } else if (r.name == "threadStart") {
            f.names[r["threadId"]] = r["threadName"];
        } else if (r.name == "objAlloc") {
            ++f.allocations[classes[r["classIdRef"]]];
        } else if (r.name == "monContendedEnter") {
            f.contended.emplace_back(f.names[r["threadIdRef"]], f.names[r["threadOwner"]]);
        }
    }
    return f;
}

void touch(const std::string &path) { std::ofstream(path) << "go\n"; }

} // namespace ptest

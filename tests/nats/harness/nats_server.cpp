// nats-server processes for tests: a standalone JetStream server or the
// nodes of a routed cluster, each in a directory of its own (configuration,
// store, log), killable and restartable on the same port and store.
#include "ko_nats.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace konats {

// The environment variable wins over the path set at build time, and an empty variable counts as
// unset. The bare name at the end is found through PATH, because spawn uses execvp.
std::string serverProgram() {
    const char *fromEnvironment = std::getenv("NATS_SERVER");
    if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') return fromEnvironment;
#ifdef KO_NATS_SERVER
    return KO_NATS_SERVER;
#else
    return "nats-server";
#endif
}

namespace {

// True when a TCP connection to 127.0.0.1:port succeeds and the peer sends
// its INFO greeting within the time left.
bool greets(uint16_t port, Millis timeout) {
    // Close-on-exec keeps the socket out of server processes that are forked while it is open.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
        pollfd p{fd, POLLIN, 0};
        char buffer[5] = {};
        // The kernel can complete a connection before the server handles it, so only the greeting
        // shows that it is serving. MSG_WAITALL asks for all four bytes, as a plain recv may
        // return fewer.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::recv(fd, buffer, 4, MSG_WAITALL) == 4)
            ok = std::memcmp(buffer, "INFO", 4) == 0;
    }
    ::close(fd);
    return ok;
}

// Nothing is escaped, so the text must not contain quotes or backslashes.
std::string quoted(const std::string &text) { return "\"" + text + "\""; }

}  // namespace

// With waitReady false the constructor returns straight after the fork and the caller must call
// waitAccepting itself, as NatsCluster does.
NatsServer::NatsServer(NodeOptions options, bool waitReady) : options_(std::move(options)) {
    // A free port may be taken by someone else before the server binds it:
    // a standalone server whose port was picked here tries a few others.
    bool pickPort = options_.port == 0;
    for (int attempt = 0;; ++attempt) {
        if (pickPort) options_.port = koe2e::freePort();
        // Rewritten on each attempt because the port may have changed.
        writeConfig();
        spawn();
        if (!waitReady) return;
        // JetStream is checked only for a standalone server: a cluster node cannot be expected to
        // answer before its peers are up.
        if (waitAccepting() && (!options_.clusterName.empty() || waitJetStream(url()))) return;
        kill();
        // A port given by the caller gets one attempt, a picked one gets three (0, 1 and 2). The
        // process is already killed here, which matters because the destructor does not run after
        // this throw.
        if (!pickPort || attempt == 2)
            throw std::runtime_error("nats-server did not start on port " + std::to_string(options_.port) + ":\n" +
                                     log());
    }
}

NatsServer::~NatsServer() { stop(); }

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(options_.port); }

std::string NatsServer::log() const {
    // Standard error comes first since it holds what the server printed before its log file was
    // open, such as a rejected configuration.
    return koe2e::readFile(dir_.path() + "/server.stderr") + koe2e::readFile(dir_.path() + "/server.log");
}

void NatsServer::writeConfig() {
    koe2e::makeDirectories(storeDirectory());
    std::ostringstream config;
    config << "server_name: " << quoted(options_.name) << "\n"
           << "listen: \"127.0.0.1:" << options_.port << "\"\n"
           << "jetstream {\n  max_memory_store: 256MB\n  max_file_store: 2GB\n}\n";
    // Without a cluster name the block is left out and the server runs standalone.
    if (!options_.clusterName.empty()) {
        config << "cluster {\n  name: " << quoted(options_.clusterName) << "\n  listen: \"127.0.0.1:"
               << options_.clusterPort << "\"\n  routes: [\n";
        for (uint16_t route : options_.routes) config << "    \"nats-route://127.0.0.1:" << route << "\"\n";
        config << "  ]\n}\n";
    }
    // Inserted unchanged at the top level, after the other blocks are closed.
    config << options_.extraConfig << "\n";
    koe2e::writeFile(dir_.path() + "/server.conf", config.str());
}

void NatsServer::spawn() {
    // Everything the child needs is built before fork: after it only
    // async-signal-safe calls run.
    std::string program = serverProgram();
    std::vector<std::string> args = {program,           "-c", dir_.path() + "/server.conf", "-js", "-sd",
                                     storeDirectory(),  "-l", dir_.path() + "/server.log"};
    std::string errorPath = dir_.path() + "/server.stderr";
    std::vector<char *> argv;
    // argv points into the strings of args, so args must not change from here on.
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Taken before the fork so that the child can tell whether its parent is still the same
    // process.
    pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. If it died earlier, the
        // child already has another parent and leaves here. Linux ties the signal to the forking
        // thread, so that thread has to outlive the server.
        if (::getppid() != parent) ::_exit(127);
        int null = ::open("/dev/null", O_RDWR);
        // Opened for appending, so the output of earlier runs survives a restart.
        int errors = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        if (errors >= 0) ::dup2(errors, 2);
        // The signal mask is inherited through exec. If the test had SIGTERM blocked, the server
        // would otherwise not react to stop().
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    pid_ = child;
}

bool NatsServer::waitAccepting(Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A server that has exited, for example because its port was taken, ends the wait early
        // instead of using up the timeout.
        if (!running()) return false;
        if (greets(options_.port, 1000ms)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Not a pure query: it reaps an exited process and clears pid_, so that kill() and stop() cannot
// signal a process that later gets the same pid.
bool NatsServer::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// The blocking waitpid means the process is gone on return, so the same port and store can be used
// again.
void NatsServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Gives the server 10 seconds to shut down in order after SIGTERM, then falls back to SIGKILL.
void NatsServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    kill();
}

// Ends the server with SIGKILL, so it comes back from whatever its store held at that moment. The
// configuration file is not rewritten, which keeps the port.
void NatsServer::restart() {
    kill();
    // The port of the process just killed may linger a moment; the server
    // sets SO_REUSEADDR, so only a new owner of the port stops it.
    for (int attempt = 0; attempt < 50; ++attempt) {
        spawn();
        if (waitAccepting() && (!options_.clusterName.empty() || waitJetStream(url()))) return;
        kill();
        std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("nats-server did not restart on port " + std::to_string(options_.port) + ":\n" + log());
}

NatsCluster::NatsCluster(int nodes, const std::string &clusterName) {
    std::vector<uint16_t> clientPorts, routePorts;
    // All ports are chosen before any node starts, because each configuration lists the other
    // nodes' route ports. Nothing is bound yet, so the same port may be offered twice and repeats
    // are dropped. Three nodes need six ports: the first three for clients, the rest for routes.
    while (static_cast<int>(clientPorts.size() + routePorts.size()) < 2 * nodes) {
        uint16_t port = koe2e::freePort();
        bool taken = false;
        for (uint16_t p : clientPorts) taken = taken || p == port;
        for (uint16_t p : routePorts) taken = taken || p == port;
        if (taken) continue;
        if (clientPorts.size() < static_cast<size_t>(nodes))
            clientPorts.push_back(port);
        else
            routePorts.push_back(port);
    }
    for (int i = 0; i < nodes; ++i) {
        NodeOptions options;
        options.name = "n" + std::to_string(i + 1);
        options.port = clientPorts[static_cast<size_t>(i)];
        options.clusterName = clusterName;
        options.clusterPort = routePorts[static_cast<size_t>(i)];
        // A node gets routes to the others but not to itself: of three nodes, n1 lists the route
        // ports of n2 and n3.
        for (int j = 0; j < nodes; ++j)
            if (j != i) options.routes.push_back(routePorts[static_cast<size_t>(j)]);
        nodes_.push_back(std::make_unique<NatsServer>(options, false));
    }
    // Waiting starts only after every node has been spawned, since they need each other to form
    // the cluster.
    for (auto &node : nodes_)
        if (!node->waitAccepting()) throw std::runtime_error("cluster node did not start:\n" + node->log());
    if (!waitJetStream(urls())) {
        std::string logs;
        for (auto &node : nodes_) logs += node->name() + ":\n" + node->log();
        throw std::runtime_error("the cluster's JetStream did not become ready:\n" + logs);
    }
}

// Comma-separated, the form the Connection constructor splits again.
std::string NatsCluster::urls() const {
    std::string joined;
    for (auto &node : nodes_) joined += (joined.empty() ? "" : ",") + node->url();
    return joined;
}

}  // namespace konats

// koservice as systemd runs it: finding its name from its program path,
// reporting its states over a notification socket of the test's own,
// start-up failures, and the orderly stop on SIGTERM (also of the console
// koserver on SIGTERM and Ctrl-C).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "ko_e2e.h"

using namespace koe2e;

namespace {

// The socket systemd gives a Type=notify service: collects the datagrams.
class NotifySocket {
public:
    NotifySocket() {
        path_ = dir_.path() + "/notify";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) ADD_FAILURE() << "bind";
    }
    ~NotifySocket() { ::close(fd_); }
    std::string variable() const { return "NOTIFY_SOCKET=" + path_; }
    // Waits for a datagram holding needle; everything received is kept.
    bool waitFor(const std::string &needle, Millis timeout = kWait) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (all().find(needle) != std::string::npos) return true;
            auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            timeval wait{0, 50000};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char buffer[4096];
            ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got > 0) received_.emplace_back(buffer, static_cast<std::size_t>(got));
        }
    }
    std::string all() const {
        std::string joined;
        for (const std::string &datagram : received_) joined += datagram + "\n--\n";
        return joined;
    }

private:
    TempDir dir_;
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> received_;
};

constexpr const char *kKey = "SOFTWARE/Vantor/Quillet/Service";

// A koservice installed in its own home (<home>/bin/koservice) and
// registered under name with the home (as given by registered) as its
// install directory.
struct ServiceSetup {
    TempDir registry;
    TempDir status;
    NotifySocket notify;

    // registryRoot: another setup's registry (default this one's).
    DaemonOptions options(const std::string &name,
                          std::function<std::string(const std::string &)> registered =
                              [](const std::string &home) { return home; },
                          std::string registryRoot = "") {
        if (registryRoot.empty()) registryRoot = registry.path();
        DaemonOptions o;
        o.program = kServicePath;
        o.programLink = "bin/koservice";
        o.setHome = false;  // the service finds its home through the registry
        o.environment = {"KO_REGISTRY_DIR=" + registryRoot, "KO_SERVICE_STATUS_DIR=" + status.path(),
                         notify.variable()};
        std::string keyDir = registryRoot + "/" + kKey;
        o.prepare = [keyDir, name, registered](const std::string &config) {
            makeDirectories(keyDir);
            writeFile(keyDir + "/" + name, registered(config.substr(0, config.size() - std::string("/config").size())));
        };
        return o;
    }
    std::string statusFile(const std::string &name) { return readFile(status.path() + "/" + name + ".status"); }
};

// Positions of the texts in the log, in the order given; fails when one is
// missing or out of order.
void expectInOrder(const std::string &log, const std::vector<std::string> &texts) {
    std::size_t at = 0;
    for (const std::string &text : texts) {
        std::size_t found = log.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << log;
        at = found + text.size();
    }
}

bool pipeExists(const Daemon &daemon, const std::string &name) {
    struct stat info {};
    return ::stat((daemon.pipeDirectory() + "/QDXAC/" + name).c_str(), &info) == 0;
}

}  // namespace

TEST(Service, TwoServicesEachFindTheirOwnName) {
    ServiceSetup setup;
    ServiceSetup other;
    // The second registers its directory in double quotes: it still matches.
    Daemon first(setup.options("alpha"));
    Daemon second(other.options(
        "beta", [](const std::string &home) { return "\"" + home + "\""; }, setup.registry.path()));

    EXPECT_TRUE(setup.notify.waitFor("READY=1\nSTATUS=Service alpha running")) << setup.notify.all();
    EXPECT_TRUE(other.notify.waitFor("READY=1\nSTATUS=Service beta running")) << other.notify.all();
    EXPECT_NE(setup.statusFile("alpha").find("state=RUNNING\n"), std::string::npos);
    EXPECT_NE(setup.statusFile("alpha").find("controlsAccepted=1\n"), std::string::npos);
    EXPECT_NE(other.statusFile("beta").find("state=RUNNING\n"), std::string::npos);
    EXPECT_TRUE(daemonAnswers(first));
    EXPECT_TRUE(daemonAnswers(second));
}

TEST(Service, AProgramNotRegisteredDoesNotStart) {
    ServiceSetup setup;
    DaemonOptions o = setup.options("alpha", [](const std::string &) { return std::string("/elsewhere"); });
    o.waitUntilReady = false;
    Daemon daemon(o);
    EXPECT_EQ(daemon.waitForExit(), 255);
    EXPECT_NE(daemon.standardError().find("no service is registered for"), std::string::npos);
    EXPECT_EQ(setup.notify.all(), "");
}

TEST(Service, StartupFailuresReportTheErrorMajor) {
    struct Case {
        const char *name;
        std::function<void(const std::string &)> breakConfig;
        int major;
    };
    const Case cases[] = {
        {"no configuration file", [](const std::string &dir) { ::unlink((dir + "/serviceconfig.xml").c_str()); }, 513},
        {"log cannot be opened",
         [](const std::string &dir) {
             writeFile(dir + "/serviceconfig.xml", "<AgentControllerConfiguration><broken");
             makeDirectories(dir + "/servicelog.log");
         },
         514},
        {"parse failure",
         [](const std::string &dir) { writeFile(dir + "/serviceconfig.xml", "<AgentControllerConfiguration><broken"); },
         515},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceSetup setup;
        DaemonOptions o = setup.options("gamma");
        auto registerIt = o.prepare;
        o.prepare = [registerIt, &c](const std::string &dir) {
            registerIt(dir);
            c.breakConfig(dir);
        };
        o.waitUntilReady = false;
        Daemon daemon(o);
        EXPECT_EQ(daemon.waitForExit(), 1);
        EXPECT_TRUE(setup.notify.waitFor("ERRNO=" + std::to_string(c.major))) << setup.notify.all();
        EXPECT_EQ(setup.notify.all().find("READY=1"), std::string::npos);
        std::string status = setup.statusFile("gamma");
        EXPECT_NE(status.find("state=STOPPED\n"), std::string::npos) << status;
        EXPECT_NE(status.find("exitCode=1066\n"), std::string::npos) << status;
        EXPECT_NE(status.find("serviceSpecificExitCode=" + std::to_string(c.major) + "\n"), std::string::npos);
    }
}

// SIGTERM stops the service: every active agent hears that the controller
// goes away before its pipe closes, the attached client is disconnected,
// the texts appear in order and the process ends with 0. Without a secure
// server nothing of the Java servers is logged.
TEST(Service, StopTellsEveryActiveAgentAndEndsInOrder) {
    ServiceSetup setup;
    Daemon daemon(setup.options("delta"));
    ASSERT_TRUE(setup.notify.waitFor("READY=1"));
    FakeAgent first(daemon, "firstAgent");
    FakeAgent second(daemon, "secondAgent");
    ASSERT_TRUE(first.registerWithDaemon());
    ASSERT_TRUE(second.registerWithDaemon());
    ASSERT_TRUE(first.waitFor(CMD_AGENT_CONFIGURATION));
    ASSERT_TRUE(second.waitFor(CMD_AGENT_CONFIGURATION));
    Client client(daemon);
    ASSERT_TRUE(client.send(agentCommand(CMD_ATTACH_TO_AGENT, 5, first.processId(), "firstAgent")));
    ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 5));

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);

    for (FakeAgent *agent : {&first, &second}) {
        auto unavailable = agent->waitFor(CMD_CONTROLLER_UNAVAILABLE);
        ASSERT_TRUE(unavailable) << agent->name();
        EXPECT_EQ(textOf(unavailable->info.controller_unavailable.agentName), "");
        // Nothing after it: the pipe was closed right after.
        std::vector<uint32_t> tags = agent->inbox().tags();
        EXPECT_EQ(tags.back(), static_cast<uint32_t>(CMD_CONTROLLER_UNAVAILABLE));
    }
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(setup.notify.waitFor("STOPPING=1"));
    EXPECT_TRUE(setup.notify.waitFor("STATUS=Service delta stopped"));
    EXPECT_FALSE(pipeExists(daemon, "komaster"));

    std::string log = daemon.serviceLog();
    expectInOrder(log, {"Server stopping", "Internal server closed", "External server closed"});
    EXPECT_NE(log.find("Informing agent " + first.uuid() + " server exiting"), std::string::npos);
    EXPECT_NE(log.find("Informing agent " + second.uuid() + " server exiting"), std::string::npos);
    expectInOrder(log, {"External server closed", "server exiting", "Service stopped successfuly"});
    EXPECT_EQ(log.find("JVM Destroyed"), std::string::npos);
    EXPECT_EQ(log.find("Failed to prepare"), std::string::npos);
    EXPECT_EQ(log.find("Server failed to create a listener"), std::string::npos);
}

// The console daemon stops the same way on SIGTERM and on Ctrl-C.
TEST(ConsoleDaemon, StopsInOrderOnTerminationAndInterrupt) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Daemon daemon;
        FakeAgent agent(daemon, "probe");
        ASSERT_TRUE(agent.registerWithDaemon());
        ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
        daemon.signal(signal);
        EXPECT_EQ(daemon.waitForExit(), 0);
        EXPECT_TRUE(agent.waitFor(CMD_CONTROLLER_UNAVAILABLE));
        EXPECT_FALSE(pipeExists(daemon, "komaster"));
        expectInOrder(daemon.serviceLog(), {"Server stopping", "Internal server closed", "External server closed",
                                            "Informing agent " + agent.uuid() + " server exiting",
                                            "Service stopped successfuly"});
    }
}

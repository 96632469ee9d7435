// The end of a launched process: every client attached to one of its agents
// hears of it once per attach context, with polling on or off, whether it
// ended by itself or was killed on request; the ended process is reaped
// (no zombie) and no process list names it any more.
#include <gtest/gtest.h>

#include <memory>

#include "ko_e2e.h"
#include "launch/launch_child.h"
#include "launch/launch_support.h"

using namespace koe2e;
using namespace kolaunch;

namespace {

struct ExitMode {
    const char *name;
    bool polling;
};

void PrintTo(const ExitMode &mode, std::ostream *out) { *out << mode.name; }

class ExitFixture : public ::testing::Test {
protected:
    static constexpr uint32_t kLaunchContext = 7;
    static constexpr uint32_t kAttachContext = 8;

    void start(bool polling) {
        DaemonOptions options;
        if (polling) options.rootAttributes = " processPolling=\"true\"";
        options.body += applicationXml("Hold", kochild::selfPath());
        daemon_ = std::make_unique<Daemon>(options);
        client_ = std::make_unique<Client>(*daemon_);
        release_ = work_.path() + "/release";
    }

    // Launches a hold child expecting agent "first" (interest from the
    // launch), registers "first" and "second" for it and attaches the client
    // to "second" too. Returns the child's pid (0 on failure).
    uint32_t launchWithTwoAgents(const std::string &exitCode = "0") {
        LaunchRequest request;
        request.context = kLaunchContext;
        request.executable = "Hold";
        request.environment = {"KO_LAUNCH_CHILD_MODE=hold", "KO_CHILD_RELEASE=" + release_,
                               "KO_CHILD_EXIT_CODE=" + exitCode};
        request.agents = {"first"};
        client_->send(launchCommand(request));
        Received launched = client_->waitFor(CMD_PROCESS_LAUNCHED, kLaunchContext);
        if (!launched) return 0;
        uint32_t pid = launched->info.process_launched.processId;

        first_ = std::make_unique<FakeAgent>(*daemon_, "first", pid);
        second_ = std::make_unique<FakeAgent>(*daemon_, "second", pid);
        if (!first_->registerWithDaemon() || !first_->waitFor(CMD_AGENT_CONFIGURATION)) return 0;
        if (!client_->waitFor(CMD_AGENT_ACTIVE, kLaunchContext)) return 0;
        if (!second_->registerWithDaemon() || !second_->waitFor(CMD_AGENT_CONFIGURATION)) return 0;
        client_->send(agentCommand(CMD_ATTACH_TO_AGENT, kAttachContext, pid, "second"));
        if (!client_->waitFor(CMD_AGENT_ACTIVE, kAttachContext)) return 0;
        return pid;
    }

    // Both attach contexts hear of the end, unasked, exactly once each.
    void expectExitReportedOncePerContext(uint32_t pid) {
        for (uint32_t context : {kLaunchContext, kAttachContext}) {
            Received exited = client_->waitFor(CMD_PROCESS_EXITED, kWait, [&](const Command &c) {
                return c.info.process_exited.context == context;
            });
            ASSERT_TRUE(exited) << "no CMD_PROCESS_EXITED for context " << context;
            EXPECT_EQ(exited->info.process_exited.processId, pid);
        }
        ASSERT_TRUE(client_->sync());
        EXPECT_FALSE(client_->waitFor(CMD_PROCESS_EXITED, Millis(0))) << "more than one report per context";
    }

    void expectGone(uint32_t pid) {
        EXPECT_TRUE(waitReaped(static_cast<pid_t>(pid), daemon_->pid())) << "process " << pid << " left a zombie";
        client_->send(contextCommand(CMD_QUERY_PROCESS_LIST, 50));
        Received list = client_->waitFor(CMD_PROCESS_LIST, 50);
        ASSERT_TRUE(list);
        for (uint32_t i = 0; i < list->info.process_list.processIds.count; ++i)
            EXPECT_NE(*list->info.process_list.processIds.data[i], pid);
    }

    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<Client> client_;
    std::unique_ptr<FakeAgent> first_;
    std::unique_ptr<FakeAgent> second_;
    TempDir work_;
    std::string release_;
};

class LauncherExit : public ExitFixture, public ::testing::WithParamInterface<ExitMode> {
protected:
    void SetUp() override { start(GetParam().polling); }
};

// Without polling every list is made after a scrub; with polling a list may
// name a process that ended since the last scrub.
class LauncherExitWithoutPolling : public ExitFixture {
protected:
    void SetUp() override { start(false); }
};

TEST_P(LauncherExit, processThatEndsIsReportedToEveryAttachContextAndReaped) {
    uint32_t pid = launchWithTwoAgents("3");
    ASSERT_NE(pid, 0u);
    writeFile(release_, "");
    expectExitReportedOncePerContext(pid);
    expectGone(pid);
    EXPECT_TRUE(daemon_->waitForLog("Process " + std::to_string(pid) + " exited with code 3"));
}

TEST_P(LauncherExit, killedProcessIsReportedTheSameWay) {
    uint32_t pid = launchWithTwoAgents();
    ASSERT_NE(pid, 0u);
    client_->send(processCommand(CMD_KILL_PROCESS, 9, pid));
    for (FakeAgent *agent : {first_.get(), second_.get()}) {
        Received killed = agent->waitFor(CMD_CUSTOM);
        ASSERT_TRUE(killed);
        EXPECT_EQ(textOf(killed->info.custom.data), "KILLED");
    }
    expectExitReportedOncePerContext(pid);
    expectGone(pid);
    EXPECT_TRUE(daemon_->waitForLog("Process " + std::to_string(pid) + " exited on signal 9"));
}

TEST_F(LauncherExitWithoutPolling, processListNeverNamesAnEndedProcess) {
    LaunchRequest request;
    request.executable = "Hold";
    request.environment = {"KO_LAUNCH_CHILD_MODE=hold", "KO_CHILD_RELEASE=" + release_};
    std::vector<uint32_t> pids;
    for (uint32_t context = 20; context < 23; ++context) {
        request.context = context;
        client_->send(launchCommand(request));
        Received launched = client_->waitFor(CMD_PROCESS_LAUNCHED, context);
        ASSERT_TRUE(launched);
        pids.push_back(launched->info.process_launched.processId);
    }
    writeFile(release_, "");
    // As soon as a child is no longer running (a zombie or gone), no list
    // may name it.
    for (uint32_t pid : pids) {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        char state = 'R';
        pid_t parent = 0;
        while (processState(static_cast<pid_t>(pid), &state, &parent) && parent == daemon_->pid() && state != 'Z' &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        client_->send(contextCommand(CMD_QUERY_PROCESS_LIST, 60 + pid));
        Received list = client_->waitFor(CMD_PROCESS_LIST, 60 + pid);
        ASSERT_TRUE(list);
        for (uint32_t i = 0; i < list->info.process_list.processIds.count; ++i)
            EXPECT_NE(*list->info.process_list.processIds.data[i], pid);
    }
    for (uint32_t pid : pids) EXPECT_TRUE(waitReaped(static_cast<pid_t>(pid), daemon_->pid()));
}

INSTANTIATE_TEST_SUITE_P(Polling, LauncherExit,
                         ::testing::Values(ExitMode{"pollingOff", false}, ExitMode{"pollingOn", true}),
                         [](const ::testing::TestParamInfo<ExitMode> &info) { return std::string(info.param.name); });

}  // namespace

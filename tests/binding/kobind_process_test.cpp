// kobind between two real processes: an agent process started before the
// daemon registers when it appears, answers commands through the daemon,
// and deregisters when told to end.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "binding_fixture.h"

namespace kotest {
namespace {

using namespace std::chrono_literals;

// ---- the agent process

KOBindHandle *childBinding = nullptr;
std::mutex childMutex;
std::condition_variable childEnd;
bool childTerminate = false;

int childHandler(Command *command) {
    if (command->tag != CMD_CUSTOM) return 0;
    std::string data = text(command->info.custom.data);
    if (data == "TERMINATE") {
        std::lock_guard<std::mutex> lock(childMutex);
        childTerminate = true;
        childEnd.notify_all();
        return 0;
    }
    // Echo through the daemon, as an agent replies to a client.
    MessagePtr reply = customMessage(text(childBinding->agentName), "echo:" + data, command->info.custom.context);
    firstCommand(reply)->info.custom.processId = kobind_getProcessId();
    kobind_sendMessage(childBinding, reply.get());
    return 0;
}

int runAgent() {
    childBinding = kobind_register("childAgent", "Logging", childHandler, 0);
    kobind_startListener(childBinding, 0);
    std::unique_lock<std::mutex> lock(childMutex);
    bool told = childEnd.wait_for(lock, 30s, [] { return childTerminate; });
    lock.unlock();
    kobind_deregister(childBinding);
    return told ? 0 : 5;
}

// ---- the daemon side

class BindingProcess : public BindingTest {};

TEST_F(BindingProcess, AnAgentProcessRegistersAnswersAndDeregisters) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(runAgent());
    struct Reap {
        pid_t pid;
        int status = -1;
        ~Reap() {
            if (status == -1) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{child};

    std::this_thread::sleep_for(500ms);  // the agent starts first and finds no daemon
    FakeDaemon daemon;
    MessagePtr registration = acceptRegistration(daemon, "node-p", {{"option", "k", "v"}});
    ASSERT_NE(registration, nullptr);
    const KOCmdRegisterAgent &r = firstCommand(registration)->info.register_agent;
    EXPECT_EQ(r.processId, static_cast<uint32_t>(child));
    EXPECT_EQ(text(r.agentName), "childAgent");
    std::string uuid = text(r.agentUUID);
    EXPECT_TRUE(std::filesystem::exists(pipeFile(uuid)));

    for (const char *data : {"one", "two", "three"}) {
        MessagePtr m = customMessage("childAgent", data, 77);
        ASSERT_TRUE(daemon.sendToAgent(m.get()));
    }
    for (const char *expected : {"echo:one", "echo:two", "echo:three"}) {
        MessagePtr m = daemon.next();
        Command *c = firstCommand(m);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->tag, static_cast<uint32_t>(CMD_CUSTOM));
        EXPECT_EQ(text(c->info.custom.data), expected);
        EXPECT_EQ(c->info.custom.processId, static_cast<uint32_t>(child));
        EXPECT_EQ(c->info.custom.context, 77u);
    }

    MessagePtr terminate = customMessage("childAgent", "TERMINATE");
    ASSERT_TRUE(daemon.sendToAgent(terminate.get()));
    MessagePtr inactive = daemon.next();
    ASSERT_NE(firstCommand(inactive), nullptr);
    EXPECT_EQ(firstCommand(inactive)->tag, static_cast<uint32_t>(CMD_AGENT_INACTIVE));
    EXPECT_EQ(text(firstCommand(inactive)->info.agent_inactive.agentUUID), uuid);
    EXPECT_EQ(firstCommand(inactive)->info.agent_inactive.processId, static_cast<uint32_t>(child));

    ASSERT_EQ(waitpid(child, &reap.status, 0), child);
    ASSERT_TRUE(WIFEXITED(reap.status));
    EXPECT_EQ(WEXITSTATUS(reap.status), 0);
    EXPECT_FALSE(std::filesystem::exists(pipeFile(uuid)));
}

// Threads of the calling process (its entries in /proc/self/task).
int taskCount() {
    int n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Runs after the library's own clean-up at exit (registered before it):
// the registrar and the pipe reader have ended and been joined by then.
void exitAloneOrFail() {
    if (taskCount() != 1) _exit(7);
}

TEST_F(BindingProcess, AnAgentProcessThatExitsWithoutDeregisteringLeavesNoPipeOrThreadBehind) {
    std::fflush(nullptr);  // nothing buffered is written twice by the child
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atexit(exitAloneOrFail);
        KOBindHandle *handle = kobind_register("exitingAgent", "Logging", nullptr, 0);
        bool made = std::filesystem::exists(std::filesystem::path(getenv("KO_PIPE_DIR")) / "QDXAC" /
                                            text(handle->agentUUID));
        std::exit(made ? 0 : 6);  // exit, not _exit: the library cleans up at exit
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "6: no pipe made; 7: a thread of the agent still there at the end";
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(dir_ / "QDXAC")) left.push_back(entry.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace kotest

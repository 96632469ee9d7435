// Heap analysis under the real daemon: a JVM with the agent in enabled mode
// registers with a daemon on a loopback port, koctl monitors it and asks
// for a mark and the analysis (monitor -c MARKHEAP -c ANALYSEHEAP), and the
// analysed dump arrives through the data channel with the known graph.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ko_e2e.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv, const std::string &out) {
    std::vector<std::string> env(extraEnv);
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    std::vector<char *> a, v;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    for (const auto &s : env) v.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    v.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), v.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

std::string run(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// Owner class -> target class -> count, of the objReference records.
std::map<std::string, int> graph(const std::string &text) {
    static const std::regex rec(R"(<(\w+)([^<>]*)/>)"), attr(R"re((\w+)="([^"]*)")re");
    std::map<std::string, std::string> classes, objects;
    std::map<std::string, int> edges;
    for (std::sregex_iterator it(text.begin(), text.end(), rec), end; it != end; ++it) {
        std::map<std::string, std::string> a;
        const std::string attrs = (*it)[2];
        for (std::sregex_iterator j(attrs.begin(), attrs.end(), attr), e; j != e; ++j) a[(*j)[1]] = (*j)[2];
        const std::string name = (*it)[1];
        if (name == "classDef") classes[a["classId"]] = a["name"];
        else if (name == "objAlloc") objects[a["objId"]] = classes[a["classIdRef"]];
        else if (name == "objReference") ++edges[objects[a["ownerObjIdRef"]] + " " + objects[a["targetObjIdRef"]]];
        else if (name == "heapDumpDef") ++edges["heapDumpDef"];
        else if (name == "gcRoot") ++edges["gcRoot"];
    }
    return edges;
}

TEST(HeapDaemon, AnAnalysedDumpReachesTheControllerThroughTheDaemon) {
    koe2e::Daemon daemon;
    koe2e::TempDir dir;
    const std::string stop = dir.path() + "/stop", trace = dir.path() + "/trace.xml";
    const std::string koctl = std::string(KO_KOCTL) + " -p " + std::to_string(daemon.port());
    pid_t java = spawn({KO_JAVA, "-Xrunjtracer:server=enabled,mode=heap", "-cp", KO_CLASSPATH, "ko.heapwork.HeapWork",
                        "wait", stop},
                       {"KO_PIPE_DIR=" + daemon.pipeDirectory(), "LD_LIBRARY_PATH=" KO_TEST_AGENT_DIR},
                       dir.path() + "/java.out");
    ASSERT_GT(java, 0);
    const std::string pid = std::to_string(java);
    ASSERT_TRUE(waitFor([&] { return run(koctl + " ps -l").find(pid + "\tJava Profiling Agent") != std::string::npos; }, 30s))
        << koe2e::readFile(dir.path() + "/java.out");
    // The heap requests need an initialised VM (before, the agent drops
    // them), and the analysis is of the program's heap: the monitor starts
    // once the program has built it.
    ASSERT_TRUE(waitFor([&] { return std::ifstream(stop + ".ready").good(); }, 60s))
        << koe2e::readFile(dir.path() + "/java.out");
    // The heap was built while nothing was traced: the mark before the
    // analysis makes its objects known, so that the roots (which come first
    // in the dump) are reported. A monitor that ends at once (refused) is
    // started again.
    pid_t monitor = -1;
    bool started = false, ended = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        monitor = spawn({KO_KOCTL, "-p", std::to_string(daemon.port()), "monitor", "-o", trace, "-c", "MARKHEAP",
                         "-c", "ANALYSEHEAP", pid, "Java Profiling Agent"},
                        {}, dir.path() + "/monitor.out");
        ASSERT_GT(monitor, 0);
        ended = false;
        started = waitFor([&] {
            int st = 0;
            ended = ended || waitpid(monitor, &st, WNOHANG) == monitor;
            return ended || koe2e::readFile(trace).find("<traceStart") != std::string::npos;
        }, 60s) && !ended;
        if (!started && !ended)
            break; // running, but no trace: that is the failure
        if (!started)
            std::this_thread::sleep_for(500ms);
    }
    if (!started) {
        if (!ended) {
            kill(monitor, SIGKILL);
            waitpid(monitor, nullptr, 0);
        }
        std::ofstream(stop) << "";
        waitpid(java, nullptr, 0);
    }
    ASSERT_TRUE(started) << koe2e::readFile(dir.path() + "/monitor.out")
                         << koe2e::readFile(dir.path() + "/java.out").substr(0, 2000);
    std::map<std::string, int> g;
    waitFor([&] {
        g = graph(koe2e::readFile(trace));
        return g["ko/heapwork/HeapWork$ListNode ko/heapwork/HeapWork$ListNode"] >= 999 &&
               g["ko/heapwork/HeapWork$TreeNode ko/heapwork/HeapWork$TreeNode"] >= 70;
    }, 30s);
    std::ofstream(stop) << "";
    int status = 0;
    waitpid(java, &status, 0);
    kill(monitor, SIGINT);
    waitpid(monitor, &status, 0);
    g = graph(koe2e::readFile(trace));
    EXPECT_EQ(g["heapDumpDef"], 1);
    EXPECT_GT(g["gcRoot"], 0);
    EXPECT_EQ(g["ko/heapwork/HeapWork$ListNode ko/heapwork/HeapWork$ListNode"], 999);
    // 60 tree edges, and the ten elements of the forest (an array's class is its element class).
    EXPECT_EQ(g["ko/heapwork/HeapWork$TreeNode ko/heapwork/HeapWork$TreeNode"], 70);
}

} // namespace

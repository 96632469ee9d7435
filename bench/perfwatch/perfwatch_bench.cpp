// CPU cost of perfwatch with its real libraries while a client monitors it
// through the real daemon, at a 1000 ms and a 100 ms tick, as a share of
// one core. Beside it, in the same window, `cat /proc/stat /proc/meminfo
// /proc/net/dev /proc/diskstats` is run at the same rate: the cost of
// merely reading the same files with a fresh process each tick.
//
//   bench_perfwatch [seconds at 1000 ms, default 10] [seconds at 100 ms, default 5]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ko_e2e.h"

// Measures how much of one core a monitored perfwatch process uses, next to a fresh cat process
// started on every tick of the same window. One daemon serves the whole run, and each period gets
// its own perfwatch, client and data connection. A measurement attaches to the agent, has it
// stream to a local listener, lets it settle, then takes CPU readings at both ends of the window.
// A reader thread drains the stream throughout and shares only a byte counter with the main
// thread.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string> &arguments, const std::vector<std::string> &extraEnvironment,
            bool searchPath) {
    // The pointer arrays built below point into these strings, so both vectors must be complete
    // before the first data() is taken and must outlive the spawn call.
    std::vector<std::string> args = arguments, env;
    for (char **e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char *> argp, envp;
    for (std::string &a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = searchPath ? posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data())
                        : posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number instead of setting errno, so any nonzero result becomes
    // -1 here.
    return rc == 0 ? pid : -1;
}

// CPU time of every thread of a process, in nanoseconds (schedstat).
uint64_t processCpuNs(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    uint64_t total = 0;
    while (dirent *entry = ::readdir(dir)) {
        // Skips "." and "..", which leaves one directory per thread id.
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
        uint64_t ns = 0;
        // The first schedstat field is the time spent on the CPU in nanoseconds. A thread that
        // ended since readdir fails to open and adds nothing.
        if (in >> ns) total += ns;
    }
    ::closedir(dir);
    return total;
}

// Shares are fractions of one core: 5,000,000 ns of CPU in a 10 s window is 0.0005, printed as
// 0.05%. All stay zero when the measurement could not start.
struct Figures {
    double perfwatchShare = 0, catShare = 0;
    uint64_t ticks = 0;
};

Figures measure(koe2e::Daemon &daemon, int periodMs, int seconds) {
    Figures figures;
    pid_t perfwatch = spawn({PERFWATCH_PATH, PERFSRC_PATH, QMX_PATH}, {"KO_PIPE_DIR=" + daemon.pipeDirectory()}, false);
    if (perfwatch < 0) return figures;
    const uint32_t pid = static_cast<uint32_t>(perfwatch);
    koe2e::Client client(daemon);
    const std::string agent = "perfwatch";
    bool active = false;
    // The new process may not have registered yet, so the attach is repeated, waiting 200 ms for
    // each answer, for about 10 s at most.
    for (auto deadline = Clock::now() + 10s; !active && Clock::now() < deadline;) {
        client.send(koe2e::agentCommand(CMD_ATTACH_TO_AGENT, 1, pid, agent));
        active = static_cast<bool>(client.waitFor(CMD_AGENT_ACTIVE, 200ms));
    }
    // Port 0 lets the system choose a free port, which is then passed on in the monitor request.
    auto listener = koclient::Listener::open("127.0.0.1", 0);
    if (!active || !listener) {
        std::fprintf(stderr, "perfwatch did not register\n");
        ::kill(perfwatch, SIGKILL);
        ::waitpid(perfwatch, nullptr, 0);
        return figures;
    }
    client.send(koclient::makeMessage(koclient::startMonitorRemote(1, pid, agent, htonl(INADDR_LOOPBACK), listener->port())));
    const int data = listener->accept(10s);
    std::atomic<uint64_t> bytes{0};
    // Keeps emptying the socket so that a full buffer cannot hold up the sending side. The counter
    // is atomic because the main thread reads it while this loop runs.
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t got; (got = ::recv(data, buffer, sizeof buffer, 0)) > 0;) bytes += static_cast<uint64_t>(got);
    });
    for (const std::string &text : {"WAIT " + std::to_string(periodMs), std::string("MONITOR ON"),
                                   std::string("EXPAND machine"), std::string("TREE")})
        client.send(koe2e::customCommand(CMD_CUSTOM, 1, pid, agent, text));
    // Settle: the new period is in force and the tree has been sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1500, 3 * periodMs)));

    const auto start = Clock::now();
    const uint64_t perfwatchBefore = processCpuNs(perfwatch);
    const uint64_t bytesBefore = bytes.load();
    uint64_t catNs = 0;
    auto next = start;
    const auto end = start + std::chrono::seconds(seconds);
    // Deadlines advance from the start time, not from the end of each cat, so run time does not
    // add up as drift. At 1000 ms over 10 s this gives 10 runs, at 100 ms over 5 s it gives 50,
    // and the last sleep completes the window.
    while (next < end) {
        pid_t cat = spawn({"cat", "/proc/stat", "/proc/meminfo", "/proc/net/dev", "/proc/diskstats"}, {}, true);
        rusage usage{};
        int status = 0;
        // wait4 reaps this one child and returns its own usage, so perfwatch's CPU time never
        // mixes in. User and system time are summed: 1000 us plus 2000 us adds 3,000,000 ns.
        if (cat > 0 && ::wait4(cat, &status, 0, &usage) == cat)
            catNs += static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000ull +
                     static_cast<uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000ull;
        ++figures.ticks;
        next += std::chrono::milliseconds(periodMs);
        std::this_thread::sleep_until(next);
    }
    // Divides by the time that really elapsed, since the last wake-up can come later than the
    // planned end.
    const double windowNs = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    const uint64_t perfwatchNs = processCpuNs(perfwatch) - perfwatchBefore;
    figures.perfwatchShare = static_cast<double>(perfwatchNs) / windowNs;
    figures.catShare = static_cast<double>(catNs) / windowNs;
    std::printf("  %llu bytes of observations streamed in the window\n",
                static_cast<unsigned long long>(bytes.load() - bytesBefore));

    client.send(koe2e::customCommand(CMD_CUSTOM, 1, pid, agent, "FINISH"));
    int status = 0;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
        if (::waitpid(perfwatch, &status, WNOHANG) == perfwatch) {
            // Marks the child as reaped, so the fallback below cannot signal a process id that may
            // have been reused.
            perfwatch = -1;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (perfwatch > 0) {
        ::kill(perfwatch, SIGKILL);
        ::waitpid(perfwatch, nullptr, 0);
    }
    ::shutdown(data, SHUT_RDWR);
    // The shutdown before this ends the blocked recv, without which the join could wait forever.
    // The descriptor is closed only once the reader no longer uses it.
    reader.join();
    ::close(data);
    return figures;
}

}  // namespace

int main(int argc, char **argv) {
    const int slowSeconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int fastSeconds = argc > 2 ? std::atoi(argv[2]) : 5;
    koe2e::Daemon daemon;
    std::printf("perfwatch (real libraries, monitored through the daemon) against cat of the same /proc files\n");
    for (const auto &[period, seconds] : {std::pair{1000, slowSeconds}, std::pair{100, fastSeconds}}) {
        std::printf("tick %d ms, %d s window:\n", period, seconds);
        const Figures f = measure(daemon, period, seconds);
        std::printf("  perfwatch      %8.4f%% of one core\n", 100.0 * f.perfwatchShare);
        std::printf("  cat, %llu runs %8.4f%% of one core\n", static_cast<unsigned long long>(f.ticks), 100.0 * f.catShare);
        // A zero cat share, as after a failed start, prints a ratio of 0.00 instead of dividing by
        // zero.
        std::printf("  ratio perfwatch / cat: %.2f\n", f.catShare > 0 ? f.perfwatchShare / f.catShare : 0.0);
    }
    return 0;
}

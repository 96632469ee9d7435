// koctl as its users run it: the real program against the real daemon with
// fake agents, judged by its exit codes, its standard output and its error
// messages.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "../datachannel/agent_process.h"
#include "../datachannel/records.h"
#include "ko_e2e.h"

// Runs the real koctl as a child process and judges it by its exit code, its two output streams
// and what reached the agent at the other end. KoctlRun starts the program, feeds its standard
// input and collects its output on two threads. run() wraps start and finish for commands that end
// by themselves, while tests that signal koctl or answer it midway keep the KoctlRun and call
// waitOutput(), signal() and finish(). The fixture koctl checks that the program exists, and
// koctlWithDaemon adds a daemon with the registered agent "probe". The free function at() puts the
// connection options in front of a command.
extern char **environ;

using namespace koe2e;

namespace {

// The koctl program: $KOCTL_PROGRAM, else <build>/tools/koctl/koctl next to
// <build>/tests/e2e/<this test>.
std::string koctlProgram() {
    // A variable that is set but empty counts as not set.
    if (const char *given = std::getenv("KOCTL_PROGRAM"); given != nullptr && *given != '\0') return given;
    char self[4096];
    // readlink() adds no terminator, so one byte is held back for the one written below. On
    // failure the path is empty and the stat() in SetUp() reports it.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return {};
    self[n] = '\0';
    // Three steps up: from /b/tests/e2e/prog to /b/tests/e2e, then /b/tests, then /b.
    const std::filesystem::path build = std::filesystem::path(self).parent_path().parent_path().parent_path();
    return (build / "tools" / "koctl" / "koctl").string();
}

// What one run left behind. An end by signal counts as -1, and 127 means the program could not be
// executed.
struct Result {
    int exitCode = -1;  // -1: did not end by itself
    std::string out;
    std::string err;
};

// Lets an assertion append the whole result with "<< r", so a failure shows both streams and not
// just the value compared.
std::ostream &operator<<(std::ostream &stream, const Result &r) {
    return stream << "exit " << r.exitCode << "\n--- stdout:\n" << r.out << "\n--- stderr:\n" << r.err;
}

// One run of koctl: its standard input is fed from a string, its output
// collected. The child starts a session of its own, so it has no
// controlling terminal to prompt on.
class KoctlRun {
public:
    // Whatever allocates memory happens before fork(). Other threads may be running in the test,
    // for example the readers of another KoctlRun, and in the child a lock held by one of them
    // would stay locked for good.
    KoctlRun(const std::vector<std::string> &arguments, const std::string &input = "",
          const std::vector<std::string> &environment = {}, bool keepInputOpen = false) {
        int in[2], out[2], err[2];
        // Close-on-exec keeps these descriptors out of koctl and of other programs started
        // meanwhile; the copies dup2() makes lack the flag and survive. If koctl inherited the
        // write end of its own input, it would never see the end of that input.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        std::vector<std::string> env;
        // Drops the tester's own KOCTL_ settings, which could point koctl at another daemon or
        // user. KOCTL_PORT=1 is left out, while KOCTL_PROGRAM=... and PATH=... are kept.
        for (char **entry = environ; *entry != nullptr; ++entry)
            if (std::strncmp(*entry, "KOCTL_", 6) != 0 || std::strncmp(*entry, "KOCTL_PROGRAM=", 14) == 0)
                env.emplace_back(*entry);
        // Added after the filter, so the KOCTL_ variables a test asks for do get through.
        env.insert(env.end(), environment.begin(), environment.end());
        std::string program = koctlProgram();
        std::vector<std::string> args = {program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        // These hold pointers into args and env, so neither vector may change between here and
        // execve(). Both arrays need the closing null pointer.
        std::vector<char *> argv, envp;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        // In the child, _exit() is reached only when execve() fails. It skips the exit handlers
        // and buffered output copied from the test program.
        if (pid_ == 0) {
            ::setsid();
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The child's ends are closed in the parent by now. Without that the readers would not
        // reach end of file when koctl ends, and finish() would hang in join().
        input_ = in[1];
        // The readers start before the input is written. Otherwise koctl could block on a full
        // output pipe while the test blocks on a full input pipe.
        readers_.emplace_back([this, fd = out[0]] { collect(fd, &out_); });
        readers_.emplace_back([this, fd = err[0]] { collect(fd, &err_); });
        if (!input.empty()) {
            EXPECT_TRUE(type(input));
        }
        // Without input koctl sees the end of its standard input at once, unless the caller wants
        // to keep it open.
        if (!keepInputOpen) endInput();
    }

    // Covers a test that returns early from a failed ASSERT: koctl is killed, collected and its
    // readers joined, since destroying a thread that can still be joined ends the whole test
    // program.
    ~KoctlRun() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            (void)finish();
        }
    }

    // The reader threads hold a pointer to this object, so it has to stay where it is;
    // startMonitor() passes it on in a unique_ptr for that reason.
    KoctlRun(const KoctlRun &) = delete;
    KoctlRun &operator=(const KoctlRun &) = delete;

    pid_t pid() const { return pid_; }

    // Writes the whole text, going on after partial writes and interrupted calls. It blocks while
    // the pipe is full and returns false when a write fails.
    bool type(const std::string &text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(input_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // May be called repeatedly: the constructor usually closes the input and finish() calls this
    // again. Setting -1 prevents a second close of a number that may have been reused.
    void endInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    void signal(int number) { ::kill(pid_, number); }

    // Waits until standard output (or error) holds needle.
    bool waitOutput(const std::string &needle, Millis timeout = kWait, bool onStderr = false) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested before the first wait and under the lock that collect() appends
        // with, so text that came earlier counts and no wake-up is lost. The search covers the
        // whole output so far and consumes nothing.
        return changed_.wait_for(lock, timeout, [&] {
            return (onStderr ? err_ : out_).find(needle) != std::string::npos;
        });
    }

    // Waits for the end (killing koctl when it does not end in time, which
    // fails the test) and returns what it did.
    // What koctl has written to standard output so far.
    std::string output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return out_;
    }

    // True while koctl runs (it is reaped once it has ended).
    bool running() {
        if (reaped_ || exited_) return false;
        int status = 0;
        // With WNOHANG, waitpid() gives 0 while koctl runs and its process id once it has ended.
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        // The child can be collected only once, so the status is kept here for finish(), whose own
        // waitpid() would no longer find the process.
        exited_ = true;
        status_ = status;
        return false;
    }

    // Collects the exit status, joins the readers and returns the result. Calling it again returns
    // the same result without waiting.
    Result finish(Millis timeout = 30s) {
        Result result;
        if (!reaped_) {
            auto deadline = std::chrono::steady_clock::now() + timeout;
            int status = status_;
            for (;;) {
                // running() has already collected the child and status holds what it saved.
                if (exited_) break;
                pid_t r = ::waitpid(pid_, &status, WNOHANG);
                if (r == pid_) break;
                if (std::chrono::steady_clock::now() >= deadline) {
                    ADD_FAILURE() << "koctl did not end within the time allowed";
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    status = -1;
                    break;
                }
                // Polling is what makes a deadline possible, since waitpid() takes no timeout.
                std::this_thread::sleep_for(5ms);
            }
            reaped_ = true;
            // An exit with code 4 gives 4; an end by SIGKILL is no regular exit and gives -1.
            exitCode_ = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            endInput();
            // The readers stop at end of file, so after the join out_ and err_ are complete. A
            // process that inherited koctl's output and still holds it open would delay this.
            for (std::thread &reader : readers_) reader.join();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        result.exitCode = exitCode_;
        result.out = out_;
        result.err = err_;
        return result;
    }

private:
    // Runs on a reader thread, owns fd and closes it at the end. The lock is taken after read()
    // returns, so a reader waiting for data does not block waitOutput() or output().
    void collect(int fd, std::string *into) {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            into->append(buffer, static_cast<size_t>(n));
            changed_.notify_all();
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    // Set by finish() once exitCode_ is settled; from then on the process is not waited for again.
    bool reaped_ = false;
    // Set by running() when it has collected the child; status_ then holds the raw wait status,
    // not an exit code.
    bool exited_ = false;
    int status_ = 0;
    int exitCode_ = -1;
    int input_ = -1;
    // Guards out_ and err_, which the readers fill. The process state above is used by the test's
    // own thread without a lock.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    std::vector<std::thread> readers_;
};

// For commands that end by themselves: input is written in full and then closed. The environment
// entries are added to the filtered environment and do not replace it.
Result run(const std::vector<std::string> &arguments, const std::string &input = "",
           const std::vector<std::string> &environment = {}) {
    KoctlRun program(arguments, input, environment);
    return program.finish();
}

// The global options that point koctl at a daemon.
std::vector<std::string> at(const Daemon &daemon, std::vector<std::string> arguments) {
    // The 10 s timeout is shorter than the 30 s finish() allows, so koctl gets to report its own
    // timeout before it is killed. A test wanting less passes another -t at the head of its
    // arguments, giving "-t 10 -t 0.5 custom".
    std::vector<std::string> all = {"-H", daemon.address(), "-p", std::to_string(daemon.port()), "-t", "10"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

std::string joined(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// Starts "koctl monitor" until the daemon tells the agent to monitor. Every
// daemon names its first data channel kobuffer0 in one machine-wide
// namespace, so a daemon of a test running beside this one may hold that
// name for a moment (the daemon reports QMX005); the daemon's next channel
// gets the next name, so a retry gets a free one.
template <typename Started>
std::unique_ptr<KoctlRun> startMonitor(const std::vector<std::string> &arguments, const Started &started) {
    // started() is polled without a pause in this loop, so it has to wait briefly itself; both
    // callers wait 20 ms for the agent's message. On failure the function records it and returns
    // null, which callers must check.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto program = std::make_unique<KoctlRun>(arguments);
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (started()) return program;
            // koctl has ended without monitoring, so there is no point in waiting out the
            // deadline; its error output decides what happens next.
            if (!program->running()) break;
        }
        Result r = program->finish();
        // Only the name clash leads to another attempt. Any other error is reported at once, with
        // koctl's output.
        if (r.err.find("QMX005") == std::string::npos) {
            ADD_FAILURE() << "monitoring did not start: " << r;
            return nullptr;
        }
    }
    ADD_FAILURE() << "monitoring did not start in five attempts";
    return nullptr;
}

// Stops each test at its start, with the path tried, when koctl has not been built; otherwise the
// tests would fail one by one with exit code 127.
class koctl : public ::testing::Test {
protected:
    void SetUp() override {
        struct stat st {};
        ASSERT_EQ(::stat(koctlProgram().c_str(), &st), 0) << "koctl not found at " << koctlProgram();
    }
};

// A daemon with global options and launchable applications, one registered
// agent "probe" in a child process of the test.
class koctlWithDaemon : public koctl {
protected:
    void SetUp() override {
        koctl::SetUp();
        // A failed ASSERT in the base SetUp() leaves just that function, so without this check a
        // daemon would be started for a test that cannot run.
        if (HasFatalFailure()) return;
        DaemonOptions options;
        // Two options share the name x but differ in type, so that filtering by name and by type
        // give different results. "sh" takes its arguments from the client, while "sleeper" has a
        // fixed 60 and lives long enough to be listed and killed.
        options.body += "<Option type=\"color\" name=\"x\" value=\"red\"/>"
                        "<Option type=\"shape\" name=\"y\" value=\"round\"/>"
                        "<Option type=\"size\" name=\"x\" value=\"big\"/>"
                        "<Application configuration=\"default\" executable=\"sh\" path=\"/bin/sh\" location=\"\"/>"
                        "<Application configuration=\"default\" executable=\"sleeper\" path=\"/bin/sleep\" "
                        "location=\"\"><Parameter value=\"60\" position=\"replace\"/></Application>";
        daemon_ = std::make_unique<Daemon>(options);
        // The agent is played by the test itself but announces the id of a real child process, so
        // the daemon sees a process that exists.
        agent_ = std::make_unique<FakeAgent>(*daemon_, "probe", process_.pid());
        ASSERT_TRUE(agent_->registerWithDaemon());
        // Makes sure registration is complete before a test queries the agent.
        ASSERT_TRUE(agent_->waitFor(CMD_AGENT_CONFIGURATION));
    }

    std::string pid() const { return std::to_string(process_.pid()); }
    // Hides the free function of the same name inside the fixture; tests with a daemon of their
    // own, or with further global options, call ::at.
    std::vector<std::string> at(std::vector<std::string> arguments) const {
        return ::at(*daemon_, std::move(arguments));
    }

    // Members are destroyed in reverse order: first the agent, which was made from the daemon,
    // then the daemon, and last the process both refer to.
    ChildProcess process_;
    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<FakeAgent> agent_;
};

}  // namespace

// ------------------------------------------------------------ no daemon

TEST_F(koctl, reportsUsageErrorsAndPrintsHelpWithoutADaemon) {
    // Nothing listens on this port, so a command that tries to connect is refused at once.
    const uint16_t nobody = freePort();
    const std::string port = std::to_string(nobody);
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        const char *stdoutHas;  // "" : nothing expected
        const char *stderrHas;
    } cases[] = {
        {{"--help"}, 0, "Usage: koctl [OPTIONS] COMMAND", ""},
        {{"help", "monitor"}, 0, "Usage: koctl monitor", ""},
        {{"monitor", "--help"}, 0, "until interrupted", ""},
        {{"launch", "-h"}, 0, "Usage: koctl launch", ""},
        {{}, 1, "", "Usage: koctl"},
        {{"frobnicate"}, 1, "", "unknown command \"frobnicate\""},
        {{"--bogus", "processes"}, 1, "", "unknown option --bogus"},
        {{"-p", "70000", "processes"}, 1, "", "not a port number"},
        {{"-t", "0", "processes"}, 1, "", "not a timeout"},
        {{"-p"}, 1, "", "needs a value"},
        {{"agents"}, 1, "", "expects PID"},
        {{"agents", "12x"}, 1, "", "not a process id: \"12x\""},
        {{"agent", "0", "probe"}, 1, "", "not a process id"},
        {{"custom", "1", "probe"}, 1, "", "expects PID AGENT DATA"},
        {{"set", "1", "probe", "t", "n"}, 1, "", "expects PID AGENT TYPE NAME VALUE"},
        {{"processes", "extra"}, 1, "", "takes no arguments"},
        {{"launch"}, 1, "", "expects EXECUTABLE"},
        {{"launch", "-e", "NOVALUE", "sh"}, 1, "", "not NAME=VALUE"},
        {{"-p", port, "processes"}, 2, "", "cannot connect to localhost:"},
        {{"-H", "127.0.0.1", "-p", port, "agents", "1"}, 2, "", "Connection refused"},
        {{"-H", "no-such-host.invalid", "processes"}, 2, "", "cannot resolve no-such-host.invalid"},
        {{"binary", "1", "probe", "/no/such/file"}, 6, "", "cannot open /no/such/file"},
    };
    // The codes seen here are 1 for wrong usage, 2 for no connection and 6 for a local file. The
    // "binary" case gives 6 though nothing listens on the port, so the file is opened before koctl
    // connects.
    for (const Case &c : cases) {
        SCOPED_TRACE("koctl " + joined(c.arguments));
        // Whatever goes wrong, never near a daemon on the default port.
        Result r = run(c.arguments, "", {"KOCTL_PORT=" + port});
        EXPECT_EQ(r.exitCode, c.exitCode) << r;
        // find("") gives 0, so an empty expectation passes here; the branches below check that the
        // stream is really empty.
        EXPECT_NE(r.out.find(c.stdoutHas), std::string::npos) << r;
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r;
        if (c.exitCode == 0) {
            EXPECT_EQ(r.err, "") << r;
        } else {
            EXPECT_EQ(r.out, "") << r;
        }
    }
}

TEST_F(koctl, takesHostPortAndTimeoutFromTheEnvironment) {
    Daemon daemon;
    // No agent has registered with this daemon, so success means empty output and exit code 0.
    Result r = run({"processes"}, "", {"KOCTL_HOST=127.0.0.1", "KOCTL_PORT=" + std::to_string(daemon.port())});
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, "");
    // The option wins over the environment.
    r = run({"-p", std::to_string(daemon.port()), "processes"}, "", {"KOCTL_HOST=127.0.0.1", "KOCTL_PORT=1"});
    // Port 1 from the environment would have led to exit code 2.
    EXPECT_EQ(r.exitCode, 0) << r;
    r = run({"processes"}, "", {"KOCTL_PORT=junk"});
    // A bad value in the environment is a usage error like a bad option, and the message has to
    // name the variable.
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_NE(r.err.find("KOCTL_PORT"), std::string::npos) << r;
}

// A daemon whose host list refuses the client closes the connection at once.
TEST_F(koctl, tellsARefusedHostFromAnUnreachableDaemon) {
    DaemonOptions options;
    // Assigned and not appended: this host list is the whole body. The denied address stands
    // before the rule that allows the rest.
    options.body = "<Hosts configuration=\"default\"><Deny host=\"127.0.0.1\"/><Allow host=\"ALL\"/></Hosts>";
    Daemon daemon(options);
    Result r = run(::at(daemon, {"processes"}));
    // The exit code is the same as for an unreachable daemon, so the message alone tells the two
    // apart.
    EXPECT_EQ(r.exitCode, 2) << r;
    EXPECT_NE(r.err.find("closed the connection at once without a message"), std::string::npos) << r;
    EXPECT_NE(r.err.find("not allowed"), std::string::npos) << r;
    EXPECT_EQ(r.out, "");
}

TEST_F(koctl, explainsADaemonThatWantsSecureConnections) {
    DaemonOptions options;
    // The classes and the keystore named here do not exist. The daemon still turns plain clients
    // away and names this port, which koctl has to pass on to the user.
    options.rootAttributes = " securedPort=\"23999\"";
    options.body += "<Security provider=\"a.b.Prov\" keystoreManager=\"a.b.Mgr\" keystore=\"ks\" "
                    "keystorePassword=\"secret\" aclEnabled=\"TRUE\" clientAuthenticate=\"FALSE\"/>";
    Daemon daemon(options);
    Result r = run(::at(daemon, {"processes"}));
    EXPECT_EQ(r.exitCode, 2) << r;
    EXPECT_NE(r.err.find("accepts only secure connections (security mode 1, secure port 23999)"),
              std::string::npos)
        << r;
}

// A daemon that accepts the connection and never answers.
TEST_F(koctl, givesUpOnASilentDaemonAfterTheTimeout) {
    // The kernel completes connections to a listening socket without accept(), so koctl connects
    // and then waits in vain for an answer.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The port was left at 0 for the bind, so the kernel chose one and it has to be read back.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    Result r = run({"-H", "127.0.0.1", "-p", std::to_string(ntohs(address.sin_port)), "-t", "0.3", "processes"});
    ::close(listener);
    // A daemon that was reached but stays silent gives 5, unlike the 2 for a failed connection.
    // The timeout may be a fraction of a second.
    EXPECT_EQ(r.exitCode, 5) << r;
    EXPECT_NE(r.err.find("no answer from the daemon within 0.3 s"), std::string::npos) << r;
}

// ------------------------------------------------------------- queries

TEST_F(koctlWithDaemon, listsProcessesAgentsDetailsStateAndProperties) {
    const std::string uuid = agent_->uuid();
    // The daemon gives the process a UUID of its own.
    const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
    // In the property cases the first argument filters by name and the second by type, so "x size"
    // leaves one of the two x options. With -l the type stands between name and value.
    struct Case {
        std::vector<std::string> arguments;
        std::string out;  // a regular expression for all of it
    } cases[] = {
        {{"processes"}, pid() + "\n"},
        {{"ps", "-l"}, pid() + "\tprobe\n"},
        {{"agents", pid()}, "probe\n"},
        {{"agents", "--long", pid()}, "probe\t" + uuid + "\ttestType\tdetached\n"},
        {{"agent", pid(), "probe"},
         "processId: " + pid() + "\nprocessUUID: " + kUuid + "\nagentName: probe\nagentUUID: " + uuid +
             "\nagentType: testType\nstate: detached\n"},
        {{"state", pid(), "probe"}, "detached\n"},
        {{"detach", pid(), "probe"}, "detached\n"},
        {{"properties"}, "x=red\ny=round\nx=big\n"},
        {{"props", "x"}, "x=red\nx=big\n"},
        {{"properties", "-l", "x", "size"}, "x\tsize\tbig\n"},
        {{"properties", "*", "shape"}, "y=round\n"},
        {{"properties", "nothing"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("koctl " + joined(c.arguments));
        Result r = run(at(c.arguments));
        EXPECT_EQ(r.exitCode, 0) << r;
        // regex_match() has to cover the whole output, so an extra line fails the case, and an
        // empty expression accepts empty output only.
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r;
        EXPECT_EQ(r.err, "") << r;
    }
}

TEST_F(koctlWithDaemon, reportsUnknownProcessesAndAgentsWithExitCodeFour) {
    const std::string unknown = "999999";
    // The codes in these texts, such as QMX007, are the daemon's own. A process or agent that
    // koctl cannot find gives the same exit code 4.
    struct Case {
        std::vector<std::string> arguments;
        const char *stderrHas;
    } cases[] = {
        {{"agents", unknown}, "no such process: 999999"},
        {{"agent", unknown, "probe"}, "no such process: 999999"},
        {{"agent", pid(), "nobody"}, "no agent \"nobody\" is registered in process"},
        {{"state", pid(), "nobody"}, "no agent \"nobody\""},
        {{"attach", unknown, "probe"}, "QMX007 No such agent"},
        {{"attach", pid(), "nobody"}, "no agent \"nobody\" of process"},
        {{"custom", unknown, "probe", "hello"}, "QMX007 No such agent"},
        {{"set", pid(), "nobody", "t", "n", "v"}, "no agent \"nobody\""},
        {{"monitor", unknown, "probe"}, "QMX007 No such agent"},
        {{"kill", unknown}, "no such process: 999999"},
        {{"launch", "notConfigured"}, "QMX002 Process Launch Failed"},
        {{"launch", "--no-console", "notConfigured"}, "QMX002 Process Launch Failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("koctl " + joined(c.arguments));
        Result r = run(at(c.arguments));
        // Standard output has to stay empty too, so a script cannot take part of a failed answer
        // for a result.
        EXPECT_EQ(r.exitCode, 4) << r;
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r;
        EXPECT_EQ(r.out, "") << r;
    }
    // None of this reached the agent, and it is free for the next client.
    EXPECT_FALSE(agent_->waitFor(CMD_CUSTOM, Millis(0)));
    EXPECT_EQ(run(at({"state", pid(), "probe"})).out, "detached\n");
}

TEST_F(koctlWithDaemon, printsEveryCommandWithMinusVButNeverThePassword) {
    Result r = run(at({"-v", "agent", pid(), "probe"}));
    EXPECT_EQ(r.exitCode, 0) << r;
    // In this trace ">" marks a command koctl sent and "<" one it received. It goes to standard
    // error.
    EXPECT_NE(r.err.find("koctl: > CMD_QUERY_AGENT_DETAILS context="), std::string::npos) << r;
    EXPECT_NE(r.err.find("koctl: < CMD_AGENT_DETAILS context="), std::string::npos) << r;
    EXPECT_NE(r.err.find("agentName=\"probe\""), std::string::npos) << r;
    EXPECT_NE(r.err.find("< CMD_AGENT_DETACHED"), std::string::npos) << r;
    // The results stay alone on standard output.
    EXPECT_EQ(r.out.find("CMD_"), std::string::npos) << r;

    // An authentication attempt shows the user, not the password (this
    // daemon defines no users, so it fails).
    r = run(at({"-v", "-u", "operator", "processes"}), "", {"KOCTL_PASSWORD=Very-Secret-77"});
    // A failed login has a code of its own, 3, apart from connection errors (2) and errors
    // reported for a process or agent (4).
    EXPECT_EQ(r.exitCode, 3) << r;
    EXPECT_NE(r.err.find("> CMD_AUTHENTICATE"), std::string::npos) << r;
    EXPECT_NE(r.err.find("operator"), std::string::npos) << r;
    EXPECT_EQ(r.err.find("Very-Secret-77"), std::string::npos) << r;
    EXPECT_NE(r.err.find("authentication failed for user operator"), std::string::npos) << r;
}

// ------------------------------------------------------- agent commands

TEST_F(koctlWithDaemon, sendsCustomBinaryAndNameValueCommandsToTheAgent) {
    Result r = run(at({"custom", pid(), "probe", "RESUME now"}));
    EXPECT_EQ(r.exitCode, 0) << r;
    auto custom = agent_->waitFor(CMD_CUSTOM);
    ASSERT_TRUE(custom);
    // The words were one argument to koctl and arrive as one text, with the space in it.
    EXPECT_EQ(textOf(custom->info.custom.data), "RESUME now");
    EXPECT_EQ(custom->info.custom.processId, process_.pid());
    // koctl detached when it was done.
    EXPECT_TRUE(agent_->waitFor(CMD_DETACH_FROM_AGENT));

    // Binary data with NUL and high bytes, from standard input and from a file.
    const std::string bytes("\x00\x01\xff\n\x00zz", 7);
    // The data starts with a NUL and has a line feed with another NUL behind it, so code that
    // stops at either would shorten what the agent gets.
    r = run(at({"binary", pid(), "probe"}), bytes);
    EXPECT_EQ(r.exitCode, 0) << r;
    auto binary = agent_->waitFor(CMD_BINARY_CUSTOM);
    ASSERT_TRUE(binary);
    EXPECT_EQ(textOf(binary->info.binary_custom.data), bytes);
    TempDir dir;
    // The extra "tail" makes the second payload differ from the first, so an old message cannot
    // pass for the new one.
    writeFile(dir.path() + "/payload", bytes + "tail");
    r = run(at({"binary", pid(), "probe", dir.path() + "/payload"}));
    EXPECT_EQ(r.exitCode, 0) << r;
    binary = agent_->waitFor(CMD_BINARY_CUSTOM);
    ASSERT_TRUE(binary);
    EXPECT_EQ(textOf(binary->info.binary_custom.data), bytes + "tail");

    r = run(at({"set", pid(), "probe", "filter", "include", "com.example.*"}));
    EXPECT_EQ(r.exitCode, 0) << r;
    auto pair = agent_->waitFor(CMD_SET_NV_PAIR);
    ASSERT_TRUE(pair);
    EXPECT_EQ(textOf(pair->info.set_nv_pair.type), "filter");
    EXPECT_EQ(textOf(pair->info.set_nv_pair.name), "include");
    EXPECT_EQ(textOf(pair->info.set_nv_pair.value), "com.example.*");
    // The agent is free again after a run of separate commands, each of which attached to it anew.
    EXPECT_EQ(run(at({"state", pid(), "probe"})).out, "detached\n");
}

TEST_F(koctlWithDaemon, printsTheAgentsAnswerWithReply) {
    // answer is what the agent sends back once it has seen the ping; out and exitCode are what
    // koctl has to make of it.
    struct Case {
        const char *name;
        MessagePtr answer;
        std::string out;
        int exitCode;
    };
    std::vector<Case> cases;
    // A text answer is printed with a line feed, a binary one byte for byte with nothing added, a
    // pair as three fields separated by tabs. An error goes to standard error and ends with code
    // 4.
    cases.push_back({"custom", customCommand(CMD_CUSTOM, 0, process_.pid(), "probe", "pong"), "pong\n", 0});
    cases.push_back({"binary", customCommand(CMD_BINARY_CUSTOM, 0, process_.pid(), "probe", std::string("b\0n", 3)),
                     std::string("b\0n", 3), 0});
    cases.push_back({"nv pair", nvPair(0, process_.pid(), "probe", "t", "n", "v"), "t\tn\tv\n", 0});
    cases.push_back({"error", errorString(0, process_.pid(), "probe", 3, "AGT042", "cannot comply"), "", 4});
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        KoctlRun program(at({"custom", "--reply", pid(), "probe", "ping"}));
        // Once the ping has arrived, koctl is attached and waiting for a reply. Sent earlier, the
        // answer could find no client to go to.
        auto ping = agent_->waitFor(CMD_CUSTOM);
        ASSERT_TRUE(ping);
        EXPECT_EQ(textOf(ping->info.custom.data), "ping");
        ASSERT_TRUE(agent_->send(c.answer));
        Result r = program.finish();
        EXPECT_EQ(r.exitCode, c.exitCode) << r;
        EXPECT_EQ(r.out, c.out) << r;
        if (c.exitCode == 4) {
            EXPECT_NE(r.err.find("reported AGT042 cannot comply"), std::string::npos) << r;
        }
        // Takes this round's detach message from the agent's queue, so that the next round cannot
        // mistake it for its own.
        EXPECT_TRUE(agent_->waitFor(CMD_DETACH_FROM_AGENT));
    }
    // No answer: a timeout, and the agent is released all the same.
    Result r = run(::at(*daemon_, {"-t", "0.5", "custom", "-r", pid(), "probe", "ping"}));
    EXPECT_EQ(r.exitCode, 5) << r;
    EXPECT_NE(r.err.find("waiting for an answer of agent \"probe\""), std::string::npos) << r;
    EXPECT_TRUE(agent_->waitFor(CMD_DETACH_FROM_AGENT));
}

TEST_F(koctlWithDaemon, refusesAnAgentThatAnotherClientHolds) {
    Client holder(*daemon_);
    holder.send(agentCommand(CMD_ATTACH_TO_AGENT, 5, process_.pid(), "probe"));
    // The attachment has to be confirmed before koctl tries; otherwise koctl might get the agent
    // first.
    ASSERT_TRUE(holder.waitFor(CMD_AGENT_ACTIVE, 5));

    Result r = run(at({"custom", pid(), "probe", "mine"}));
    EXPECT_EQ(r.exitCode, 4) << r;
    EXPECT_NE(r.err.find("QMX008 Agent already attached to another client"), std::string::npos) << r;
    EXPECT_EQ(run(at({"state", pid(), "probe"})).out, "attached\n");
    r = run(at({"detach", pid(), "probe"}));
    // Detaching is an error here, whereas detaching an agent that nobody holds succeeds and prints
    // "detached".
    EXPECT_EQ(r.exitCode, 4) << r;
    EXPECT_NE(r.err.find("attached to another client"), std::string::npos) << r;
    // The holder keeps the agent; nothing of koctl's reached it.
    ASSERT_TRUE(holder.sync());
    // A zero wait sees just what has already arrived, which is why the holder makes a round trip
    // through the daemon first.
    EXPECT_FALSE(agent_->waitFor(CMD_CUSTOM, Millis(0)));
    EXPECT_FALSE(agent_->waitFor(CMD_DETACH_FROM_AGENT, Millis(0)));
}

TEST_F(koctlWithDaemon, sessionKeepsOneAttachmentAcrossCommands) {
    // The script also holds a comment, an empty line and both kinds of quotes; the quoted words
    // have to reach the agent as one value each.
    const std::string script = "# one connection\n"
                               "attach " + pid() + " probe\n"
                               "\n"
                               "custom " + pid() + " probe 'first words'\n"
                               "set " + pid() + " probe t \"a name\" v\n"
                               "state " + pid() + " probe\n"
                               "detach " + pid() + " probe\n"
                               "state " + pid() + " probe\n";
    Result r = run(at({"session"}), script);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_NE(r.out.find("agentUUID: " + agent_->uuid() + "\n"), std::string::npos) << r;
    // The four words come from four commands: the details printed by attach end in "state:
    // attached", state prints "attached", detach prints "detached" and the second state confirms
    // it.
    EXPECT_NE(r.out.find("state: attached\nattached\ndetached\ndetached\n"), std::string::npos) << r;
    auto custom = agent_->waitFor(CMD_CUSTOM);
    ASSERT_TRUE(custom);
    EXPECT_EQ(textOf(custom->info.custom.data), "first words");
    auto pair = agent_->waitFor(CMD_SET_NV_PAIR);
    ASSERT_TRUE(pair);
    EXPECT_EQ(textOf(pair->info.set_nv_pair.name), "a name");
    // Attached once, detached once.
    EXPECT_TRUE(agent_->waitFor(CMD_DETACH_FROM_AGENT));
    // A short wait and not zero, so that a second detach sent when the session ends would have
    // time to arrive.
    EXPECT_FALSE(agent_->waitFor(CMD_DETACH_FROM_AGENT, Millis(200)));

    // A failing line stops the session with its exit code and line number.
    r = run(at({"session"}), "state " + pid() + " probe\nagents 999999\nprocesses\n");
    EXPECT_EQ(r.exitCode, 4) << r;
    EXPECT_NE(r.err.find("line 2: no such process: 999999"), std::string::npos) << r;
    // Just the first line's result: "processes" after the failing line was not run, or the process
    // id would follow.
    EXPECT_EQ(r.out, "detached\n") << r;
    // With -k the session goes on after an error. The second line prints the process id, yet the
    // exit code is still that of the failed first line.
    r = run(at({"session", "-k"}), "bogus\nprocesses\n");
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_NE(r.err.find("line 1: unknown command \"bogus\""), std::string::npos) << r;
    EXPECT_EQ(r.out, pid() + "\n") << r;
}

TEST_F(koctlWithDaemon, followsAnAttachedAgentUntilInterrupted) {
    KoctlRun program(at({"attach", "--follow", pid(), "probe"}));
    // Shows that koctl holds the agent, so the message sent next has a client to be delivered to.
    ASSERT_TRUE(program.waitOutput("state: attached\n"));
    ASSERT_TRUE(agent_->send(customCommand(CMD_CUSTOM, 0, process_.pid(), "probe", "tick")));
    EXPECT_TRUE(program.waitOutput("CMD_CUSTOM"));
    EXPECT_TRUE(program.waitOutput("data=\"tick\""));
    // Interrupting is the regular way to end --follow, hence exit code 0, unlike launch, which
    // gives 130.
    program.signal(SIGINT);
    Result r = program.finish();
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_TRUE(agent_->waitFor(CMD_DETACH_FROM_AGENT));
    EXPECT_EQ(run(at({"state", pid(), "probe"})).out, "detached\n");
}

// ------------------------------------------------------ launch and kill

TEST_F(koctlWithDaemon, launchesAnApplicationAndRelaysItsConsole) {
    TempDir dir;
    // The shell's loop ends only at the end of its input, so koctl has to pass on the end of its
    // own standard input as well as the two lines. The other options are checked by what the shell
    // prints: the variable and the working directory.
    Result r = run(at({"launch", "-C", dir.path(), "-e", "KOCTL_TEST_WORD=from the client", "sh", "-c",
                       "echo \"$KOCTL_TEST_WORD\"; pwd; while read line; do echo \"got:$line\"; done; "
                       "echo done >&2"}),
                   "one\ntwo words\n");
    EXPECT_EQ(r.exitCode, 0) << r;
    // Standard error reaches the console through a pipe of its own: its
    // line may come anywhere between the others.
    std::string out = r.out;
    const size_t err = out.find("done\n");
    EXPECT_NE(err, std::string::npos) << r;
    // Takes out the five characters of "done" and its line feed wherever they landed; the
    // remaining lines must then be in their exact order.
    if (err != std::string::npos) out.erase(err, 5);
    EXPECT_EQ(out, "from the client\n" + dir.path() + "\ngot:one\ngot:two words\n") << r << daemon_->serviceLog();
    EXPECT_NE(r.err.find("koctl: launched process "), std::string::npos) << r;

    // Without a console the process id is the output, and kill ends it.
    r = run(at({"launch", "--no-console", "sleeper"}));
    ASSERT_EQ(r.exitCode, 0) << r;
    // Without a console the first line of the output is the process id alone, so a script can hand
    // it straight to kill.
    const std::string launched = r.out.substr(0, r.out.find('\n'));
    ASSERT_FALSE(launched.empty()) << r;
    EXPECT_NE(run(at({"processes"})).out.find(launched + "\n"), std::string::npos);
    r = run(at({"kill", launched}));
    EXPECT_EQ(r.exitCode, 0) << r;
    // Checked without polling: when koctl kill returns, the daemon must no longer list the
    // process.
    EXPECT_EQ(run(at({"processes"})).out.find(launched + "\n"), std::string::npos);
}

// Interrupted, launch leaves the application running and exits 130.
TEST_F(koctlWithDaemon, interruptedLaunchExits130AndTheApplicationRuns) {
    // exec lets sleep take over the shell's process id, so the id koctl reports is that of the
    // process killed at the end.
    KoctlRun program(at({"launch", "sh", "-c", "echo started; exec sleep 60"}), "", {}, /*keepInputOpen=*/true);
    ASSERT_TRUE(program.waitOutput("started\n"));
    // The two streams come through separate pipes, so seeing the application's output does not
    // mean this message has arrived. The signal must not come before both.
    ASSERT_TRUE(program.waitOutput("koctl: launched process ", kWait, /*onStderr=*/true));
    program.signal(SIGINT);
    Result r = program.finish();
    EXPECT_EQ(r.exitCode, 130) << r;
    std::smatch launched;
    // The match refers to the text in r.err, so r has to stay unchanged while launched is in use.
    ASSERT_TRUE(std::regex_search(r.err, launched, std::regex("launched process ([0-9]+)"))) << r;
    EXPECT_NE(r.err.find("koctl: interrupted; process " + launched[1].str() + " keeps running"), std::string::npos)
        << r;
    EXPECT_NE(run(at({"processes"})).out.find(launched[1].str() + "\n"), std::string::npos);
    // Ends the application, which would otherwise sleep on for up to a minute after the test.
    EXPECT_EQ(run(at({"kill", launched[1].str()})).exitCode, 0);
}

// -H, -p, -t and -v may follow the command; a launched application's own
// arguments are left alone.
TEST_F(koctlWithDaemon, acceptsGlobalOptionsAfterTheCommand) {
    const std::string host = daemon_->address();
    const std::string port = std::to_string(daemon_->port());
    Result r = run({"processes", "-H", host, "-p", port, "-t", "5"});
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, pid() + "\n");
    // Covers both spellings of a long option, with the value as the next argument and after an
    // equals sign.
    r = run({"agents", pid(), "--host", host, "--port=" + port, "-v"});
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, "probe\n");
    EXPECT_NE(r.err.find("CMD_QUERY_AGENT_LIST"), std::string::npos) << r;
    // koctl's own options end at the executable "sh". What follows belongs to the application, so
    // the shell gets -v as $0 and -p as $1 and prints them.
    r = run({"launch", "-H", host, "-p", port, "sh", "-c", "echo \"$0 $1\"", "-v", "-p"});
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, "-v -p\n") << r;
    r = run({"processes", "-p"});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_NE(r.err.find("option -p needs a value"), std::string::npos) << r;
}

TEST_F(koctlWithDaemon, launchWithoutConsoleWaitsForTheNamedAgents) {
    KoctlRun program(at({"launch", "--no-console", "--agent", "inside", "sleeper"}));
    // The process id is printed before the agent has registered; the test needs it to register an
    // agent under that id.
    ASSERT_TRUE(program.waitOutput("\n"));
    const std::string launched = program.output().substr(0, program.output().find('\n'));
    const uint32_t launchedPid = static_cast<uint32_t>(std::stoul(launched));
    // koctl has printed its result but must still be waiting for the agent, or the registration
    // below would prove nothing.
    EXPECT_TRUE(program.running());
    FakeAgent inside(*daemon_, "inside", launchedPid);
    ASSERT_TRUE(inside.registerWithDaemon());
    Result r = program.finish();
    EXPECT_EQ(r.exitCode, 0) << r;
    // The id is printed once; the news about the agent goes to standard error.
    EXPECT_EQ(r.out, launched + "\n") << r;
    EXPECT_NE(r.err.find("agent \"inside\" (" + inside.uuid() + ") registered in process " + launched),
              std::string::npos)
        << r;
    EXPECT_EQ(run(at({"kill", launched})).exitCode, 0);

    // An agent that never comes: the timeout, after the process id.
    r = run(::at(*daemon_, {"-t", "0.5", "launch", "-n", "-a", "absent", "sleeper"}));
    // The timeout ends the waiting and not the application, so its id is still printed and the
    // test has to kill it.
    EXPECT_EQ(r.exitCode, 5) << r;
    EXPECT_NE(r.err.find("waiting for agent \"absent\" to register"), std::string::npos) << r;
    const std::string second = r.out.substr(0, r.out.find('\n'));
    ASSERT_FALSE(second.empty()) << r;
    EXPECT_EQ(run(at({"kill", second})).exitCode, 0);
}

TEST_F(koctlWithDaemon, killEndsAProcessAnnouncedByAnAgent) {
    // A process the daemon did not start: it knows of it just through the agent that registers
    // under its id.
    ChildProcess victim;
    FakeAgent agent(*daemon_, "victim", victim.pid());
    ASSERT_TRUE(agent.registerWithDaemon());
    ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
    Result r = run(at({"kill", std::to_string(victim.pid())}));
    EXPECT_EQ(r.exitCode, 0) << r;
    auto killed = agent.waitFor(CMD_CUSTOM);
    ASSERT_TRUE(killed);
    // The agent is told with a custom command of this text, apart from the signal that ends the
    // process.
    EXPECT_EQ(textOf(killed->info.custom.data), "KILLED");
    int signal = 0;
    EXPECT_TRUE(victim.waitForEnd(kWait, &signal));
    EXPECT_EQ(signal, SIGKILL);
    // The victim has left the list and the fixture's own process is still in it.
    EXPECT_EQ(run(at({"processes"})).out, pid() + "\n");
}

// ------------------------------------------------------------ monitor

// By default each unit becomes its bytes and a line feed, as in the
// daemon's agent log files; --raw keeps the unit headers.
TEST_F(koctl, monitorWritesTheAgentsStreamUntilInterrupted) {
    if (::access(dctest::findAgentProgram().c_str(), X_OK) != 0)
        GTEST_SKIP() << "the data-channel test agent is not built";
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "--raw" : "lines");
        // A new daemon and agent for each mode, so both start with an unused channel and with
        // records counted from 0.
        DaemonOptions options;
        options.body += "<Agent name=\"streamer\"/>";
        Daemon daemon(options);
        dctest::AgentProcess agent(daemon, "streamer");
        ASSERT_TRUE(agent.waitFor("REGISTERED"));
        TempDir dir;
        const std::string output = dir.path() + "/stream.bin";
        std::vector<std::string> arguments = {"monitor", "-o", output, std::to_string(agent.pid()), "streamer"};
        if (raw) arguments.insert(arguments.begin() + 1, "--raw");
        // The agent's report that it was told to monitor counts as the start; nothing may be
        // written before that.
        auto monitor = startMonitor(::at(daemon, arguments),
                                    [&] { return agent.waitFor("MONITOR kobuffer", 20ms).has_value(); });
        ASSERT_TRUE(monitor);
        KoctlRun &program = *monitor;

        agent.send("write 1 200 300");
        // The agent reports how many records it wrote, so the expected stream is worked out from
        // that count and not from numbers fixed in the test.
        auto written = agent.written(1);
        ASSERT_TRUE(written);
        const uint32_t records = (*written)[0];
        ASSERT_GT(records, 0u);
        // Raw, the stream holds units: a 10-byte header with the big-endian
        // length of the record at offset 6, then the record.
        std::string expectedLines;
        size_t expectedBytes = 0;
        for (uint32_t n = 0; n < records; ++n) {
            // Two records of 5 and 7 bytes make 15 + 17 = 32 bytes raw, but 6 + 8 = 14 bytes as
            // lines, which is why the sum is replaced below when headers are not kept.
            expectedBytes += 10 + dctest::recordLength(0, n);
            expectedLines += dctest::record(0, n) + "\n";
        }
        if (!raw) expectedBytes = expectedLines.size();
        auto deadline = std::chrono::steady_clock::now() + kWait;
        struct stat st {};
        // monitor does not end by itself, so the file's size tells when the stream is complete.
        // Interrupting earlier could cut it off. When time runs out the loop just ends and the
        // size check below reports it.
        while ((::stat(output.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) < expectedBytes) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);

        program.signal(SIGINT);
        Result r = program.finish();
        EXPECT_EQ(r.exitCode, 0) << r;
        EXPECT_TRUE(agent.waitFor("STOP"));
        EXPECT_TRUE(agent.waitFor("DETACH"));

        const std::string stream = readFile(output);
        // The wait above ended at this size or more, so this check also catches surplus bytes.
        ASSERT_EQ(stream.size(), expectedBytes);
        if (!raw) {
            EXPECT_EQ(stream, expectedLines);
            continue;
        }
        size_t at = 0;
        // The second condition keeps the header read inside the stream when fewer units are there
        // than expected.
        for (uint32_t n = 0; n < records && at + 10 <= stream.size(); ++n) {
            const auto *header = reinterpret_cast<const unsigned char *>(stream.data() + at);
            // The most significant byte comes first: 00 00 01 2C gives 256 + 44 = 300. The bytes
            // are read as unsigned so that values from 80 up do not turn negative.
            uint32_t length = (uint32_t{header[6]} << 24) | (uint32_t{header[7]} << 16) |
                              (uint32_t{header[8]} << 8) | header[9];
            ASSERT_EQ(length, dctest::recordLength(0, n)) << "unit " << n;
            ASSERT_EQ(stream.substr(at + 10, length), dctest::record(0, n)) << "unit " << n;
            // Steps over header and record: a record of 300 bytes puts the next header 310 bytes
            // further on.
            at += 10 + length;
        }
    }
}

TEST_F(koctl, monitorStopsWhenTheOutputCannotBeOpened) {
    Daemon daemon;
    FakeAgent agent(daemon, "probe");
    ASSERT_TRUE(agent.registerWithDaemon());
    ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
    // Run directly and not through startMonitor(), because koctl has to fail before monitoring
    // begins.
    Result r = run(::at(daemon, {"monitor", "-o", "/no/such/dir/out", std::to_string(agent.processId()), "probe"}));
    EXPECT_EQ(r.exitCode, 6) << r;
    EXPECT_NE(r.err.find("cannot open /no/such/dir/out"), std::string::npos) << r;
    // The agent was never touched.
    EXPECT_FALSE(agent.waitFor(CMD_START_MONITOR_LOCAL, Millis(0)));
}

TEST_F(koctlWithDaemon, monitorStopsMonitoringAndDetachesOnSigterm) {
    // Filled by the lambda below and kept, since the message is taken from the agent's queue while
    // waiting and its content is checked afterwards.
    Received start;
    auto monitor = startMonitor(at({"monitor", pid(), "probe"}), [&] {
        start = agent_->waitFor(CMD_START_MONITOR_LOCAL, 20ms);
        return static_cast<bool>(start);
    });
    ASSERT_TRUE(monitor);
    KoctlRun &program = *monitor;
    EXPECT_EQ(textOf(start->info.start_monitor_local.agentName), "probe");
    // Asked by a second koctl while the first one is monitoring: the agent counts as attached all
    // that time.
    EXPECT_EQ(run(at({"state", pid(), "probe"})).out, "attached\n");
    program.signal(SIGTERM);
    Result r = program.finish();
    // SIGTERM ends monitoring in the same orderly way as SIGINT: the agent is stopped and
    // released, and the exit code is 0.
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, "") << r;  // the agent wrote nothing
    EXPECT_TRUE(agent_->waitFor(CMD_STOP_MONITOR));
    EXPECT_TRUE(agent_->waitFor(CMD_DETACH_FROM_AGENT));
    EXPECT_EQ(run(at({"state", pid(), "probe"})).out, "detached\n");
}

TEST_F(koctlWithDaemon, attachWaitsForAnAgentThatRegistersLater) {
    KoctlRun program(at({"attach", "--wait", pid(), "late"}));
    // The daemon holds the interest once it has answered koctl's query.
    ASSERT_TRUE(daemon_->waitForLog("Processing command: tag=17"));
    // Registers only after the daemon has logged koctl's query. An agent registered earlier would
    // be found at once and --wait would go untested.
    FakeAgent late(*daemon_, "late", process_.pid());
    ASSERT_TRUE(late.registerWithDaemon());
    Result r = program.finish();
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_NE(r.out.find("agentName: late\nagentUUID: " + late.uuid() + "\n"), std::string::npos) << r;
    // Without --follow, attach prints the details and lets go of the agent again.
    EXPECT_TRUE(late.waitFor(CMD_DETACH_FROM_AGENT));

    // Without --wait an agent that has not registered is an error at once.
    r = run(at({"attach", pid(), "later"}));
    EXPECT_EQ(r.exitCode, 4) << r;
    EXPECT_NE(r.err.find("use --wait"), std::string::npos) << r;
}

// ------------------------------------------------------ authentication

namespace {

// Must come first of the three: constants in one source file are initialised in order, and the
// other two are built from this one.
const std::string kPamDirectory = "/usr/lib/x86_64-linux-gnu";
const std::string kPamWrapper = kPamDirectory + "/libpam_wrapper.so";
const std::string kPamMatrix = kPamDirectory + "/pam_wrapper/pam_matrix.so";

}  // namespace

TEST_F(koctl, authenticatesWithThePasswordFromTheEnvironmentOrStandardInput) {
    if (::access(kPamWrapper.c_str(), R_OK) != 0 || ::access(kPamMatrix.c_str(), R_OK) != 0)
        GTEST_SKIP() << "libpam-wrapper is not installed";
    TempDir pam;
    const std::string services = pam.path() + "/services";
    const std::string passdb = pam.path() + "/passdb";
    makeDirectories(services);
    // One user with the password and the service it is valid for. The service name has to agree
    // with the rule file written below and with KO_PAM_SERVICE.
    writeFile(passdb, "alice:Alice-pw-4711:kotest\n");
    const std::string rules = "auth required " + kPamMatrix + " passdb=" + passdb + "\n" + "account required " +
                              kPamMatrix + " passdb=" + passdb + "\n";
    writeFile(services + "/kotest", rules);
    // PAM falls back to "other" for a service without a file of its own, so both names lead to the
    // same rules.
    writeFile(services + "/other", rules);
    DaemonOptions options;
    options.body += "<UserDefinition name=\"alice\" authenticationType=\"OS\"/>";
    // The wrapper is preloaded into the daemon alone, so its PAM calls use the temporary directory
    // and not the system's configuration.
    options.environment = {"LD_PRELOAD=" + kPamWrapper, "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + services,
                           "KO_PAM_SERVICE=kotest"};
    Daemon daemon(options);

    // The user may come from an option or the environment, the password from the environment or
    // standard input. In the last case the input is empty and there is no terminal to ask on, so
    // koctl has to give up with code 3.
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        std::string input;
        std::vector<std::string> environment;
        int exitCode;
        const char *stderrHas;
    } cases[] = {
        {"password from the environment", {"-u", "alice", "processes"}, "", {"KOCTL_PASSWORD=Alice-pw-4711"}, 0, ""},
        {"user from the environment", {"processes"}, "", {"KOCTL_USER=alice", "KOCTL_PASSWORD=Alice-pw-4711"}, 0, ""},
        {"password on standard input", {"-u", "alice", "processes"}, "Alice-pw-4711\n", {}, 0, ""},
        {"wrong password", {"-u", "alice", "processes"}, "", {"KOCTL_PASSWORD=guess"}, 3,
         "authentication failed for user alice"},
        {"unknown user", {"--user", "eve", "processes"}, "", {"KOCTL_PASSWORD=Alice-pw-4711"}, 3,
         "authentication failed for user eve"},
        {"no password at all", {"-u", "alice", "processes"}, "", {}, 3, "no password for user alice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = run(::at(daemon, c.arguments), c.input, c.environment);
        EXPECT_EQ(r.exitCode, c.exitCode) << r;
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r;
        // Checked in the successful cases as well as the failed ones: koctl must not repeat the
        // password in a message.
        EXPECT_EQ(r.err.find("Alice-pw-4711"), std::string::npos) << r;
    }
    // The password reached the daemon only inside the protocol.
    EXPECT_TRUE(daemon.waitForLog("User alice authenticated successfuly"));
    EXPECT_EQ(daemon.serviceLog().find("Alice-pw-4711"), std::string::npos);
}

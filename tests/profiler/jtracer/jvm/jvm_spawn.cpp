// jvm_spawn.cpp: java as a child process with captured output, optionally
// signalled once it printed a line.
#include "jvm_spawn.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The code starts a JDK's java in a given directory, collects what it prints and reports how it
// ended. Argument and environment strings are built first, because the pointer arrays handed to
// posix_spawn refer into them and they must not change afterwards. The child writes to two files
// rather than pipes, so the parent can search the output while java still runs and send a signal
// once a line appears. After the child is reaped, both files are read back into the result.
extern char **environ;

namespace jtracertest {

kojvmpitest::RunResult spawnJava(const kojvmpitest::Jdk &jdk, const std::vector<std::string> &args,
                                 const std::string &dir, const SpawnOptions &opt) {
    kojvmpitest::RunResult r;
    const std::string outPath = dir + "/stdout.txt", errPath = dir + "/stderr.txt";
    const std::string java = jdk.home + "/bin/java";
    std::vector<std::string> argv{java};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    // Inherited values of these three names are dropped, so the caller's shell cannot load other
    // libraries, add JVM options or lead the agent to a daemon.
    for (char **e = environ; *e; ++e) {
        std::string v(*e);
        if (v.rfind("LD_LIBRARY_PATH=", 0) != 0 && v.rfind("JAVA_TOOL_OPTIONS=", 0) != 0 &&
            v.rfind("KO_PIPE_DIR=", 0) != 0)
            env.push_back(v);
    }
    env.push_back(std::string("LD_LIBRARY_PATH=") + KO_TEST_AGENT_DIR);
    env.push_back("KO_PIPE_DIR=" + dir); // no daemon there
    env.insert(env.end(), opt.env.begin(), opt.env.end());
    std::vector<char *> cenv;
    for (auto &e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    // The actions run in the child in this order: the output files are opened before the directory
    // change, so a relative dir still resolves against the parent's directory.
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, java.c_str(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        r.err = "posix_spawn failed";
        return r;
    }
    int status = 0;
    if (opt.signal) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool sent = false;
        while (!sent && std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                break;
            // The newline makes the match wait until the line is completely written.
            if (kojvmpitest::readFile(outPath).find(opt.signalAfter + "\n") != std::string::npos) {
                kill(pid, opt.signal);
                sent = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!sent)
            kill(pid, SIGKILL);
    }
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A death by signal is given the shell's number, for example 128 + 15 = 143 for SIGTERM.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = kojvmpitest::readFile(outPath);
    r.err = kojvmpitest::readFile(errPath);
    return r;
}

} // namespace jtracertest

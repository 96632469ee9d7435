// Programs the NATS tests run (kocollect, and shell pipelines into kotrace)
// with their output kept in files.
#include "ko_nats.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace konats {

std::string kocollectProgram() {
#ifdef KO_KOCOLLECT_PATH
    return KO_KOCOLLECT_PATH;
#else
    return "kocollect";
#endif
}

Program::Program(std::vector<std::string> argv, const std::string &outputDirectory, const std::string &pipeTo) {
    // Shared by all Program objects in the process, so two of them can use the same output
    // directory without mixing their files.
    static std::atomic<int> counter{0};
    std::string tag = std::to_string(counter++);
    stdoutPath_ = outputDirectory + "/program" + tag + ".stdout";
    stderrPath_ = outputDirectory + "/program" + tag + ".stderr";
    // With pipeTo the program's standard output feeds "sh -c pipeTo", and
    // the pid kept is the program's own.
    std::string shellCommand = pipeTo + " > '" + stdoutPath_ + "' 2>> '" + stderrPath_ + "'";
    std::vector<char *> args;
    for (auto &arg : argv) args.push_back(arg.data());
    // The program is started with execv, which does not search PATH, so argv must be non-empty and
    // begin with a path.
    args.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    // Close-on-exec removes the original pipe ends at exec, while the dup2 copies on 0 and 1 stay
    // open. Otherwise the shell would hold a write end itself and never see the end of its input.
    if (!pipeTo.empty() && ::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t parent = ::getpid();
    if (!pipeTo.empty()) {
        pid_t shell = ::fork();
        if (shell == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(pipeFds[0], 0);
            ::execl("/bin/sh", "sh", "-c", shellCommand.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[0]);
        shell_ = shell;
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        int out = pipeTo.empty() ? ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : pipeFds[1];
        int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // The parent must drop its write end too, or the reader would wait for more input after the
    // program has ended.
    if (pipeFds[1] >= 0) ::close(pipeFds[1]);
}

Program::~Program() { kill(); }

// Returns the exit code, or -1 for both a timeout and death by a signal. Only signal tells them
// apart: after SIGKILL it is set to 9, on a timeout it is left untouched. Both processes are
// polled before the deadline is checked, so a zero timeout still notices a finished program.
int Program::wait(Millis timeout, int *signal) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The pipeline's reader ends after the program: its output is complete
    // only then.
    while (!reaped_ || shell_ > 0) {
        if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        if (shell_ > 0 && ::waitpid(shell_, nullptr, WNOHANG) == shell_) shell_ = -1;
        if (!reaped_ || shell_ > 0) {
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(5ms);
        }
    }
    if (signal != nullptr) *signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

// Looks at the program only, not at the shell. If it reaps the program, the status is kept for a
// later wait().
bool Program::running() {
    if (reaped_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

void Program::kill() {
    // The reader is killed without draining the pipe, so its output may be incomplete; call wait()
    // first when the output matters.
    if (shell_ > 0) {
        ::kill(shell_, SIGKILL);
        ::waitpid(shell_, nullptr, 0);
        shell_ = -1;
    }
    // Once reaped, the pid may belong to another process and must not be signalled.
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
}

// Reaches the program but not the shell, which ends by itself when its input closes.
void Program::signal(int number) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, number);
}

// Reads the file as it is at the moment of the call, so the text is complete only after wait() has
// seen both processes end.
std::string Program::standardOutput() const { return koe2e::readFile(stdoutPath_); }
std::string Program::standardError() const { return koe2e::readFile(stderrPath_); }

}  // namespace konats

// Reading the password: from the environment, from the terminal without
// echo, or as the first line of standard input. Never from the command line,
// where every user of the machine could read it.
#include "password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace koctl {
namespace {

// Reads one line (without its line feed) from fd, byte by byte so that
// nothing after the line is consumed. False at end of input before a byte.
bool readLine(int fd, std::string *line) {
    line->clear();
    bool any = false;
    for (;;) {
        char c;
        ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return any;
        any = true;
        if (c == '\n') break;
        line->push_back(c);
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

// Prompts on the terminal with echo switched off, restoring the terminal
// afterwards. False when there is no terminal.
bool promptOnTerminal(const std::string &user, std::string *password) {
    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return false;
    termios saved{};
    bool restore = ::tcgetattr(tty, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    const std::string prompt = "Password for " + user + ": ";
    (void)!::write(tty, prompt.data(), prompt.size());
    bool got = readLine(tty, password);
    if (restore) ::tcsetattr(tty, TCSAFLUSH, &saved);
    ::close(tty);
    return got;
}

}  // namespace

Status readPassword(const std::string &user, std::string *password) {
    if (const char *fromEnvironment = std::getenv("KOCTL_PASSWORD"); fromEnvironment != nullptr) {
        *password = fromEnvironment;
        return Status::success();
    }
    if (promptOnTerminal(user, password)) return Status::success();
    if (readLine(STDIN_FILENO, password)) return Status::success();
    return Status::failure(kExitAuthentication,
                           "no password for user " + user +
                               ": set KOCTL_PASSWORD, or give it on the terminal or as the first line of standard input");
}

}  // namespace koctl

// Exit codes of koctl and the status that carries one with its message.
#pragma once

#include <string>
#include <utility>

namespace koctl {

// What a script can rely on; documented in the usage text.
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 1,          // bad options or arguments
    kExitConnect = 2,        // cannot connect, refused host, connection lost
    kExitAuthentication = 3, // authentication required or failed
    kExitDaemonError = 4,    // error report of the daemon, unknown process or agent
    kExitTimeout = 5,        // no answer within the timeout
    kExitLocal = 6,          // local failure: file, listening socket, terminal
    kExitInterrupted = 130,  // launch ended by SIGINT/SIGTERM (as a shell reports SIGINT)
};

// The outcome of a step: ok, or an exit code with a one-line reason.
struct [[nodiscard]] Status {
    int code = kExitOk;
    std::string message;

    bool ok() const { return code == kExitOk; }
    static Status success() { return {}; }
    static Status failure(int code, std::string message) { return {code, std::move(message)}; }
};

}  // namespace koctl

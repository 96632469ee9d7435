// Process launcher: starts the applications the configuration lists on a
// client's request, with the configured command line, environment and
// working directory, and optionally a console relayed to the client.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon.h"
#include "launcher.h"

#define KO_MODULE "launcher"

namespace {

struct ApplicationDeleter {
    void operator()(Application *application) const { ko_removeApplication(application); }
};
using ApplicationCopy = std::unique_ptr<Application, ApplicationDeleter>;

std::string textOf(const KOSTRING &s) { return s.data != nullptr ? std::string(s.data, s.length) : std::string(); }

// Variables that make a program load code of the setter's choosing: the
// dynamic linker's (LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH, ...) and the Java
// virtual machine's option variables. A client may not set them; the
// configuration may.
bool injectsCode(const std::string &name) {
    return name.rfind("LD_", 0) == 0 || name == "JAVA_TOOL_OPTIONS" || name == "_JAVA_OPTIONS" ||
           name == "JDK_JAVA_OPTIONS";
}

// The first client variable that may not be set, empty when there is none.
std::string refusedClientVariable(const KOStringList &environment) {
    for (uint32_t i = 0; i < environment.count; ++i) {
        if (environment.data == nullptr || environment.data[i] == nullptr) continue;
        std::string entry = textOf(*environment.data[i]);
        std::size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        std::string name = entry.substr(0, equals);
        if (injectsCode(name)) return name;
    }
    return {};
}

// Why a working directory cannot be used, empty when it can.
std::string unusableDirectory(const std::string &directory) {
    if (directory.empty()) return {};
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) return std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return "not a directory";
    return {};
}

// Adds the client's name=value strings to the copy as prepending variables.
void addClientVariables(Application *application, const KOStringList &environment) {
    for (uint32_t i = 0; i < environment.count; ++i) {
        if (environment.data == nullptr || environment.data[i] == nullptr) continue;
        std::string entry = textOf(*environment.data[i]);
        std::size_t equals = entry.find('=');
        // Without '=' there is nothing to set; an empty name is no variable.
        if (equals == std::string::npos || equals == 0) continue;
        Variable *variable = ko_addApplicationVariable(application);
        if (variable == nullptr) continue;
        ko_createKOSTRING3(&variable->name, entry.data(), static_cast<uint32_t>(equals));
        ko_createKOSTRING3(&variable->value, entry.data() + equals + 1,
                           static_cast<uint32_t>(entry.size() - equals - 1));
        variable->position = KO_POSITION_PREPEND;
        KO_LOG(KO_LOG_DEBUG, "variable : %s  value : %s", text(variable->name), text(variable->value));
    }
}

KOStringList toStringList(const std::vector<std::string> &entries) {
    KOStringList list{};
    if (entries.empty()) return list;
    list.data = static_cast<KOSTRING **>(ko_malloc(sizeof(KOSTRING *) * entries.size()));
    if (list.data == nullptr) return list;
    for (const std::string &entry : entries) {
        KOSTRING *string = ko_createKOSTRING2(entry.c_str());
        if (string == nullptr) break;
        list.data[list.count++] = string;
    }
    return list;
}

// A relative program path names a file below the daemon's working
// directory, not below the child's.
std::string programPath(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// Moves a descriptor the child will dup2 onto 0-2 out of that range, so
// that no dup2 of one end overwrites another end still to be copied.
void liftAboveStandard(int *fd) {
    if (*fd < 0 || *fd > 2) return;
    int lifted = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) return;
    ::close(*fd);
    *fd = lifted;
}

struct SpawnRequest {
    std::string path;
    std::vector<std::string> arguments;  // argv, the program path first
    const std::vector<std::string> *environment;
    std::string directory;  // empty: the daemon's
    ConsolePipes *console;  // null: no console
};

// posix_spawn never runs a shell; exec failures come back as its result.
int spawn(const SpawnRequest &request, pid_t *pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }

    int rc = 0;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (request.console != nullptr) {
        // Its own process group, its standard handles the console's pipes.
        flags |= POSIX_SPAWN_SETPGROUP;
        ConsolePipes &pipes = *request.console;
        liftAboveStandard(&pipes.childStdin);
        liftAboveStandard(&pipes.childStdout);
        liftAboveStandard(&pipes.childStderr);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, pipes.childStdin, STDIN_FILENO);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, pipes.childStdout, STDOUT_FILENO);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, pipes.childStderr, STDERR_FILENO);
    } else {
        // Detached from the daemon: a session of its own, nothing to read.
        flags |= POSIX_SPAWN_SETSID;
        if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0 && !request.directory.empty())
        rc = posix_spawn_file_actions_addchdir_np(&actions, request.directory.c_str());
    if (rc == 0) rc = posix_spawnattr_setflags(&attributes, flags);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t signals;
    sigemptyset(&signals);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &signals);
    // The daemon ignores SIGPIPE (and may block others); the child starts
    // with every signal at its default.
    sigfillset(&signals);
    sigdelset(&signals, SIGKILL);
    sigdelset(&signals, SIGSTOP);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &signals);

    if (rc == 0) {
        std::vector<char *> argv;
        for (const std::string &argument : request.arguments) argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (const std::string &entry : *request.environment) envp.push_back(const_cast<char *>(entry.c_str()));
        envp.push_back(nullptr);
        rc = ::posix_spawn(pid, request.path.c_str(), &actions, &attributes, argv.data(), envp.data());
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Connects the console and makes its pipes; false when there is none. The
// connect is bounded: launches run under the registry lock.
bool openConsole(uint32_t address, uint32_t port, int *socket, ConsolePipes *pipes) {
    *socket = -1;
    if (address == 0 || port == 0) return false;
    if (port > 0xFFFF) {
        ko_setLastError(KO_ERR_CONNECT, EINVAL);
    } else if (ko_connectToTCPServerWithin(address, static_cast<uint16_t>(port), kConsoleConnectTimeoutMs,
                                           socket) != 0) {
        *socket = -1;
    }
    if (*socket < 0) {
        KO_LOG(KO_LOG_SEVERE, "Console connect failed. Major error=%d. Platform specific error= %d",
               static_cast<int>(ko_getLastErrorMajor()), static_cast<int>(ko_getLastErrorMinor()));
        return false;
    }
    openConsolePipes(pipes);
    if (!pipes->complete()) {
        KO_LOG(KO_LOG_SEVERE, "Console handle is NULL");
        closeConsolePipes(pipes);
        ko_closeSocket(*socket);
        *socket = -1;
        return false;
    }
    return true;
}

}  // namespace

LaunchResult launchProcess(const KOCmdLaunchProcess &request, uint32_t consoleAddress) {
    LaunchResult result;
    int consoleSocket = -1;
    ConsolePipes pipes;
    bool console = false;
    {
        // The connect may take seconds against a client that does not
        // answer: other clients must not wait for it.
        RegistryUnlock unlocked;
        console = openConsole(consoleAddress, request.consolePort, &consoleSocket, &pipes);
    }
    auto dropConsole = [&] {
        closeConsolePipes(&pipes);
        if (consoleSocket >= 0) ko_closeSocket(consoleSocket);
        consoleSocket = -1;
        console = false;
    };

    Application *configured = ko_applicationFind(g_config, &request.executable);
    if (configured == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Illegal process name: %s.  This process must be specified in serviceconfig.xml",
               text(request.executable));
        dropConsole();
        return result;
    }
    const std::string refused = refusedClientVariable(request.environment);
    if (!refused.empty()) {
        KO_LOG(KO_LOG_WARNING,
               "Refusing to launch %s: a client may not set the environment variable %s",
               text(request.executable), refused.c_str());
        dropConsole();
        return result;
    }
    const std::string requestedDirectory = textOf(request.location);
    if (const std::string why = unusableDirectory(requestedDirectory); !why.empty()) {
        KO_LOG(KO_LOG_WARNING, "Refusing to launch %s: the requested working directory %s cannot be used (%s)",
               text(request.executable), requestedDirectory.c_str(), why.c_str());
        dropConsole();
        return result;
    }
    ApplicationCopy application(ko_applicationDuplicate(configured));
    if (application == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Launching process %s failed: out of memory", text(request.executable));
        dropConsole();
        return result;
    }
    addClientVariables(application.get(), request.environment);

    KO_LOG(KO_LOG_DEBUG, "Manipulating the command line of the application based upon config file");
    const std::string path = textOf(application->path);
    const std::string commandLine = buildCommandLine(*application, textOf(request.arguments).c_str());

    KO_LOG(KO_LOG_DEBUG, "Manipulating the environment of the application based upon config file");
    const std::vector<std::string> environment = buildEnvironmentBlock(*application, currentEnvironment());

    std::string directory = textOf(request.location);
    if (directory.empty()) directory = textOf(application->location);

    KO_LOG(KO_LOG_INFORMATION, "Attempting to launch process : %s  %s in location %s", text(request.executable),
           text(request.arguments), directory.c_str());

    SpawnRequest spawnRequest{programPath(path), {path}, &environment, directory, console ? &pipes : nullptr};
    std::vector<std::string> words;
    std::string splitError;
    pid_t pid = 0;
    if (const std::string why = unusableDirectory(directory); !why.empty()) {
        // Otherwise the start fails with the same error as a missing
        // program, and the path would take the blame.
        KO_LOG(KO_LOG_SEVERE, "Launching process failed, the working directory %s cannot be used: %s. Path=%s",
               directory.c_str(), why.c_str(), path.c_str());
    } else if (!splitArguments(commandLine.substr(commandLineArgumentsOffset(path.size())), &words, &splitError)) {
        KO_LOG(KO_LOG_SEVERE,
               "Launching process failed, the arguments cannot be split: %s. Path=%s Process command line = %s",
               splitError.c_str(), path.c_str(), commandLine.c_str());
    } else {
        spawnRequest.arguments.insert(spawnRequest.arguments.end(), words.begin(), words.end());
        int rc = spawn(spawnRequest, &pid);
        if (rc == 0) {
            KO_LOG(KO_LOG_INFORMATION, "Process launched: PID=%d", static_cast<int>(pid));
        } else {
            KO_LOG(KO_LOG_SEVERE,
                   "Launching process failed, platform specific error is %d. Path=%s Process command line = %s", rc,
                   path.c_str(), commandLine.c_str());
            pid = 0;
        }
    }

    result.environment = toStringList(environment);
    closeChildEnds(&pipes);
    if (pid > 0) {
        watchLaunchedChild(pid);
        result.processId = static_cast<uint32_t>(pid);
    }
    if (console && pid > 0) {
        if (startConsoleRelays(consoleSocket, &pipes) != 0) {
            KO_LOG(KO_LOG_SEVERE, "Console relay could not be started. Major error=%d. Platform specific error= %d",
                   static_cast<int>(ko_getLastErrorMajor()), static_cast<int>(ko_getLastErrorMinor()));
            dropConsole();
        }
        // The relays own the socket and close it once the child's output
        // has ended. The registry entry does not get it: closing it at the
        // process's end would cut off output still in the pipes, and a
        // second close could hit a descriptor reused by then.
        consoleSocket = -1;
    } else {
        dropConsole();
    }
    result.consoleSocket = -1;
    return result;
}

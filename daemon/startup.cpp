// The daemon's global state and the start-up of its servers and threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon.h"
#include "exporter.h"

// Holds the daemon's global state and brings its servers up in a fixed order: client listener,
// Java secure and file servers, exporter, agent pipe and, when configured, the polling thread.
// startServers reads g_registry and g_config, so both must be set before it is called. It
// publishes the context that the shutdown later uses to stop the same servers. Only a failing
// listener or agent pipe makes it return 0; the other failures it checks leave the daemon running
// with less. printServerStartFailure then turns the recorded last error into text for the user.
#define KO_MODULE "startup"

ProcessList *g_registry = nullptr;
AgentControllerConfiguration *g_config = nullptr;
ServerContext *g_serverContext = nullptr;
std::string g_configurationDirectory;
std::atomic<bool> g_pollingActive{false};

// The result is in network byte order on each path: inet_pton stores it that way, and INADDR_ANY
// is converted to match.
uint32_t listenAddress() {
    const char *configured = std::getenv("KO_LISTEN_ADDRESS");
    if (configured == nullptr || configured[0] == '\0') return htonl(INADDR_ANY);
    in_addr address{};
    // inet_pton accepts dotted IPv4 numbers only, so a host name such as "localhost" or an IPv6
    // address takes the fallback.
    if (::inet_pton(AF_INET, configured, &address) != 1) {
        KO_LOG(KO_LOG_WARNING, "KO_LISTEN_ADDRESS %s is not an IPv4 address; listening on every address",
               configured);
        return htonl(INADDR_ANY);
    }
    return address.s_addr;
}

int startServers() {
    // Peers that go away must not end the daemon: every write checks its
    // result instead.
    ::signal(SIGPIPE, SIG_IGN);

    auto *context = new ServerContext{};
    context->registry = g_registry;
    // Keeps the low 16 bits: a configured 75538 becomes 10002. printServerStartFailure uses the
    // same mask, so its message names the port that was tried.
    context->port = g_config->port & 0xFFFF;
    // The shutdown tests both handles against these values to see what there is to stop. Zero
    // would not do for the socket, since 0 is a valid descriptor.
    context->masterPipe = KO_INVALID_PIPE;
    context->listenSocket = -1;
    context->clientHandler = dispatchMessage;
    // Set before the first server starts, so that code running on a server's thread can already
    // find the context.
    g_serverContext = context;

    if (startClientListener(context) != 0) return 0;

    bool haveJvmPath = g_config->jvm.length != 0;
    // Lets the file server use the virtual machine made for the secure server instead of creating
    // a second one. It stays true when registering the client callback fails, because the machine
    // itself exists.
    bool vmCreated = false;
    if (g_config->securityEnabled != 0) {
        if (!haveJvmPath) {
            KO_LOG(KO_LOG_WARNING, "Couldn't create Secure Server because the configuration did not include the JVM path");
        } else if (createJavaVirtualMachine(text(g_config->jvm)) != 0) {
            KO_LOG(KO_LOG_WARNING,
                   "Couldn't create Secure Server because a failure occurred creating Java Virtual Machine");
        } else {
            vmCreated = true;
            if (registerCreateClient() != 0)
                KO_LOG(KO_LOG_WARNING, "Failure creating Secure Server");
            else
                startSecureServer();
        }
    }
    if (!haveJvmPath) {
        KO_LOG(KO_LOG_WARNING, "Could not create file server because the configuration did not include the JVM path");
    } else if (vmCreated || createJavaVirtualMachine(text(g_config->jvm)) == 0) {
        startFileServer();
    } else {
        KO_LOG(KO_LOG_WARNING, "Could not create file server because JVM could not be created");
    }

    // Before the master pipe: agents that register at once find it running.
    startExporter();
    if (startMasterPipe(context, dispatchMessage) != 0) return 0;

    if (g_config->processPolling != nullptr && equals(*g_config->processPolling, "true")) {
        // The flag goes up only once the thread has started. Otherwise lookupProcess goes on
        // calling scrubProcesses itself.
        if (startPollingThread() == 0) g_pollingActive.store(true);
    }
    return 1;
}

void printServerStartFailure(FILE *stream) {
    // Both numbers are read before anything is printed. For the bind and pipe errors the minor
    // number is an errno and is shown as text; for the rest it is printed as a number.
    const uint32_t major = ko_getLastErrorMajor();
    const int minor = static_cast<int>(ko_getLastErrorMinor());
    std::fprintf(stream, "Couldn't start Quillet Data Server\n");
    switch (major) {
    case KO_ERR_BIND:
        std::fprintf(stream, "Reason:  Cannot bind to the client port %u: %s.\n",
                     static_cast<unsigned>(g_config->port & 0xFFFF), std::strerror(minor));
        std::fprintf(stream, "Resolution:  Make sure the port is free and no other QMX is using the same port.\n");
        break;
    case KO_ERR_PIPE_CREATE: {
        const char *directory = std::getenv("KO_PIPE_DIR");
        std::fprintf(stream, "Reason:  Cannot create the agent pipe komaster in %s/QDXAC: %s.\n",
                     directory != nullptr && directory[0] != '\0' ? directory : "/tmp", std::strerror(minor));
        std::fprintf(stream, "Resolution:  Another QMX may be using the pipe; give each QMX a pipe directory\n"
                             "             of its own (KO_PIPE_DIR).\n");
        break;
    }
    default:
        std::fprintf(stream, "Reason:  The client listener or the agent pipe could not be started. "
                             "Major=%d.  Minor=%d\n", static_cast<int>(major), minor);
        break;
    }
    std::fflush(stream);
}

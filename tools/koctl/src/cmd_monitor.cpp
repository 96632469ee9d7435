// monitor: streams an agent's data from the daemon's data connection to a
// file or standard output until interrupted.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "io.h"
#include "signals.h"
#include "unit_stream.h"

namespace koctl {
namespace {

// Copies what has arrived on data to out without waiting; *ended is set at
// the end of the stream.
Status copyData(int data, int out, UnitStream &stream, bool *ended, uint64_t *total) {
    alignas(4096) static char buffer[128 * 1024];
    for (;;) {
        ssize_t got = ::recv(data, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Status::success();
        if (got <= 0) {
            *ended = true;
            return Status::success();
        }
        if (!stream.write(out, buffer, static_cast<size_t>(got)))
            return Status::failure(kExitLocal, std::string("cannot write the data: ") + std::strerror(errno));
        *total += static_cast<uint64_t>(got);
    }
}

}  // namespace

Status runMonitor(Session &session, int argc, char **argv) {
    std::string output;
    bool wait = false;
    bool raw = false;
    std::vector<std::string> customs; // sent in order once the data flow
    constexpr int kRaw = 0x100;
    const option longOptions[] = {{"output", required_argument, nullptr, 'o'},
                                  {"wait", no_argument, nullptr, 'w'},
                                  {"raw", no_argument, nullptr, kRaw},
                                  {"custom", required_argument, nullptr, 'c'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    Arguments arguments;
    Status status = parseSubcommand(argc, argv, "o:wc:", longOptions, [&](int option, const char *value) {
        if (option == 'o') output = value;
        if (option == 'w') wait = true;
        if (option == kRaw) raw = true;
        if (option == 'c') customs.emplace_back(value);
        return Status::success();
    }, &arguments);
    if (!status.ok()) return usageError(argv[0], status.message);
    if (arguments.help) return printUsage(argv[0]);
    uint32_t processId = 0;
    std::string agent;
    if (status = takeProcessAndAgent(argv[0], arguments, &processId, &agent); !status.ok()) return status;
    const std::string which = "agent \"" + agent + "\" of process " + std::to_string(processId);

    // The destination first: a file that cannot be written must not leave
    // a monitored agent behind.
    Descriptor out;
    if (status = openOutput(output, &out); !status.ok()) return status;
    if (status = ensureOpen(session); !status.ok()) return status;

    // The daemon connects the data channel to the address this connection
    // comes from.
    uint32_t addressValue = 0;
    std::unique_ptr<koclient::Listener> listener;
    if (status = session.listenForData(&listener, &addressValue); !status.ok()) return status;

    const bool wasAttached = session.attachedContext(processId, agent).has_value();
    if (status = session.attach(processId, agent, wait); !status.ok()) return status;
    const uint32_t context = *session.attachedContext(processId, agent);
    // From here on an interrupt ends the stream in order (stop, detach).
    // Before, the default action ends koctl, and the daemon detaches a
    // client that went away by itself.
    catchInterrupts();

    // The daemon connects back while it handles the request, before it
    // answers the query that ask() sends after it: the connection is then
    // already waiting, or it failed and an error report came.
    status = session.ask(koclient::startMonitorRemote(context, processId, agent, addressValue, listener->port()),
                         context, 0, nullptr);
    Descriptor data;
    if (status.ok()) {
        data.fd = listener->accept(std::chrono::milliseconds(0));
        if (data.fd < 0) data.fd = listener->accept(session.options().timeout);
        if (data.fd < 0)
            status = Status::failure(kExitTimeout, "the daemon did not connect the data channel of " + which);
    }
    listener.reset();
    // The custom commands go to the agent after the start, over this
    // connection (the agent's client): their results come with the data.
    for (const std::string &text : customs) {
        if (!status.ok()) break;
        status = session.ask(koclient::custom(context, processId, agent, text), context, 0, nullptr);
    }
    if (!status.ok()) {
        if (status.code == kExitDaemonError) status.message = "cannot monitor " + which + ": " + status.message;
        if (status.code != kExitConnect && !wasAttached) (void)session.detach(processId, agent);
        return status;
    }
    if (session.options().verbose) std::fprintf(stderr, "koctl: monitoring %s\n", which.c_str());

    UnitStream stream(raw);
    uint64_t total = 0;
    bool ended = false;
    bool exited = false;
    Clock::time_point exitDeadline{};
    while (status.ok() && !ended && !interrupted()) {
        int timeoutMs = -1;
        if (exited) {
            // After the process has ended the daemon releases the channel;
            // its remaining data still come, but not for ever.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(exitDeadline - Clock::now()).count();
            if (left <= 0) break;
            timeoutMs = static_cast<int>(left);
        }
        pollfd fds[2] = {{data.fd, POLLIN, 0}, {session.client().socket(), POLLIN, 0}};
        int ready = waitForEvents(fds, 2, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            status = Status::failure(kExitLocal, std::string("cannot wait for data: ") + std::strerror(errno));
            break;
        }
        if (ready <= 0) continue;
        if (fds[0].revents != 0) status = copyData(data.fd, out.fd, stream, &ended, &total);
        if (status.ok() && fds[1].revents != 0) status = session.watchWhileStreaming(processId, &exited, &exitDeadline);
    }
    if (status.code == kExitConnect) return status;

    // Stop and detach; what has arrived meanwhile is still written.
    if (!exited) {
        Status stopped = session.ask(koclient::stopMonitor(context, processId, agent), context, 0, nullptr);
        if (status.ok()) status = stopped;
    }
    if (!ended) {
        Status copied = copyData(data.fd, out.fd, stream, &ended, &total);
        if (status.ok()) status = copied;
    }
    if (!stream.finish(out.fd) && status.ok())
        status = Status::failure(kExitLocal, std::string("cannot write the data: ") + std::strerror(errno));
    if (stream.malformed())
        std::fprintf(stderr, "koctl: the data were not a stream of units; written as they came\n");
    if (!wasAttached && !exited) {
        Status detached = session.detach(processId, agent);
        if (status.ok()) status = detached;
    }
    if (session.options().verbose)
        std::fprintf(stderr, "koctl: %llu bytes of data written%s\n", static_cast<unsigned long long>(total),
                     ended ? "; the stream ended" : "");
    return status;
}

}  // namespace koctl

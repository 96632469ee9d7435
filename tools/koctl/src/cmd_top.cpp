// top: shows the counters of a perfwatch agent as a table refreshed every
// tick (processor shares, memory, load, network and disk rates, watched
// processes), or its XML stream as it comes.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "commands.h"
#include "io.h"
#include "kotransport.h"
#include "signals.h"
#include "top_view.h"

namespace koctl {
namespace {

constexpr const char *kDefaultAgent = "perfwatch";
constexpr int64_t kDefaultPeriodMs = 1000;
// A tick whose observations stopped coming this long ago is complete.
constexpr int kTickIdleMs = 150;

struct Options {
    std::string agent = kDefaultAgent;
    int64_t periodMs = kDefaultPeriodMs;
    long count = 0;  // 0: until interrupted
    bool raw = false;
    bool processes = false;
};

Status parseNumber(const char *text, int64_t minimum, int64_t maximum, int64_t *value) {
    char *end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < minimum || parsed > maximum)
        return Status::failure(kExitUsage, std::string("invalid number \"") + text + "\"");
    *value = parsed;
    return Status::success();
}

// Unit framing of the data socket: 10-byte header, then one message.
class UnitReader {
public:
    // Reads what has arrived; *ended at the end of the stream. Appends the
    // payload of every complete unit to *text.
    Status read(int fd, std::string *text, bool *ended) {
        char buffer[65536];
        for (;;) {
            ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (got <= 0) {
                *ended = true;
                break;
            }
            pending_.append(buffer, static_cast<size_t>(got));
        }
        for (;;) {
            uint32_t kind = 0, length = 0;
            const int32_t header = kotransport_decodeUnitHeader(pending_.data(), static_cast<uint32_t>(pending_.size()),
                                                                &kind, &length);
            if (header < 0) return Status::failure(kExitDaemonError, "the data stream is not perfwatch's");
            if (header == 0 || pending_.size() < KOTRANSPORT_UNIT_HEADER_SIZE + length) break;
            text->append(pending_, KOTRANSPORT_UNIT_HEADER_SIZE, length);
            pending_.erase(0, KOTRANSPORT_UNIT_HEADER_SIZE + length);
        }
        return Status::success();
    }

private:
    std::string pending_;
};

}  // namespace

Status runTop(Session &session, int argc, char **argv) {
    Options o;
    const option longOptions[] = {{"interval", required_argument, nullptr, 'i'},
                                  {"count", required_argument, nullptr, 'n'},
                                  {"raw", no_argument, nullptr, 'r'},
                                  {"agent", required_argument, nullptr, 'a'},
                                  {"processes", no_argument, nullptr, 'P'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    Arguments arguments;
    Status status = parseSubcommand(argc, argv, "i:n:ra:P", longOptions, [&](int option, const char *value) {
        int64_t number = 0;
        switch (option) {
        case 'i':
            if (Status s = parseNumber(value, 10, 86400000, &number); !s.ok()) return s;
            o.periodMs = number;
            break;
        case 'n':
            if (Status s = parseNumber(value, 1, 1000000000, &number); !s.ok()) return s;
            o.count = static_cast<long>(number);
            break;
        case 'r': o.raw = true; break;
        case 'a': o.agent = value; break;
        case 'P': o.processes = true; break;
        }
        return Status::success();
    }, &arguments);
    if (!status.ok()) return usageError(argv[0], status.message);
    if (arguments.help) return printUsage(argv[0]);
    uint32_t processId = 0;
    if (status = takeProcess(argv[0], arguments, &processId); !status.ok()) return status;
    const std::string which = "agent \"" + o.agent + "\" of process " + std::to_string(processId);
    if (status = ensureOpen(session); !status.ok()) return status;

    uint32_t addressValue = 0;
    std::unique_ptr<koclient::Listener> listener;
    if (status = session.listenForData(&listener, &addressValue); !status.ok()) return status;

    const bool wasAttached = session.attachedContext(processId, o.agent).has_value();
    // perfwatch is often started just before: give its agent until the
    // timeout to register.
    const auto registered = session.deadline();
    for (;;) {
        status = session.attach(processId, o.agent, true);
        if (status.ok() || status.code != kExitDaemonError || Clock::now() >= registered) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!status.ok()) return status;
    const uint32_t context = *session.attachedContext(processId, o.agent);
    catchInterrupts();

    status = session.ask(koclient::startMonitorRemote(context, processId, o.agent, addressValue, listener->port()),
                         context, 0, nullptr);
    Descriptor data;
    if (status.ok()) {
        data.fd = listener->accept(std::chrono::milliseconds(0));
        if (data.fd < 0) data.fd = listener->accept(session.options().timeout);
        if (data.fd < 0)
            status = Status::failure(kExitTimeout, "the daemon did not connect the data channel of " + which);
    }
    listener.reset();
    // The period, the parts of the tree the table names, then monitoring:
    // perfwatch takes its commands in order, so its first tick already
    // carries the expanded tree (asked for after monitoring began, the tree
    // came as many ticks later as the commands took to arrive).
    std::vector<std::string> commands = {"WAIT " + std::to_string(o.periodMs), "EXPAND machine",
                                         "EXPAND machine/process", "TREE"};
    if (status.ok() && o.processes) {
        std::vector<uint32_t> known;
        status = session.processes(&known);
        for (uint32_t pid : known) commands.push_back("WATCH " + std::to_string(pid));
    }
    commands.push_back("MONITOR ON");
    for (const std::string &text : commands) {
        if (!status.ok()) break;
        status = session.send(koclient::custom(context, processId, o.agent, text));
    }
    if (!status.ok()) {
        if (status.code == kExitDaemonError) status.message = "cannot monitor " + which + ": " + status.message;
        if (status.code != kExitConnect && !wasAttached) (void)session.detach(processId, o.agent);
        return status;
    }

    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    UnitReader units;
    ElementReader elements;
    TopView view;
    long shown = 0, withoutNames = 0;
    bool ended = false, exited = false;
    auto show = [&]() -> Status {
        // The tree follows the first observations by a tick or two; a table
        // without host and process names is shown only if it does not come.
        if (!o.raw && !view.hasNames() && ++withoutNames <= 2) return Status::success();
        ++shown;
        if (o.raw) return Status::success();
        std::string table = view.render(processId, o.periodMs);
        table = (terminal ? "\x1b[H\x1b[2J" : (shown > 1 ? "\n" : "")) + table;
        if (!writeAll(STDOUT_FILENO, table))
            return Status::failure(kExitLocal, std::string("cannot write the table: ") + std::strerror(errno));
        return Status::success();
    };
    bool gathering = false;
    while (status.ok() && !ended && !exited && !interrupted() && (o.count == 0 || shown < o.count)) {
        pollfd fds[2] = {{data.fd, POLLIN, 0}, {session.client().socket(), POLLIN, 0}};
        const int ready = waitForEvents(fds, 2, gathering ? kTickIdleMs : -1);
        if (ready < 0 && errno != EINTR) {
            status = Status::failure(kExitLocal, std::string("cannot wait for data: ") + std::strerror(errno));
            break;
        }
        if (ready == 0 && gathering) {
            gathering = false;
            if (view.completeTick()) status = show();
            continue;
        }
        if (ready <= 0) continue;
        if (fds[0].revents != 0) {
            std::string text;
            status = units.read(data.fd, &text, &ended);
            if (o.raw && !text.empty() && !writeAll(STDOUT_FILENO, text))
                status = Status::failure(kExitLocal, std::string("cannot write the data: ") + std::strerror(errno));
            elements.feed(text);
            for (const StreamElement &element : elements.take()) {
                if (view.add(element) && status.ok()) status = show();
                if (o.count != 0 && shown >= o.count) break;
            }
            gathering = true;
        }
        if (status.ok() && fds[1].revents != 0) {
            Clock::time_point unused{};  // the view ends at the exit, it does not wait on
            status = session.watchWhileStreaming(processId, &exited, &unused);
        }
    }
    if (status.code == kExitConnect) return status;
    if (!exited) {
        Status stopped = session.ask(koclient::stopMonitor(context, processId, o.agent), context, 0, nullptr);
        if (status.ok()) status = stopped;
    }
    if (!wasAttached && !exited) {
        Status detached = session.detach(processId, o.agent);
        if (status.ok()) status = detached;
    }
    if (status.ok() && ended && shown == 0) status = Status::failure(kExitDaemonError, "the data stream of " + which + " ended");
    return status;
}

}  // namespace koctl

// profile: launches a configured Java application whose JVM loads the
// profiler, attaches to the profiler, streams its trace to a local data
// socket and writes the records, one per line, to a file or standard
// output until the program ends.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "commands.h"
#include "io.h"
#include "kotransport.h"
#include "signals.h"

namespace koctl {
namespace {

// Parses the command line into a launch request, profiler settings and class filters, has the
// daemon start the application, then attaches to the profiler in the new process. Settings and
// filters go out before the trace is started, and the program is resumed only once the data
// channel is connected, so the trace covers it from the start. After that one loop watches two
// sockets: trace data go through RecordWriter to the output, while messages on the daemon
// connection tell when the process has ended. The end of the stream, an interrupt, an error or the
// deadline after the exit leaves the loop, and a process still running is then detached from, not
// stopped.
constexpr char kProfilerAgent[] = "Java Profiling Agent";

// Turns the data stream into lines: each unit's payload (one trace record)
// followed by a line feed; unit headers are dropped.
class RecordWriter {
public:
    // The descriptor is only borrowed: the caller must keep it open while the writer is in use,
    // and closes it itself.
    explicit RecordWriter(int out) : out_(out) {}

    // Reads what has arrived without waiting; *ended at the end of the stream.
    Status read(int data, bool *ended) {
        char buffer[128 * 1024];
        for (;;) {
            ssize_t got = ::recv(data, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (got <= 0) {
                *ended = true;
                break;
            }
            // Units may be split anywhere between two receives, so the bytes are collected here
            // and decoded only once the socket has nothing more to give.
            pending_.append(buffer, static_cast<size_t>(got));
        }
        std::string lines;
        // Offset of the first byte not yet decoded. With header size H and payloads of 3 and 5
        // bytes, it moves from 0 to H + 3 and then to 2H + 8.
        size_t at = 0;
        for (;;) {
            uint32_t kind = 0, length = 0;
            const int32_t header = kotransport_decodeUnitHeader(pending_.data() + at,
                                                                static_cast<uint32_t>(pending_.size() - at), &kind,
                                                                &length);
            if (header < 0) return Status::failure(kExitDaemonError, "the data stream is not a profiler trace");
            // A header or payload that is still incomplete ends the decoding. If 5 of 12 payload
            // bytes have come, the unit stays in pending_, header included, and is decoded again
            // on the next call.
            if (header == 0 || pending_.size() - at < KOTRANSPORT_UNIT_HEADER_SIZE + length) break;
            lines.append(pending_, at + KOTRANSPORT_UNIT_HEADER_SIZE, length);
            lines.push_back('\n');
            at += KOTRANSPORT_UNIT_HEADER_SIZE + length;
            ++records_;
        }
        // One erase after the loop, instead of one for each unit, moves the remaining bytes only
        // once.
        pending_.erase(0, at);
        if (!lines.empty() && !writeAll(out_, lines))
            return Status::failure(kExitLocal, std::string("cannot write the trace: ") + std::strerror(errno));
        return Status::success();
    }
    uint64_t records() const { return records_; }

private:
    int out_;
    std::string pending_;
    uint64_t records_ = 0;
};

// Sends one setting and waits for the outcome, so a setting the daemon rejects shows up before the
// next one is sent.
Status sendOption(Session &session, uint32_t context, uint32_t processId, const std::string &key,
                  const std::string &value) {
    return session.ask(koclient::setNVPair(context, processId, kProfilerAgent, "SETOPTION", key, value), context, 0,
                       nullptr);
}

}  // namespace

Status runProfile(Session &session, int argc, char **argv) {
    std::string output;
    // A vector rather than a map, so that repeated keys survive and the order of the command line
    // is kept between --mode and --option.
    std::vector<std::pair<std::string, std::string>> settings;  // SETOPTION pairs, in order
    std::vector<std::pair<std::string, std::string>> filters;   // class pattern, INCLUDE/EXCLUDE; first match wins
    koclient::LaunchRequest request;
    const option longOptions[] = {{"output", required_argument, nullptr, 'o'},
                                  {"mode", required_argument, nullptr, 'm'},
                                  {"option", required_argument, nullptr, 'O'},
                                  {"include", required_argument, nullptr, 'i'},
                                  {"exclude", required_argument, nullptr, 'x'},
                                  {"location", required_argument, nullptr, 'C'},
                                  {"env", required_argument, nullptr, 'e'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    Arguments arguments;
    Status status = parseSubcommand(argc, argv, "o:m:O:i:x:C:e:", longOptions, [&](int option, const char *value) {
        // Splits at the first equals sign: A=B=C gives key A and value B=C. KEY= is accepted with
        // an empty value, =VALUE is refused below because the key would be empty.
        const char *eq = std::strchr(value, '=');
        switch (option) {
        case 'o': output = value; break;
        case 'm': settings.emplace_back("TRACE_MODE", value); break;
        case 'O':
            if (eq == nullptr || eq == value)
                return Status::failure(kExitUsage, std::string("not KEY=VALUE: \"") + value + "\"");
            settings.emplace_back(std::string(value, eq), eq + 1);
            break;
        case 'i': filters.emplace_back(value, "INCLUDE"); break;
        case 'x': filters.emplace_back(value, "EXCLUDE"); break;
        case 'C': request.location = value; break;
        case 'e':
            if (eq == nullptr || eq == value)
                return Status::failure(kExitUsage, std::string("not NAME=VALUE: \"") + value + "\"");
            request.environment.emplace_back(value);
            break;
        }
        // Options come first, so everything from APPLICATION on belongs to the program, including
        // words that look like options of this command.
        return Status::success();
    }, &arguments, /*optionsFirst=*/true);
    if (!status.ok()) return usageError(argv[0], status.message);
    if (arguments.help) return printUsage(argv[0]);
    if (arguments.positional.empty()) return usageError(argv[0], "expects APPLICATION");
    request.executable = arguments.positional[0];
    // The request carries the arguments as one string, so each is quoted before joining; otherwise
    // an argument with a space, such as "a b", could not be told from two.
    for (size_t i = 1; i < arguments.positional.size(); ++i) {
        if (i > 1) request.arguments += ' ';
        request.arguments += quoteArgument(arguments.positional[i]);
    }

    // The destination first: a file that cannot be written launches nothing.
    Descriptor out;
    if (status = openOutput(output, &out); !status.ok()) return status;
    if (status = ensureOpen(session); !status.ok()) return status;
    uint32_t addressValue = 0;
    std::unique_ptr<koclient::Listener> listener;
    if (status = session.listenForData(&listener, &addressValue); !status.ok()) return status;

    // Launch, then attach as soon as the profiler has registered.
    request.context = session.newContext();
    request.agents.emplace_back(kProfilerAgent);
    const uint32_t launchContext = request.context;
    // The context is announced before the request is sent, and withdrawn after the wait whether
    // the launch succeeded or not.
    session.expect(launchContext);
    status = session.send(koclient::launchProcess(request));
    CommandPtr launched;
    if (status.ok())
        status = session.waitFor([launchContext](const Command &c) {
            return c.tag == CMD_PROCESS_LAUNCHED && c.info.process_launched.context == launchContext;
        }, session.deadline(), "the launch of " + request.executable, &launched);
    session.forget(launchContext);
    if (!status.ok()) {
        if (status.code == kExitDaemonError)
            status.message = "cannot launch \"" + request.executable + "\": " + status.message;
        return status;
    }
    const uint32_t processId = launched->info.process_launched.processId;
    std::fprintf(stderr, "koctl: launched process %u\n", processId);
    const std::string which = "the profiler of process " + std::to_string(processId);
    if (status = session.attach(processId, kProfilerAgent, /*wait=*/true); !status.ok()) {
        status.message += " (does the application's JVM load the profiler, -Xrunjtracer?)";
        return status;
    }
    // Valid only after the successful attach above; the commands to the profiler from here on
    // carry this context instead of the one used for the launch.
    const uint32_t context = *session.attachedContext(processId, kProfilerAgent);
    for (const auto &[key, value] : settings)
        if (status = sendOption(session, context, processId, key, value); !status.ok()) return status;
    for (const auto &[pattern, mode] : filters)
        if (status = session.ask(koclient::setNVPair(context, processId, kProfilerAgent, "SETFILTER", pattern, mode),
                                 context, 0, nullptr);
            !status.ok())
            return status;
    // The filters were sent one by one; this single command follows the last of them and is left
    // out when there are none.
    if (!filters.empty() &&
        !(status = session.ask(koclient::custom(context, processId, kProfilerAgent, "APPLYFILTERS"), context, 0,
                               nullptr))
             .ok())
        return status;

    status = session.ask(koclient::startMonitorRemote(context, processId, kProfilerAgent, addressValue,
                                                      listener->port()),
                         context, 0, nullptr);
    Descriptor data;
    if (status.ok()) {
        // First takes a connection that is already waiting, then allows the daemon the configured
        // timeout.
        data.fd = listener->accept(std::chrono::milliseconds(0));
        if (data.fd < 0) data.fd = listener->accept(session.options().timeout);
        if (data.fd < 0) status = Status::failure(kExitTimeout, "the daemon did not connect the trace of " + which);
    }
    // One data connection is all that is needed, so the listening socket goes away on success and
    // on failure alike.
    listener.reset();
    // A controlled JVM waits for this before it runs the program; for the
    // others it changes nothing.
    if (status.ok()) status = session.ask(koclient::custom(context, processId, kProfilerAgent, "RESUME"), context, 0,
                                          nullptr);
    if (!status.ok()) {
        // With the daemon connection lost there is nothing left to send a detach over.
        if (status.code != kExitConnect) (void)session.detach(processId, kProfilerAgent);
        return status;
    }
    // Until here an interrupt simply ends koctl. From now on it only makes interrupted() true, so
    // the loop can finish the output and detach.
    catchInterrupts();

    RecordWriter writer(out.fd);
    bool ended = false, exited = false;
    Clock::time_point exitDeadline{};
    while (status.ok() && !ended && !interrupted()) {
        // Waits without limit while the process lives. Once its exit is known, only the time left
        // until exitDeadline is allowed, so a stream that never closes cannot hold the command.
        int timeoutMs = -1;
        if (exited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(exitDeadline - Clock::now()).count();
            if (left <= 0) break;
            timeoutMs = static_cast<int>(left);
        }
        pollfd fds[2] = {{data.fd, POLLIN, 0}, {session.client().socket(), POLLIN, 0}};
        int ready = waitForEvents(fds, 2, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            status = Status::failure(kExitLocal, std::string("cannot wait for the trace: ") + std::strerror(errno));
            break;
        }
        // Covers a timeout and a wait cut short by a signal: the loop condition and the deadline
        // check above decide whether to go on.
        if (ready <= 0) continue;
        if (fds[0].revents != 0) status = writer.read(data.fd, &ended);
        if (status.ok() && fds[1].revents != 0) status = session.watchWhileStreaming(processId, &exited, &exitDeadline);
    }
    if (status.code == kExitConnect) return status;
    // After an interrupt or the deadline, data may already have arrived that the loop did not
    // read; they are still written.
    if (!ended && status.ok()) status = writer.read(data.fd, &ended);
    if (ended && !exited && !interrupted() && status.ok()) {
        // The trace ends with the program: its exit follows shortly.
        CommandPtr gone;
        Status waited = session.waitFor([processId](const Command &c) {
            return c.tag == CMD_PROCESS_EXITED && c.info.process_exited.processId == processId;
        }, session.deadline(), "the end of process " + std::to_string(processId), &gone);
        // A failed wait does not become the command's result. The process then counts as running,
        // and the branch below detaches.
        if (waited.ok()) {
            std::fprintf(stderr, "koctl: process %u exited\n", processId);
            exited = true;
        }
    }
    if (!exited) {
        // The program keeps running; its trace ends here.
        std::fprintf(stderr, "koctl: %s; process %u keeps running\n",
                     interrupted() ? "interrupted" : "the trace has ended", processId);
        Status detached = session.detach(processId, kProfilerAgent);
        // An earlier error is kept, since it is the cause the user needs to see.
        if (status.ok()) status = detached;
    }
    std::fprintf(stderr, "koctl: %llu trace records written\n", static_cast<unsigned long long>(writer.records()));
    return status;
}

}  // namespace koctl

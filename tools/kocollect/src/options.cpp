// The command line of kocollect: see options.h.
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "batch.h"

namespace kocollect {

// Turns the command line into a CollectorSettings, or into a message saying why it cannot.
// parseOptions walks argv once, checking numbers as they are read, and leaves the checks on names,
// filter and output choice until the loop has ended, so options may come in any order. The small
// parsers above it report only true or false, and parseOptions words the error. The default state
// path is built last, because it needs an output directory and a durable name that have passed
// their checks. Defaults quoted in the usage text are literals, so a changed default has to be
// changed here too.
const char kUsage[] =
    "usage: kocollect [-s URL[,URL...]] [--creds FILE] [--stream NAME] -d DURABLE\n"
    "                 [--state FILE] [--once SECONDS] [--batch N] [--ack-wait SECONDS]\n"
    "                 [--gap-wait SECONDS] [--hold-bytes BYTES] (-o DIR | -) SUBJECT_FILTER\n"
    "\n"
    "Gathers the agent data that daemons export to NATS JetStream: a durable pull consumer\n"
    "on SUBJECT_FILTER (e.g. 'ko.>' or 'ko.hostA.*.*') writes every unit of every batch,\n"
    "without its unit header and followed by a line feed, to DIR/<host>/<pid>/<agent>.trcxml,\n"
    "or to standard output with '-'. A restarted collector resumes where it stopped.\n"
    "\n"
    "options:\n"
    "  -s, --server URLS      NATS servers, comma-separated (default nats://127.0.0.1:4222)\n"
    "      --creds FILE       NATS credentials file\n"
    "      --stream NAME      the stream (default KO)\n"
    "  -d, --durable NAME     the durable consumer (created when missing; keep it per DIR)\n"
    "  -o, --output DIR       one file per host, process and agent under DIR\n"
    "  -                      standard output\n"
    "      --state FILE       where the resume state is kept (default DIR/.kocollect-DURABLE.state;\n"
    "                         with '-' no state is kept unless given)\n"
    "      --once SECONDS     end when no message arrived for SECONDS (decimals allowed)\n"
    "      --batch N          messages per fetch (default 256)\n"
    "      --ack-wait SECONDS the consumer's acknowledgement wait when it is created (default 30)\n"
    "      --gap-wait SECONDS how long batches after a missing one are held back, unwritten, for\n"
    "                         it to come (default 5); then the gap is reported\n"
    "      --hold-bytes BYTES bound of the batches held back in memory (default 67108864)\n"
    "  -h, --help             this text\n"
    "\n"
    "exit status: 0 ended by SIGINT, SIGTERM or --once; 1 usage error; 2 NATS unreachable\n"
    "(with --once) or the stream or consumer unusable; 3 an output or state file failed;\n"
    "4 ended, but messages were refused, batches were missing or came too late (see the warnings).\n";

namespace {

// Converts seconds to whole milliseconds, rounding to the nearest: "0.25" gives 250.5 before the
// cast and 250 after it. *ms is left alone on failure.
bool parseSeconds(const std::string &text, int64_t *ms) {
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod takes "inf" and "nan" as numbers, hence the isfinite test. Empty text needs its own
    // test, since end then points at the terminator just as after a full parse. The bound of 1e7
    // seconds is 1e10 milliseconds, which fits the int64_t cast.
    if (text.empty() || *end != '\0' || !std::isfinite(v) || v < 0 || v > 1e7) return false;
    *ms = static_cast<int64_t>(v * 1000.0 + 0.5);
    return true;
}

// Empty entries are dropped: "a,,b" gives "a" and "b", and "," gives an empty list, which
// parseOptions refuses.
std::vector<std::string> splitServers(const std::string &list) {
    std::vector<std::string> servers;
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        // The last entry has no comma after it, so the end of the list stands in for one; at then
        // becomes size + 1 and ends the loop.
        if (comma == std::string::npos) comma = list.size();
        if (comma > at) servers.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return servers;
}

}  // namespace

// The durable name also becomes part of the default state file's name, so the rule has to keep out
// '/' as well as what NATS would refuse.
bool isConsumerName(const std::string &name) { return isSafeToken(name); }

// Checks one token per round: "ko.hostA.*.*" and "ko.>" pass, "ko.a*" and "ko.>.x" do not.
bool isSubjectFilter(const std::string &filter) {
    if (filter.empty()) return false;
    size_t at = 0;
    while (true) {
        size_t dot = filter.find('.', at);
        std::string token = filter.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        // Catches a leading, doubled or trailing dot. For "ko." the second round starts at the end
        // of the string, where substr gives an empty token.
        if (token.empty()) return false;
        // The cast matters where char is signed: without it bytes from 0x80 up would be negative
        // and be refused as control characters.
        for (char c : token)
            if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
        // A '>' is accepted only when no further dot was found, which makes its token the last
        // one.
        if ((token.find('*') != std::string::npos && token != "*") ||
            (token.find('>') != std::string::npos && (token != ">" || dot != std::string::npos)))
            return false;
        if (dot == std::string::npos) return true;
        at = dot + 1;
    }
}

// Stops at the first problem, leaving *settings partly filled, so the settings are usable only
// after Run.
ParseResult parseOptions(int argc, char **argv, CollectorSettings *settings, std::string *error) {
    *settings = CollectorSettings();
    // Set before the loop so that --stream can replace it.
    settings->consumer.stream = "KO";
    std::string servers = "nats://127.0.0.1:4222", filter, state;
    bool toStdout = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Fetches the argument after the option. It captures i by reference, so the loop does not
        // see the value again as an option or filter; a value that starts with '-' is taken as it
        // stands.
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        // Help ends the parse at once, so neither later arguments nor the required options are
        // looked at.
        if (arg == "-h" || arg == "--help") return ParseResult::Help;
        if (arg == "-s" || arg == "--server") {
            if (!value(&servers)) return ParseResult::Usage;
        } else if (arg == "--creds") {
            if (!value(&settings->consumer.credentials)) return ParseResult::Usage;
        } else if (arg == "--stream") {
            if (!value(&settings->consumer.stream)) return ParseResult::Usage;
        } else if (arg == "-d" || arg == "--durable") {
            if (!value(&settings->consumer.durable)) return ParseResult::Usage;
        } else if (arg == "-o" || arg == "--output") {
            if (!value(&settings->outputDirectory)) return ParseResult::Usage;
            // Refused here because an empty directory would look like no -o at all in the check
            // after the loop.
            if (settings->outputDirectory.empty()) {
                *error = "-o needs a directory";
                return ParseResult::Usage;
            }
        } else if (arg == "-") {
            toStdout = true;
        } else if (arg == "--state") {
            if (!value(&state)) return ParseResult::Usage;
        } else if (arg == "--once") {
            if (!value(&v)) return ParseResult::Usage;
            if (!parseSeconds(v, &settings->idleExitMs)) {
                *error = "--once needs a number of seconds";
                return ParseResult::Usage;
            }
        } else if (arg == "--ack-wait") {
            if (!value(&v)) return ParseResult::Usage;
            // The minimum is compared in milliseconds, after rounding: "1" gives 1000 and passes,
            // "0.5" gives 500 and does not.
            if (!parseSeconds(v, &settings->consumer.ackWaitMs) || settings->consumer.ackWaitMs < 1000) {
                *error = "--ack-wait needs a number of seconds, at least 1";
                return ParseResult::Usage;
            }
        } else if (arg == "--gap-wait") {
            if (!value(&v)) return ParseResult::Usage;
            if (!parseSeconds(v, &settings->gapWaitMs)) {
                *error = "--gap-wait needs a number of seconds";
                return ParseResult::Usage;
            }
        } else if (arg == "--hold-bytes") {
            if (!value(&v)) return ParseResult::Usage;
            char *end = nullptr;
            // strtoull reports overflow through errno and does not reset it on success, so an old
            // value would look like a failure.
            errno = 0;
            unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            // The first character must be a digit because strtoull skips blanks and accepts a
            // sign, turning a negative number into a large positive one. The limit itself, 1ULL <<
            // 40, is still accepted.
            if (v.empty() || v[0] < '0' || v[0] > '9' || *end != '\0' || errno != 0 || n > (1ULL << 40)) {
                *error = "--hold-bytes needs a number of bytes (at most 1099511627776)";
                return ParseResult::Usage;
            }
            settings->holdBytes = static_cast<uint64_t>(n);
        } else if (arg == "--batch") {
            if (!value(&v)) return ParseResult::Usage;
            char *end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            // Overflow needs no errno test here: strtol then returns LONG_MAX or LONG_MIN, and
            // both lie outside 1 to 10000.
            if (v.empty() || *end != '\0' || n < 1 || n > 10000) {
                *error = "--batch needs a number from 1 to 10000";
                return ParseResult::Usage;
            }
            settings->consumer.batch = static_cast<int>(n);
        } else if (arg.size() > 1 && arg[0] == '-') {
            *error = "unknown option \"" + arg + "\"";
            return ParseResult::Usage;
        } else if (filter.empty()) {
            // Checked only after the loop. An empty argument leaves filter empty, so a later one
            // can still fill it.
            filter = arg;
        } else {
            *error = "more than one subject filter given";
            return ParseResult::Usage;
        }
    }
    settings->consumer.servers = splitServers(servers);
    settings->consumer.filter = filter;
    if (settings->consumer.servers.empty()) {
        *error = "no NATS server given";
        return ParseResult::Usage;
    }
    // Must come before the state path is put together, since the name goes into it.
    if (!isConsumerName(settings->consumer.durable)) {
        *error = settings->consumer.durable.empty() ? "-d DURABLE is required"
                                                    : "the durable name may hold only A-Z, a-z, 0-9, '_' and '-'";
        return ParseResult::Usage;
    }
    if (!isConsumerName(settings->consumer.stream)) {
        *error = "the stream name may hold only A-Z, a-z, 0-9, '_' and '-'";
        return ParseResult::Usage;
    }
    // True when both outputs were chosen or neither was: the two sides are equal exactly in those
    // cases.
    if (toStdout == !settings->outputDirectory.empty()) {
        *error = "give either -o DIR or - (standard output)";
        return ParseResult::Usage;
    }
    if (!isSubjectFilter(filter)) {
        *error = filter.empty() ? "no subject filter given" : "\"" + filter + "\" is not a subject filter";
        return ParseResult::Usage;
    }
    // An explicit --state wins. Otherwise -o out with -d d1 gives "out/.kocollect-d1.state", and
    // standard output gives an empty path. An empty --state value counts as not given.
    settings->statePath = !state.empty()              ? state
                          : toStdout                  ? ""
                                                      : settings->outputDirectory + "/.kocollect-" +
                                                           settings->consumer.durable + ".state";
    return ParseResult::Run;
}

}  // namespace kocollect

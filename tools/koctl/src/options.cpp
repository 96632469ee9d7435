// Parsing of koctl's global options, their environment defaults, and of
// process ids, ports and timeouts.
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace koctl {

namespace {

// Where global options given after the command go (the session's).
GlobalOptions *g_lateOptions = nullptr;

// The value getopt_long gives a global option after the command; far from
// any character a subcommand uses.
constexpr int kLateOption = 0x4000;

// The usage error for what getopt_long reported as c (':' or '?').
Status optionError(int c, char **argv) {
    // An unknown long option leaves optopt at 0, so its name is taken from the argument
    // getopt_long has just passed, for example --foo. A short option is named by its letter.
    std::string name = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : std::string(argv[optind - 1]);
    if (c == ':') return Status::failure(kExitUsage, "option " + name + " needs a value");
    return Status::failure(kExitUsage, "unknown option " + name);
}

}  // namespace

// Accepts 1 to 4294967295 in decimal and writes processId only on success. The leading minus is
// tested by hand because strtoull would accept it and wrap the number around.
Status parseProcessId(const std::string &text, uint32_t *processId) {
    char *end = nullptr;
    errno = 0;
    unsigned long long value = text.empty() || text[0] == '-' ? 0 : std::strtoull(text.c_str(), &end, 10);
    // The value is still 64 bits wide here, so 4294967296 is refused instead of being cut down to
    // 0. Leftover characters, as in 12x, leave end short of the terminator.
    if (text.empty() || text[0] == '-' || errno != 0 || end == nullptr || *end != '\0' || value == 0 ||
        value > UINT32_MAX)
        return Status::failure(kExitUsage, "not a process id: \"" + text + "\"");
    *processId = static_cast<uint32_t>(value);
    return Status::success();
}

Status parsePort(const std::string &text, uint16_t *port) {
    char *end = nullptr;
    errno = 0;
    // For empty text or a minus sign the conversion is skipped, so end stays null and the value 0,
    // which the test below refuses.
    unsigned long value = text.empty() || text[0] == '-' ? 0 : std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || end == nullptr || *end != '\0' || value == 0 || value > 65535)
        return Status::failure(kExitUsage, "not a port number (1-65535): \"" + text + "\"");
    *port = static_cast<uint16_t>(value);
    return Status::success();
}

// Takes fractions and rounds up to whole milliseconds: 1.5 gives 1500, and 0.0001 gives 1 rather
// than 0, so an accepted timeout is at least one millisecond. The isfinite test is needed because
// strtod reads "nan", which would slip past both range comparisons.
Status parseSeconds(const std::string &text, std::chrono::milliseconds *timeout) {
    char *end = nullptr;
    errno = 0;
    double value = text.empty() ? -1 : std::strtod(text.c_str(), &end);
    // At most a day: a longer wait is a mistake, and the value must fit.
    if (text.empty() || errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(value) || value <= 0 ||
        value > 86400)
        return Status::failure(kExitUsage, "not a timeout in seconds (above 0, at most 86400): \"" + text + "\"");
    *timeout = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(value * 1000)));
    return Status::success();
}

Status parseGlobalOptions(int argc, char **argv, GlobalOptions *options, int *first, bool *help) {
    *help = false;
    // The environment is read first, so the options parsed below override it. An empty KOCTL_HOST,
    // KOCTL_PORT or KOCTL_TIMEOUT counts as unset, whereas an empty KOCTL_USER or KOCTL_CAFILE is
    // stored as it is.
    if (const char *host = std::getenv("KOCTL_HOST"); host != nullptr && *host != '\0') options->host = host;
    if (const char *port = std::getenv("KOCTL_PORT"); port != nullptr && *port != '\0') {
        Status status = parsePort(port, &options->port);
        // The prefix tells the user that the bad value came from the environment and not from the
        // command line.
        if (!status.ok()) return Status::failure(kExitUsage, "KOCTL_PORT: " + status.message);
    }
    if (const char *user = std::getenv("KOCTL_USER"); user != nullptr) options->user = user;
    if (const char *timeout = std::getenv("KOCTL_TIMEOUT"); timeout != nullptr && *timeout != '\0') {
        Status status = parseSeconds(timeout, &options->timeout);
        if (!status.ok()) return Status::failure(kExitUsage, "KOCTL_TIMEOUT: " + status.message);
    }

    if (const char *caFile = std::getenv("KOCTL_CAFILE"); caFile != nullptr) options->caFile = caFile;

    // These options have no short form; values from 1000 up cannot collide with the letters of
    // those that do.
    enum { kTls = 1000, kCaFile, kCert, kKey };
    static const option longOptions[] = {{"host", required_argument, nullptr, 'H'},
                                         {"tls", no_argument, nullptr, kTls},
                                         {"cafile", required_argument, nullptr, kCaFile},
                                         {"cert", required_argument, nullptr, kCert},
                                         {"key", required_argument, nullptr, kKey},
                                         {"port", required_argument, nullptr, 'p'},
                                         {"user", required_argument, nullptr, 'u'},
                                         {"timeout", required_argument, nullptr, 't'},
                                         {"verbose", no_argument, nullptr, 'v'},
                                         {"help", no_argument, nullptr, 'h'},
                                         {nullptr, 0, nullptr, 0}};
    optind = 0;  // full re-initialisation of getopt
    // Silences getopt's own messages, since optionError words them and main prints them.
    opterr = 0;
    for (;;) {
        // '+': stop at the subcommand; its options are its own.
        int c = ::getopt_long(argc, argv, "+:H:p:u:t:vh", longOptions, nullptr);
        // Parsing ends at the first word that is not an option, with optind on it: for "koctl -p
        // 5000 top" that is 3, the index main uses to find the command.
        if (c == -1) break;
        Status status;
        switch (c) {
        case 'H':
            if (*optarg == '\0') return Status::failure(kExitUsage, "empty host name");
            options->host = optarg;
            break;
        case 'p': status = parsePort(optarg, &options->port); break;
        case 'u': options->user = optarg; break;
        case 't': status = parseSeconds(optarg, &options->timeout); break;
        case 'v': options->verbose = true; break;
        case kTls: options->tls = true; break;
        case kCaFile: options->caFile = optarg; break;
        case kCert: options->certificateFile = optarg; break;
        case kKey: options->keyFile = optarg; break;
        case 'h': *help = true; break;
        default:
            // The ':' after the '+' in the option string makes getopt_long return ':' for a
            // missing value and '?' for an unknown option, which is how optionError tells them
            // apart.
            return optionError(c, argv);
        }
        if (!status.ok()) return status;
    }
    // Checked after the loop so that --cert and --tls may come in either order.
    if (!options->certificateFile.empty() && !options->tls)
        return Status::failure(kExitUsage, "--cert needs --tls");
    *first = optind;
    return Status::success();
}

// Keeps the pointer, not a copy, so the options must outlive every later parseSubcommand. Until
// this is called, parseSubcommand does not add the late options.
void acceptGlobalOptionsAfterCommand(GlobalOptions *options) { g_lateOptions = options; }

namespace {

// Applies -H, -p, -t or -v given after the command.
Status applyLateOption(int c, const char *value) {
    switch (c) {
    case 'H':
        if (*value == '\0') return Status::failure(kExitUsage, "empty host name");
        g_lateOptions->host = value;
        return Status::success();
    case 'p': return parsePort(value, &g_lateOptions->port);
    case 't': return parseSeconds(value, &g_lateOptions->timeout);
    // Only -v ends up here; it takes no value, so value is not read.
    default: g_lateOptions->verbose = true; return Status::success();
    }
}

}  // namespace

Status parseSubcommand(int argc, char **argv, const char *shortOptions, const option *longOptions,
                       const std::function<Status(int option, const char *value)> &handle, Arguments *arguments,
                       bool optionsFirst) {
    // Restarts getopt's scan, which a session needs because it parses a new argument array for
    // each line.
    optind = 0;
    opterr = 0;
    // Without the '+', options may also follow positional arguments, as in "top 42 -n 3". With
    // optionsFirst the scan stops at the first positional, and what follows is kept as it stands,
    // even words that look like options.
    std::string shorts = std::string(optionsFirst ? "+:h" : ":h") + shortOptions;
    std::vector<option> longs;
    // Copies the entries without their terminator, so that the late options can be added before a
    // new one closes the list.
    for (const option *o = longOptions; o != nullptr && o->name != nullptr; ++o) longs.push_back(*o);
    if (g_lateOptions != nullptr) {
        // User, TLS and certificate options are not among these; they are taken only before the
        // command.
        shorts += "H:p:t:v";
        for (option late : {option{"host", required_argument, nullptr, kLateOption + 'H'},
                            option{"port", required_argument, nullptr, kLateOption + 'p'},
                            option{"timeout", required_argument, nullptr, kLateOption + 't'},
                            option{"verbose", no_argument, nullptr, kLateOption + 'v'}})
            longs.push_back(late);
    }
    longs.push_back(option{nullptr, 0, nullptr, 0});
    for (;;) {
        int c = ::getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
        if (c == -1) break;
        // Parsing goes on after --help, so a bad option later on the line is still an error.
        // Callers look at the help flag before they judge the positionals.
        if (c == 'h') {
            arguments->help = true;
            continue;
        }
        if (c == ':' || c == '?') return optionError(c, argv);
        Status status;
        // Late options are tested before handle, so the subcommand does not see these four letters
        // once they are enabled. The long forms carry an offset, and taking it off makes --timeout
        // follow the same path as -t.
        if (g_lateOptions != nullptr && (c == 'H' || c == 'p' || c == 't' || c == 'v'))
            status = applyLateOption(c, optarg);
        else if (g_lateOptions != nullptr && c >= kLateOption)
            status = applyLateOption(c - kLateOption, optarg);
        else
            status = handle(c, optarg);
        if (!status.ok()) return status;
    }
    // By now getopt_long has moved the positionals behind the options: "top 42 -n 3" has become
    // "top -n 3 42" with optind at 3, which leaves 42.
    for (int i = optind; i < argc; ++i) arguments->positional.emplace_back(argv[i]);
    return Status::success();
}

}  // namespace koctl

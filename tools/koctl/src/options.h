// Global options of koctl and helpers to read subcommand arguments.
#pragma once

#include <getopt.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "status.h"

namespace koctl {

constexpr const char *kDefaultHost = "localhost";
constexpr uint16_t kDefaultPort = 10002;
constexpr double kDefaultTimeoutSeconds = 10.0;

struct GlobalOptions {
    std::string host = kDefaultHost;
    uint16_t port = kDefaultPort;
    std::string user;  // empty: do not authenticate unless the daemon asks
    std::chrono::milliseconds timeout{static_cast<int64_t>(kDefaultTimeoutSeconds * 1000)};
    bool verbose = false;
    // TLS to the daemon's secure port (--tls), trusting caFile.
    bool tls = false;
    std::string caFile;
    std::string certificateFile;
    std::string keyFile;
};

// Parses the options before the subcommand, after the defaults and the
// environment (KOCTL_HOST, KOCTL_PORT, KOCTL_USER, KOCTL_TIMEOUT, KOCTL_CAFILE). On success
// *first is the index of the subcommand in argv (argc when there is none).
// *help is set for -h/--help.
Status parseGlobalOptions(int argc, char **argv, GlobalOptions *options, int *first, bool *help);

// Argument helpers; each failure is a usage error naming the argument.
Status parseProcessId(const std::string &text, uint32_t *processId);
Status parsePort(const std::string &text, uint16_t *port);
Status parseSeconds(const std::string &text, std::chrono::milliseconds *timeout);

// From now on parseSubcommand also takes the global options -H, -p, -t and
// -v (--host, --port, --timeout, --verbose) and stores them in *options; null
// turns that off. Subcommands must not use these letters themselves.
void acceptGlobalOptionsAfterCommand(GlobalOptions *options);

// A subcommand's arguments with its own options parsed by getopt_long.
struct Arguments {
    std::vector<std::string> positional;
    bool help = false;
};

// Parses argv (argv[0] is the subcommand's name): -h/--help sets help, every
// other option goes to handle; what follows the options is positional.
// Options may be mixed with the positional arguments unless optionsFirst
// (then the first positional argument ends them); "--" always ends them.
Status parseSubcommand(int argc, char **argv, const char *shortOptions, const option *longOptions,
                       const std::function<Status(int option, const char *value)> &handle, Arguments *arguments,
                       bool optionsFirst = false);

}  // namespace koctl

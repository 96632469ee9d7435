// The exporter's settings: the configuration's global options of type
// "exporter", and how host and agent names become subject tokens.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "daemon.h"
#include "exporter.h"

// Walks the configuration's option list once and fills an ExporterSettings, starting from that
// type's defaults. Text values are stored as they come or after a character check, while numbers
// go through parseNumber, and a refused value leaves the setting as it was and logs a warning.
// Host name and spool directory are settled after the walk. subjectToken stands apart from this:
// the spool calls it when it builds a channel's subject.
#define KO_MODULE "exporter"

namespace {

// Copies by length, so the text need not end in a NUL; null data gives an empty string.
std::string textOf(const KOSTRING &s) { return s.data != nullptr ? std::string(s.data, s.length) : std::string(); }

// A decimal number within [low, high]; false (logged) otherwise.
bool parseNumber(const std::string &name, const std::string &value, uint64_t low, uint64_t high, uint64_t &out) {
    // strtoull reports overflow only through errno and never clears it, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    char *end = nullptr;
    // An empty value or a leading minus skips strtoull and leaves end null, which the next test
    // refuses. Without this "-1" would wrap to a huge number.
    const unsigned long long parsed = value.empty() || value[0] == '-' ? 0 : std::strtoull(value.c_str(), &end, 10);
    // Trailing text is refused too: "12x" stops with end at the "x".
    if (end == nullptr || *end != '\0' || errno != 0 || parsed < low || parsed > high) {
        KO_LOG(KO_LOG_WARNING, "Exporter option %s has the value \"%s\", not a number from %llu to %llu; keeping %llu",
               name.c_str(), value.c_str(), static_cast<unsigned long long>(low), static_cast<unsigned long long>(high),
               static_cast<unsigned long long>(out));
        return false;
    }
    out = parsed;
    return true;
}

std::string machineHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte of the zeroed buffer is never handed out, so a truncated name still ends in a
    // NUL.
    if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

}  // namespace

// Maps byte by byte, so "web-1.lan" becomes "web-1_lan" and a dot cannot split the token.
// Different names can give the same token: "a.b" and "a_b" do.
std::string subjectToken(const std::string &raw) {
    if (raw.empty()) return "_";
    std::string token = raw;
    for (char &c : token) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-';
        if (!keep) c = '_';
    }
    return token;
}

ExporterSettings readExporterSettings(const AgentControllerConfiguration *config,
                                      const std::string &configurationDirectory) {
    ExporterSettings settings;
    if (config != nullptr) {
        // When an option is repeated, the last accepted value wins.
        for (const OptionListNode *node = config->globalOptions.first; node != nullptr; node = node->next) {
            const Option *option = node->option;
            if (option == nullptr || !equals(option->type, "exporter")) continue;
            const std::string name = textOf(option->name);
            const std::string value = textOf(option->value);
            uint64_t number = 0;
            if (name == "natsUrl") {
                settings.urls = value;
            } else if (name == "natsSubjectPrefix") {
                // The prefix may hold several tokens ("fleet.ko") but no
                // wildcard, space or empty token.
                const bool valid = !value.empty() && value.front() != '.' && value.back() != '.' &&
                                   value.find("..") == std::string::npos &&
                                   value.find_first_of("*> \t\r\n") == std::string::npos;
                if (valid)
                    settings.subjectPrefix = value;
                else
                    KO_LOG(KO_LOG_WARNING, "Exporter option natsSubjectPrefix \"%s\" is no subject prefix; keeping %s",
                           value.c_str(), settings.subjectPrefix.c_str());
            } else if (name == "natsCredentials") {
                settings.credentialsFile = value;
            } else if (name == "natsStream") {
                if (!value.empty() && value.find_first_of(".*> \t\r\n") == std::string::npos)
                    settings.stream = value;
                else
                    KO_LOG(KO_LOG_WARNING, "Exporter option natsStream \"%s\" is no stream name; keeping %s",
                           value.c_str(), settings.stream.c_str());
            } else if (name == "natsReplicas") {
                // Preloaded with the current setting because parseNumber's warning prints it as
                // the value kept.
                number = static_cast<uint64_t>(settings.replicas);
                if (parseNumber(name, value, 1, 5, number)) settings.replicas = static_cast<int>(number);
            } else if (name == "natsHostName") {
                settings.hostName = value;
            } else if (name == "natsSpoolBytes") {
                number = settings.spoolBytes;
                if (parseNumber(name, value, 0, UINT64_MAX / 2, number)) settings.spoolBytes = number;
            } else if (name == "natsMaxPending") {
                number = settings.maxPending;
                if (parseNumber(name, value, 1, 65536, number)) settings.maxPending = static_cast<uint32_t>(number);
            } else {
                KO_LOG(KO_LOG_WARNING, "Unknown exporter option %s is ignored", name.c_str());
            }
        }
    }
    // Runs after the loop so that an empty natsHostName also falls back to the machine's name.
    if (settings.hostName.empty()) settings.hostName = machineHostName();
    settings.spoolDirectory = configurationDirectory + "/spool/nats";
    return settings;
}

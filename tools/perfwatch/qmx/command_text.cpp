// Parsing the controller's custom command texts.
#include "command_text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace qmx {
namespace {

// Splits a command into a keyword and one argument, checks the argument as the keyword requires,
// and returns either a filled command or one of kind Invalid with the reason. Blanks, line ends
// and NUL characters around the text are dropped first. The functions share no state and report a
// bad command through the result, so the caller has to look at kind before using number or id.
std::string trim(const std::string &text) {
    size_t start = 0, end = text.size();
    while (start < end && (std::isspace(static_cast<unsigned char>(text[start])) || text[start] == '\0')) ++start;
    while (end > start && (std::isspace(static_cast<unsigned char>(text[end - 1])) || text[end - 1] == '\0')) --end;
    return text.substr(start, end - start);
}

std::string upper(std::string text) {
    // toupper is undefined for negative values, which a plain char may hold, hence the cast.
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Requires a leading digit because strtoll would also take blanks and signs. Leaves *value alone
// on failure; a number too large for strtoll is caught through errno.
bool parseNumber(const std::string &text, int64_t minimum, int64_t maximum, int64_t *value) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char *end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < minimum || parsed > maximum) return false;
    *value = parsed;
    return true;
}

ControlCommand invalid(const std::string &why) {
    ControlCommand command;
    command.error = why;
    return command;
}

}  // namespace

ControlCommand parseControlCommand(const std::string &raw) {
    const std::string text = trim(raw);
    const size_t space = text.find_first_of(" \t");
    // With no blank, space is npos and the whole text is the keyword. "wait  250" gives "WAIT"
    // and, after trimming, "250".
    const std::string keyword = upper(text.substr(0, space));
    const std::string argument = space == std::string::npos ? std::string() : trim(text.substr(space + 1));
    ControlCommand command;
    if (keyword == "MONITOR") {
        const std::string state = upper(argument);
        if (state == "ON") command.kind = ControlCommand::MonitorOn;
        else if (state == "OFF") command.kind = ControlCommand::MonitorOff;
        else return invalid("MONITOR takes ON or OFF");
    } else if (keyword == "WAIT") {
        // Both limits are allowed: 10 passes, 9 is refused.
        if (!parseNumber(argument, kMinimumWaitMs, kMaximumWaitMs, &command.number))
            return invalid("WAIT takes a period in milliseconds from " + std::to_string(kMinimumWaitMs) + " to " +
                           std::to_string(kMaximumWaitMs));
        command.kind = ControlCommand::Wait;
    } else if (keyword == "TREE" && argument.empty()) {
        command.kind = ControlCommand::Tree;
    } else if (keyword == "FINISH" && argument.empty()) {
        command.kind = ControlCommand::Finish;
    } else if (keyword == "EXPAND" || keyword == "COLLAPSE") {
        if (argument.empty()) return invalid(keyword + " takes a descriptor id");
        command.kind = keyword == "EXPAND" ? ControlCommand::Expand : ControlCommand::Collapse;
        // Keeps the case as typed, unlike the keyword.
        command.id = argument;
    } else if (keyword == "WATCH" || keyword == "UNWATCH") {
        if (!parseNumber(argument, 1, 0x7FFFFFFF, &command.number)) return invalid(keyword + " takes a process id");
        command.kind = keyword == "WATCH" ? ControlCommand::Watch : ControlCommand::Unwatch;
    } else {
        // TREE or FINISH with an argument also ends here.
        return invalid("unknown command");
    }
    return command;
}

}  // namespace qmx

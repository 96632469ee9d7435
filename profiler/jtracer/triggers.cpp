// triggers.cpp: the trigger lists and counts, and the readers of the filter
// and trigger files (whitespace-separated triples).
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "filters.h"
#include "filters_state.h"

namespace jtracer {

namespace {
// Keeps the trigger rules and loads filters and triggers from text. New triggers gather in a
// pending list and count only once commitTriggers swaps them in, so lookups don't see a half-read
// set. triggerCount scans the active list in insertion order and the first match wins. The text
// readers split on whitespace into triples, pass good ones on, report bad ones to err and then
// commit. Functions that touch the trigger lists take the non-recursive lock in filterState(), so
// a caller must not already hold it.
constexpr size_t kTriggerRoom = 100;

// Only the first character is tested for '*', so "*abc" matches every name just as "*" does. Other
// patterns need an exact match.
bool triggerPatternMatches(const std::string &pattern, std::string_view name) {
    return (!pattern.empty() && pattern.front() == '*') || pattern == name;
}

std::vector<std::string> tokens(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string t;
    while (in >> t)
        out.push_back(t);
    return out;
}

bool readWhole(const std::string &path, std::string &text) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::ostringstream ss;
    // An empty file sets the failbit on ss, but str() still gives an empty string and the read
    // counts as a success.
    ss << f.rdbuf();
    text = ss.str();
    return true;
}

// Token limits of the two files; a triple with a longer token is skipped
// rather than cut, since a cut pattern would match other names.
constexpr size_t kFilterClassMax = 247, kFilterMethodMax = 255, kFilterModeMax = 99;
constexpr size_t kTriggerMethodMax = 255, kTriggerClassMax = 1023;
} // namespace

void addTrigger(const char *methodPattern, const char *classPattern, int32_t count) {
    FilterState &s = filterState();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.pendingTriggers.size() == s.pendingTriggers.capacity())
        s.pendingTriggers.reserve(s.pendingTriggers.capacity() + kTriggerRoom);
    // Only the class pattern goes through convertSeparator. A null pattern is stored as empty and
    // so matches only an empty name.
    s.pendingTriggers.push_back(
        Trigger{methodPattern ? methodPattern : "", s.convertSeparator(classPattern ? classPattern : ""), count});
}

bool commitTriggers() {
    FilterState &s = filterState();
    std::lock_guard<std::mutex> g(s.lock);
    // Committing with nothing pending leaves the active triggers in force.
    if (s.pendingTriggers.empty())
        return false;
    // After the swap the pending list holds the old active triggers, and clear drops them: a
    // commit replaces, it doesn't append.
    s.activeTriggers.swap(s.pendingTriggers);
    s.pendingTriggers.clear();
    return true;
}

int32_t triggerCount(std::string_view className, std::string_view methodName) {
    FilterState &s = filterState();
    std::lock_guard<std::mutex> g(s.lock);
    for (const Trigger &t : s.activeTriggers)
        if (triggerPatternMatches(t.methodPattern, methodName) && triggerPatternMatches(t.classPattern, className))
            return t.count;
    return kNeverTriggers;
}

std::vector<Trigger> activeTriggers() {
    FilterState &s = filterState();
    std::lock_guard<std::mutex> g(s.lock);
    return s.activeTriggers;
}

void readFilterText(const std::string &text, FILE *err) {
    std::vector<std::string> t = tokens(text);
    size_t i = 0;
    for (; i + 3 <= t.size(); i += 3) {
        if (t[i].size() > kFilterClassMax || t[i + 1].size() > kFilterMethodMax || t[i + 2].size() > kFilterModeMax) {
            std::fprintf(err, "Filter \"%.40s...\" skipped: a pattern is too long\n", t[i].c_str());
            // The loop step still advances by three, so later triples stay aligned.
            continue;
        }
        // Any third token other than exactly "INCLUDE", even "include", passes false.
        addFilter(t[i].c_str(), t[i + 1].c_str(), t[i + 2] == "INCLUDE");
    }
    // With 7 tokens the loop stops at i = 6 and token 6 is reported; of two leftovers only the
    // first is printed.
    if (i < t.size())
        std::fprintf(err, "Filter file ends with an incomplete filter; \"%s\" ignored\n", t[i].c_str());
    commitFilters();
}

void readTriggerText(const std::string &text, FILE *err) {
    std::vector<std::string> t = tokens(text);
    size_t i = 0;
    bool any = false;
    for (; i + 3 <= t.size(); i += 3) {
        if (t[i].size() > kTriggerMethodMax || t[i + 1].size() > kTriggerClassMax) {
            std::fprintf(err, "Trigger \"%.40s\" skipped: a pattern is too long\n", t[i].c_str());
            continue;
        }
        // strtol sets errno only on failure, so an old value must be cleared first. "12x" fails
        // because end stops at 'x'. Where long has 64 bits, 3000000000 parses cleanly and only the
        // INT32_MAX test rejects it.
        errno = 0;
        char *end = nullptr;
        long n = std::strtol(t[i + 2].c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || n < INT32_MIN || n > INT32_MAX) {
            std::fprintf(err, "Trigger \"%s %s\" skipped: bad count \"%s\"\n", t[i].c_str(), t[i + 1].c_str(),
                         t[i + 2].c_str());
            continue;
        }
        addTrigger(t[i].c_str(), t[i + 1].c_str(), static_cast<int32_t>(n));
        any = true;
    }
    if (i < t.size())
        std::fprintf(err, "Trigger file ends with an incomplete trigger; \"%s\" ignored\n", t[i].c_str());
    // If no triple was accepted, the active triggers stay. A commit also brings in triggers that
    // earlier addTrigger calls left pending.
    if (any)
        commitTriggers();
}

void readFilterFile(const std::string &path, FILE *err) {
    std::string text;
    // A file that can't be opened is passed over without a message, and the current filters
    // remain.
    if (readWhole(path, text))
        readFilterText(text, err);
}

void readTriggerFile(const std::string &path, FILE *err) {
    std::string text;
    if (readWhole(path, text))
        readTriggerText(text, err);
}

} // namespace jtracer

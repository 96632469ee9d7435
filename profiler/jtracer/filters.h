// filters.h: class and method filters and the triggers that start tracing.
//
// Filters are added to a pending list (filter file, SETFILTER,
// SETMETHODFILTER) and take effect when committed: the pending list then
// replaces the active list as a whole. Verdicts are asked when a class or
// method record is created and when APPLYFILTERS re-evaluates the tables,
// not on every event, so the set is guarded by one mutex.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace jtracer {

// How a pattern matches, from where its `*` stood when it was added.
enum class PatternKind : uint8_t {
    Exact = 0,  // echo NONE: equals the text
    Prefix = 1, // echo PREFIX: written "*text": the name ends with the text
    Suffix = 2, // echo SUFFIX: written "text*": the name begins with the text
};
const char *patternKindEchoName(PatternKind k); // NONE, PREFIX, SUFFIX

struct Pattern {
    std::string text; // without the `*`; empty matches every name
    PatternKind kind = PatternKind::Exact;

    static Pattern parse(std::string_view written);
    bool matches(std::string_view name) const;
    bool operator==(const Pattern &o) const { return kind == o.kind && text == o.text; }
};

constexpr size_t kMaxRulesPerFilter = 5;

struct MethodRule {
    Pattern method;
    bool include = true;
};

struct FilterEntry {
    Pattern cls;
    std::vector<MethodRule> rules; // at most kMaxRulesPerFilter, in the order added
};

struct Trigger {
    std::string methodPattern; // "*..." matches every name, else only the equal name
    std::string classPattern;
    int32_t count = 0;
};

constexpr int32_t kNeverTriggers = INT_MAX;

// Everything below is thread-safe.

// Back to the state of load: empty lists, separator `/` undecided.
void resetFilters();

// Adds a filter to the pending list (null patterns count as empty).
void addFilter(const char *classPattern, const char *methodPattern, bool include);
// Pending list replaces the active list; false (nothing changes) when the
// pending list is empty. The caller refreshes the primitive-array classes.
bool commitFilters();

bool classVerdict(std::string_view className);
bool methodVerdict(std::string_view className, std::string_view methodName);
int32_t triggerCount(std::string_view className, std::string_view methodName);

// Appends a pending trigger; commitTriggers makes the pending triggers the
// active ones when there is at least one.
void addTrigger(const char *methodPattern, const char *classPattern, int32_t count);
bool commitTriggers();

// The package separator: decided from the first loaded class's name.
char packageSeparator();
void decidePackageSeparator(std::string_view firstClassName);

// Files. A missing file is not an error (nothing changes). Malformed input
// (an over-long token, a final incomplete triple, a bad count) is reported
// on err and the affected entry is skipped; the rest is kept.
void readFilterFile(const std::string &path, FILE *err = stderr);
void readTriggerFile(const std::string &path, FILE *err = stderr);
void readFilterText(const std::string &text, FILE *err = stderr);
void readTriggerText(const std::string &text, FILE *err = stderr);

// Controller commands (name/value of CMD_SET_NV_PAIR).
void setFilterCommand(const char *name, const char *value);
void setMethodFilterCommand(const char *name, const char *value);

// Copies for the trace header's filter echo and for tests.
std::vector<FilterEntry> activeFilters();
std::vector<FilterEntry> pendingFilters();
std::vector<Trigger> activeTriggers();

} // namespace jtracer

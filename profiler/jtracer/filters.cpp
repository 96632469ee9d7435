// filters.cpp: filter patterns, the pending and active filter lists, class
// and method verdicts, and the package separator.
#include "filters.h"

#include <algorithm>
#include <mutex>

#include "filters_state.h"

namespace jtracer {

namespace {
constexpr size_t kListRoom = 100; // lists start with room for 100 and grow by 100

// Called before a push_back, so a vector full at 100 entries asks for room for 200 instead of
// growing by its own rule.
void reserveRoom(std::vector<FilterEntry> &v) {
    if (v.size() == v.capacity())
        v.reserve(v.capacity() + kListRoom);
}
} // namespace

FilterState &filterState() {
    static FilterState &s = *new FilterState; // never destroyed (see options.cpp)
    return s;
}

const char *patternKindEchoName(PatternKind k) {
    switch (k) {
    case PatternKind::Prefix: return "PREFIX";
    case PatternKind::Suffix: return "SUFFIX";
    default: return "NONE";
    }
}

Pattern Pattern::parse(std::string_view w) {
    Pattern p;
    if (!w.empty() && w.front() == '*') {
        p.kind = PatternKind::Prefix;
        p.text.assign(w.substr(1));
    } else if (!w.empty() && w.back() == '*') {
        p.kind = PatternKind::Suffix;
        p.text.assign(w.substr(0, w.size() - 1));
    } else {
        p.text.assign(w);
    }
    return p;
}

bool Pattern::matches(std::string_view name) const {
    // Both "" and "*" leave an empty text and so match every name.
    if (text.empty())
        return true;
    switch (kind) {
    case PatternKind::Prefix:
        // The size test must come first: for a shorter name the subtraction would wrap and substr
        // would throw.
        return name.size() >= text.size() && name.substr(name.size() - text.size()) == text;
    case PatternKind::Suffix:
        return name.substr(0, text.size()) == text;
    default:
        return name == text;
    }
}

// Reads the separator without locking, so the caller holds the lock.
std::string FilterState::convertSeparator(std::string s) const {
    const char from = separator == '/' ? '.' : '/';
    std::replace(s.begin(), s.end(), from, separator);
    return s;
}

void resetFilters() {
    FilterState &s = filterState();
    std::lock_guard<std::mutex> g(s.lock);
    s.active.clear();
    s.pending.clear();
    s.active.reserve(kListRoom);
    s.pending.reserve(kListRoom);
    s.activeTriggers.clear();
    s.pendingTriggers.clear();
    s.separator = '/';
    s.separatorDecided = false;
}

void addFilter(const char *classPattern, const char *methodPattern, bool include) {
    FilterState &s = filterState();
    std::lock_guard<std::mutex> g(s.lock);
    // Converting before the comparison below makes "a.B" and "a/B" the same class pattern.
    Pattern cls = Pattern::parse(s.convertSeparator(classPattern ? classPattern : ""));
    Pattern method = Pattern::parse(methodPattern ? methodPattern : "");
    // Repeated patterns share one entry, which keeps the place of the first; that place matters
    // because the verdicts search in order.
    auto it = std::find_if(s.pending.begin(), s.pending.end(), [&](const FilterEntry &e) { return e.cls == cls; });
    if (it == s.pending.end()) {
        reserveRoom(s.pending);
        s.pending.push_back(FilterEntry{cls, {}});
        // The push_back invalidated the end iterator, so the new entry is looked up afresh.
        it = s.pending.end() - 1;
    }
    if (it->rules.size() >= kMaxRulesPerFilter)
        return;
    for (const MethodRule &r : it->rules)
        if (r.method == method)
            return; // the first mode given for a pattern stays
    it->rules.push_back(MethodRule{method, include});
}

bool commitFilters() {
    FilterState &s = filterState();
    std::lock_guard<std::mutex> g(s.lock);
    // With nothing pending the active filters stay in force.
    if (s.pending.empty())
        return false;
    // The new list replaces the old one whole; nothing is merged.
    s.active.swap(s.pending);
    s.pending.clear();
    return true;
}

bool classVerdict(std::string_view className) {
    FilterState &s = filterState();
    std::lock_guard<std::mutex> g(s.lock);
    for (const FilterEntry &e : s.active) {
        if (!e.cls.matches(className))
            continue;
        // Only a rule with an empty method text matches "", so rules for particular methods don't
        // decide the class. An entry holding just "run" is passed over and a later entry may
        // decide; with no decision the class is included.
        for (const MethodRule &r : e.rules)
            if (r.method.matches(""))
                return r.include;
    }
    return true;
}

bool methodVerdict(std::string_view className, std::string_view methodName) {
    FilterState &s = filterState();
    std::lock_guard<std::mutex> g(s.lock);
    for (const FilterEntry &e : s.active) {
        if (!e.cls.matches(className))
            continue;
        // The first matching rule wins. With "run" included and then "" excluded, run is included
        // and the other methods are excluded; in the opposite order "" would decide for run too.
        for (const MethodRule &r : e.rules)
            if (r.method.matches(methodName))
                return r.include;
    }
    return true;
}

char packageSeparator() {
    FilterState &s = filterState();
    std::lock_guard<std::mutex> g(s.lock);
    return s.separator;
}

void decidePackageSeparator(std::string_view name) {
    FilterState &s = filterState();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.separatorDecided)
        return;
    // The first name settles it until resetFilters, even a name such as "Main" that has neither
    // separator.
    s.separatorDecided = true;
    if (name.find('/') != std::string_view::npos || name.find('.') == std::string_view::npos)
        return; // stays `/`
    s.separator = '.';
    // Active patterns were stored with '/', and would no longer match dotted names if left so.
    for (FilterEntry &e : s.active)
        std::replace(e.cls.text.begin(), e.cls.text.end(), '/', '.');
    for (Trigger &t : s.activeTriggers)
        std::replace(t.classPattern.begin(), t.classPattern.end(), '/', '.');
}

void setFilterCommand(const char *name, const char *value) {
    // The empty method pattern makes this a rule for the whole class. Any value but exactly
    // "INCLUDE", null too, excludes.
    addFilter(name, "", value && std::string_view(value) == "INCLUDE");
}

void setMethodFilterCommand(const char *name, const char *value) {
    if (!name)
        return;
    std::string_view n(name);
    // "a/B run" splits at the first space into class "a/B" and method "run"; without a space the
    // command is ignored.
    size_t sp = n.find(' ');
    if (sp == std::string_view::npos)
        return;
    std::string cls(n.substr(0, sp)), method(n.substr(sp + 1));
    addFilter(cls.c_str(), method.c_str(), value && std::string_view(value) == "INCLUDE");
}

std::vector<FilterEntry> activeFilters() {
    FilterState &s = filterState();
    std::lock_guard<std::mutex> g(s.lock);
    // The copy is made under the lock, so the caller can walk it while filters change.
    return s.active;
}

std::vector<FilterEntry> pendingFilters() {
    FilterState &s = filterState();
    std::lock_guard<std::mutex> g(s.lock);
    return s.pending;
}

} // namespace jtracer

// Environment of launched applications: the daemon's own environment
// changed and extended by the application's variables.
#include <unistd.h>

#include <cstring>

#include "daemon.h"
#include "launcher.h"

#define KO_MODULE "launcher"

extern char **environ;

namespace {

// Borrows a variable from the application's list, so the list must outlive the
// buildEnvironmentBlock call that holds these.
struct PendingVariable {
    const Variable *variable;
    bool applied = false;
};

// True when entry is "name=..." for exactly this name (names are
// case-sensitive on this host).
bool entryHasName(const std::string &entry, const KOSTRING &name) {
    // An entry no longer than the name has no room for the '=', and this check keeps
    // entry[name.length] below within the string.
    if (name.length == 0 || entry.size() <= name.length) return false;
    // The '=' test rejects longer names with the same start: PATH does not match "PATHEXT=x",
    // where index 4 holds 'E'.
    return entry.compare(0, name.length, text(name), name.length) == 0 && entry[name.length] == '=';
}

// Rewrites only what follows the first '=' after the name. The caller must have matched the entry
// with entryHasName, or the offset is wrong.
void applyTo(std::string *entry, const Variable &variable) {
    std::size_t equals = variable.name.length;  // entry[equals] == '='
    std::string old = entry->substr(equals + 1);
    std::string value = text(variable.value);
    std::string updated;
    switch (variable.position) {
    case KO_POSITION_REPLACE:
        updated = value;
        break;
    case KO_POSITION_APPEND:
        updated = old + kEnvironmentListSeparator + value;
        break;
    case KO_POSITION_PREPEND:
    // An unknown position is treated as prepend: "/opt" on "PATH=/bin" gives "/opt", the
    // separator, then "/bin".
    default:
        updated = value + kEnvironmentListSeparator + old;
        break;
    }
    entry->replace(equals + 1, std::string::npos, updated);
}

}  // namespace

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> entries;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

// Variables work in list order, and base is left unchanged. Its entries keep their order, with new
// names after them.
std::vector<std::string> buildEnvironmentBlock(const Application &application,
                                               const std::vector<std::string> &base) {
    std::vector<PendingVariable> variables;
    if (application.variables != nullptr) {
        for (VariableListNode *node = application.variables->first; node != nullptr; node = node->next)
            if (node->variable != nullptr && node->variable->name.length > 0)
                variables.push_back(PendingVariable{node->variable});
    }

    std::vector<std::string> block;
    // Enough for the worst case, as a variable adds at most one entry.
    block.reserve(base.size() + variables.size());
    for (const std::string &original : base) {
        std::string entry = original;
        for (PendingVariable &pending : variables) {
            // Several variables of one name all change the same entry, each seeing the previous
            // result: prepending a, then b, to "X=c" puts b before a before c. If base repeats a
            // name, only its first entry changes.
            if (pending.applied || !entryHasName(entry, pending.variable->name)) continue;
            pending.applied = true;
            KO_LOG(KO_LOG_DEBUG, "About to update: %s", text(pending.variable->name));
            applyTo(&entry, *pending.variable);
        }
        KO_LOG(KO_LOG_DEBUG, "Changed Env Entry: %s", entry.c_str());
        block.push_back(std::move(entry));
    }

    // Names the daemon's environment does not have are added at the end,
    // all variables of one name joined into one entry.
    for (std::size_t i = 0; i < variables.size(); ++i) {
        if (variables[i].applied) continue;
        variables[i].applied = true;
        const Variable &first = *variables[i].variable;
        // The position plays no part for a new name; values are joined in list order.
        std::string entry = std::string(text(first.name)) + "=" + text(first.value);
        for (std::size_t j = i + 1; j < variables.size(); ++j) {
            const Variable &later = *variables[j].variable;
            // Equal lengths are checked first, so memcmp stays within both names.
            if (variables[j].applied || later.name.length != first.name.length ||
                std::memcmp(text(later.name), text(first.name), first.name.length) != 0)
                continue;
            variables[j].applied = true;
            entry += kEnvironmentListSeparator;
            entry += text(later.value);
        }
        KO_LOG(KO_LOG_DEBUG, "Added Env Entry: %s", entry.c_str());
        block.push_back(std::move(entry));
    }
    return block;
}

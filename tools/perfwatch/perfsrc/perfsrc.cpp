// libperfsrc.so: perfwatch's resource library. Reads the machine's counters
// from /proc each time perfwatch asks for results, and offers them as a
// tree of descriptors.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "counters.h"
#include "perfwatch.h"

// Keeps one snapshot between calls and gets results by comparing it with a newer one. Start-up
// stores the control map and takes the first baseline. A request for results then takes a
// snapshot, computes the values and makes that snapshot the next baseline, while a request for the
// tree describes the stored one. The calls that touch the shared State hold its mutex throughout.
// Tree entries are left to the caller, but result entries stay owned here.
#define PERFSRC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char *kAgentName = "perfwatch";
// A control variable DC_PROCESS_<pid> with a non-zero value adds that
// process to the watched ones (perfwatch's own process always is).
constexpr const char *kProcessPrefix = "DC_PROCESS_";

struct State {
    std::mutex mutex;
    // Borrowed from start-up until shut-down and read again for each new snapshot, so a process
    // added or dropped in the map counts from the next one.
    DC_Map *control = nullptr;
    bool haveSnapshot = false;
    perfsrc::Snapshot last;
    std::vector<std::string> results;  // "id\0value", kept until the next call
    std::vector<char *> resultPointers;
};

State &state() {
    static State s;  // destroyed when the library is unloaded, after its shut-down
    return s;
}

int addWatched(const char *key, int64_t value, void *context) {
    const size_t prefix = std::strlen(kProcessPrefix);
    if (value == 0 || std::strncmp(key, kProcessPrefix, prefix) != 0) return 0;
    char *end = nullptr;
    const long pid = std::strtol(key + prefix, &end, 10);
    // The rest of the key must be a positive number and nothing else: "DC_PROCESS_42" adds 42,
    // while "DC_PROCESS_" and "DC_PROCESS_42x" are ignored.
    if (end != key + prefix && *end == '\0' && pid > 0) static_cast<std::set<pid_t> *>(context)->insert(pid);
    return 0;
}

std::set<pid_t> watchedProcesses(DC_Map *control) {
    std::set<pid_t> pids{::getpid()};
    if (control != nullptr) dcmap_forEach(control, addWatched, &pids);
    return pids;
}

// Packs the fields into one malloc'd block, each with its terminator: "ab", "" and "1" take 3 + 1
// + 2 = 6 bytes. Null when memory runs out.
char *joinFields(const std::vector<const std::string *> &fields) {
    size_t size = 0;
    for (const std::string *field : fields) size += field->size() + 1;
    char *entry = static_cast<char *>(std::malloc(size));
    if (entry == nullptr) return nullptr;
    char *at = entry;
    for (const std::string *field : fields) {
        std::memcpy(at, field->c_str(), field->size() + 1);
        at += field->size() + 1;
    }
    return entry;
}

}  // namespace

PERFSRC_EXPORT const char *DC_CollectionGetAgentName(DC_SendMessageFn) { return kAgentName; }

PERFSRC_EXPORT void DC_CollectionStartup(DC_Map *control, DC_Map *, DC_Map *) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.control = control;
    s.last = perfsrc::takeSnapshot(watchedProcesses(control));
    s.haveSnapshot = true;
}

PERFSRC_EXPORT char **DC_CollectionGetResults(int *count) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    perfsrc::Snapshot now = perfsrc::takeSnapshot(watchedProcesses(s.control));
    // Without a baseline from start-up, the first snapshot is compared with itself.
    if (!s.haveSnapshot) {
        s.last = now;
        s.haveSnapshot = true;
    }
    std::vector<perfsrc::Observation> observations = perfsrc::computeObservations(s.last, now);
    // Must follow the comparison, which needs both snapshots.
    s.last = std::move(now);
    s.results.clear();
    s.resultPointers.clear();
    s.results.reserve(observations.size());
    for (const perfsrc::Observation &o : observations) {
        std::string entry = o.id;
        entry += '\0';
        entry += o.value;
        s.results.push_back(std::move(entry));
    }
    // Taken only once the vector is complete, because a short string keeps its characters inside
    // the object and moving it would leave the pointer dangling.
    for (std::string &entry : s.results) s.resultPointers.push_back(entry.data());
    *count = static_cast<int>(s.resultPointers.size());
    return s.resultPointers.empty() ? nullptr : s.resultPointers.data();
}

PERFSRC_EXPORT char **DC_CollectionGetTree(int *count) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    *count = 0;
    // A stored snapshot is reused, so asking for the tree does not shorten the interval the next
    // results cover.
    if (!s.haveSnapshot) {
        s.last = perfsrc::takeSnapshot(watchedProcesses(s.control));
        s.haveSnapshot = true;
    }
    const std::vector<perfsrc::TreeNode> tree = perfsrc::buildTree(s.last);
    // The extra zeroed slot leaves a null pointer after the last entry.
    char **entries = static_cast<char **>(std::calloc(tree.size() + 1, sizeof(char *)));
    if (entries == nullptr) return nullptr;
    const std::string plain = "0", counter = "1";
    int used = 0;
    for (const perfsrc::TreeNode &node : tree) {
        char *entry = joinFields({&node.parent, &node.id, &node.name, &node.description, &node.help,
                                  node.counter ? &counter : &plain});
        // used advances only for stored entries, so a failed allocation leaves no gap.
        if (entry != nullptr) entries[used++] = entry;
    }
    *count = used;
    return entries;
}

PERFSRC_EXPORT void DC_CollectionShutdown(void) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.control = nullptr;
    s.results.clear();
    s.resultPointers.clear();
}

// The counters perfsrc offers: a tree of descriptors with values computed
// from two snapshots of the kernel's counter files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "proc_readers.h"

namespace perfsrc {

// One snapshot of everything perfsrc reads.
struct Snapshot {
    std::chrono::steady_clock::time_point taken;
    std::vector<CpuTimes> cpus;
    std::map<std::string, uint64_t> memory;
    std::optional<LoadAverage> load;
    std::map<std::string, InterfaceCounters> interfaces;
    std::map<std::string, DiskCounters> disks;
    std::map<pid_t, ProcessCounters> processes;
};

Snapshot takeSnapshot(const std::set<pid_t> &processes);

// A node of the tree: a descriptor (counter false) or a counter.
struct TreeNode {
    std::string parent, id, name, description, help;
    bool counter = false;
};

// The current value of a counter.
struct Observation {
    std::string id, value;
};

// The tree as the snapshot shows it, parents before their children.
std::vector<TreeNode> buildTree(const Snapshot &now);
// The value of every counter of the tree, in tree order. Cumulative
// counters become rates over the time between previous and now.
std::vector<Observation> computeObservations(const Snapshot &previous, const Snapshot &now);

// The memory fields offered, in order.
extern const char *const kMemoryFields[];
extern const size_t kMemoryFieldCount;

}  // namespace perfsrc

// The counter tree (machine -> cpu -> cpu0 ..., memory, load, network ->
// eth0 ..., disk -> vda ..., process -> <pid>) and its values. One walk
// produces both the tree and the observations, so they always agree.
#include "counters.h"

#include <unistd.h>

#include <cstdio>

namespace perfsrc {

// Turns readings of the machine into a tree of counters and into their current values.
// takeSnapshot collects the raw readings; buildTree and computeObservations each run a Walk over a
// snapshot, one asking for the nodes and the other for the values. The walk visits the groups in a
// fixed order and builds each id from its parent's id, which is how an observation is matched to
// its node. Rates and processor shares are differences between two snapshots, so
// computeObservations needs an earlier one as well, while memory, load and resident size come from
// the current one alone.
const char *const kMemoryFields[] = {"MemTotal", "MemFree",  "MemAvailable", "Buffers",
                                     "Cached",   "SwapTotal", "SwapFree"};
const size_t kMemoryFieldCount = sizeof kMemoryFields / sizeof kMemoryFields[0];

namespace {

// The format must consume exactly one double. Text beyond 63 characters is cut off.
std::string formatNumber(const char *format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string hostName() {
    char name[256] = {};
    // The buffer starts zeroed and its last byte is withheld from the call, so the name stays
    // terminated even when it is truncated.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

// A counter that went backwards, for example after a reset, yields 0 instead of wrapping to a huge
// unsigned number.
uint64_t delta(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

// Walks one snapshot and appends to whichever of the two output vectors is not null. It keeps
// pointers and a reference to its arguments, so they must outlive it.
class Walk {
public:
    Walk(const Snapshot *previous, const Snapshot &now, std::vector<TreeNode> *tree,
         std::vector<Observation> *observations)
        : previous_(previous), now_(now), tree_(tree), observations_(observations) {
        if (previous_ != nullptr) {
            seconds_ = std::chrono::duration<double>(now_.taken - previous_->taken).count();
        }
    }

    // Each descriptor is pushed before the nodes below it, so a parent precedes its children in
    // the tree. The root has an empty parent.
    void run() {
        descriptor("", "machine", hostName(), "This machine", "Counters of the whole machine");
        processors();
        memory();
        load();
        interfaces();
        disks();
        processes();
    }

private:
    void descriptor(const std::string &parent, const std::string &id, const std::string &name,
                    const std::string &description, const std::string &help) {
        if (tree_ != nullptr) tree_->push_back({parent, id, name, description, help, false});
    }
    // value is called only when observations are wanted.
    template <typename Value>
    void counter(const std::string &parent, const std::string &name, const std::string &description,
                 const std::string &help, Value value) {
        // The observation carries the same id as the tree node. value runs inside this call or not
        // at all and is not stored, which is why callers may pass lambdas that capture their
        // locals by reference.
        const std::string id = parent + "/" + name;
        if (tree_ != nullptr) tree_->push_back({parent, id, name, description, help, true});
        if (observations_ != nullptr) observations_->push_back({id, value()});
    }
    // A rate per second of a cumulative counter; 0 without a previous
    // snapshot or elapsed time.
    std::string rate(uint64_t now, uint64_t before, double scale = 1.0) const {
        if (previous_ == nullptr || seconds_ <= 0) return "0";
        // With 512-byte sectors, a count going from 1000 to 1500 in 2 seconds gives 500 * 512 / 2
        // = "128000".
        return formatNumber("%.0f", static_cast<double>(delta(now, before)) * scale / seconds_);
    }

    void processors() {
        descriptor("machine", "machine/cpu", "cpu", "Processors", "Shares of processor time, in percent");
        for (const CpuTimes &cpu : now_.cpus) {
            // The entry named "cpu" is the sum over all processors and becomes machine/cpu/all;
            // "cpu0" keeps its name and is described as processor 0. Taking substr(3) needs a name
            // of at least three characters.
            const std::string id = "machine/cpu/" + (cpu.name == "cpu" ? std::string("all") : cpu.name);
            descriptor("machine/cpu", id, cpu.name == "cpu" ? "all" : cpu.name,
                       cpu.name == "cpu" ? "All processors" : "Processor " + cpu.name.substr(3),
                       "Shares of this processor's time since the last observation, in percent");
            // Processors are matched by name, not position, so one that appears or disappears does
            // not shift the others. Without a match every difference stays 0 and the shares read
            // 0.0.
            const CpuTimes *before = nullptr;
            if (previous_ != nullptr)
                for (const CpuTimes &old : previous_->cpus)
                    if (old.name == cpu.name) before = &old;
            double user = 0, system = 0, idle = 0, iowait = 0;
            if (before != nullptr) {
                user = static_cast<double>(delta(cpu.user, before->user) + delta(cpu.nice, before->nice));
                system = static_cast<double>(delta(cpu.system, before->system) + delta(cpu.irq, before->irq) +
                                             delta(cpu.softirq, before->softirq) + delta(cpu.steal, before->steal));
                idle = static_cast<double>(delta(cpu.idle, before->idle));
                iowait = static_cast<double>(delta(cpu.iowait, before->iowait));
            }
            // The shares are parts of this sum, so elapsed time and the tick length do not matter.
            // Differences of 50, 25, 120 and 5 total 200 and give 25.0, 12.5, 60.0 and 2.5
            // percent.
            const double total = user + system + idle + iowait;
            auto share = [total](double part) {
                // The inner lambda copies part and total, since part is a parameter that is gone
                // by the time the lambda runs.
                return [=] { return formatNumber("%.1f", total > 0 ? 100.0 * part / total : 0.0); };
            };
            counter(id, "user", "User time (with nice), percent", "Time in user mode, niced processes included",
                    share(user));
            counter(id, "system", "System time (with interrupts and steal), percent",
                    "Time in the kernel, interrupt handling and time stolen by the hypervisor", share(system));
            counter(id, "idle", "Idle time, percent", "Time with nothing to run", share(idle));
            counter(id, "iowait", "I/O wait, percent", "Idle time while I/O was outstanding", share(iowait));
        }
    }

    void memory() {
        descriptor("machine", "machine/memory", "memory", "Memory", "Memory and swap as /proc/meminfo gives them");
        for (size_t i = 0; i < kMemoryFieldCount; ++i) {
            const std::string field = kMemoryFields[i];
            auto found = now_.memory.find(field);
            // A field the snapshot lacks is left out rather than reported as 0, in the tree and in
            // the observations alike.
            if (found == now_.memory.end()) continue;
            const uint64_t value = found->second;
            counter("machine/memory", field, field + ", kB", field + " from /proc/meminfo, in kB",
                    [value] { return std::to_string(value); });
        }
    }

    void load() {
        // Without a load reading the whole group is dropped, its descriptor included.
        if (!now_.load) return;
        const LoadAverage l = *now_.load;
        descriptor("machine", "machine/load", "load", "Load", "Load averages and scheduled tasks");
        counter("machine/load", "load1", "Load average over 1 minute", "Runnable and waiting tasks",
                [l] { return formatNumber("%.2f", l.load1); });
        counter("machine/load", "load5", "Load average over 5 minutes", "Runnable and waiting tasks",
                [l] { return formatNumber("%.2f", l.load5); });
        counter("machine/load", "load15", "Load average over 15 minutes", "Runnable and waiting tasks",
                [l] { return formatNumber("%.2f", l.load15); });
        counter("machine/load", "running", "Runnable tasks", "Tasks running or ready to run",
                [l] { return std::to_string(l.running); });
        counter("machine/load", "tasks", "Tasks", "Tasks (threads) that exist",
                [l] { return std::to_string(l.total); });
    }

    void interfaces() {
        descriptor("machine", "machine/network", "network", "Network interfaces", "Traffic per interface");
        for (const auto &[name, now] : now_.interfaces) {
            const std::string id = "machine/network/" + name;
            descriptor("machine/network", id, name, "Interface " + name, "Traffic of this interface per second");
            // Starting from the current counters makes an interface with no earlier reading show a
            // rate of 0, not its entire accumulated total as one burst.
            InterfaceCounters before = now;
            if (previous_ != nullptr) {
                auto found = previous_->interfaces.find(name);
                if (found != previous_->interfaces.end()) before = found->second;
            }
            counter(id, "rxBytes", "Received, bytes per second", "Bytes received per second",
                    [&] { return rate(now.rxBytes, before.rxBytes); });
            counter(id, "txBytes", "Sent, bytes per second", "Bytes sent per second",
                    [&] { return rate(now.txBytes, before.txBytes); });
            counter(id, "rxPackets", "Received, packets per second", "Packets received per second",
                    [&] { return rate(now.rxPackets, before.rxPackets); });
            counter(id, "txPackets", "Sent, packets per second", "Packets sent per second",
                    [&] { return rate(now.txPackets, before.txPackets); });
        }
    }

    void disks() {
        descriptor("machine", "machine/disk", "disk", "Block devices", "I/O per block device");
        for (const auto &[name, now] : now_.disks) {
            const std::string id = "machine/disk/" + name;
            descriptor("machine/disk", id, name, "Block device " + name, "I/O of this device per second");
            // As with interfaces, a device that has just appeared starts at a rate of 0.
            DiskCounters before = now;
            if (previous_ != nullptr) {
                auto found = previous_->disks.find(name);
                if (found != previous_->disks.end()) before = found->second;
            }
            counter(id, "reads", "Reads per second", "Read requests completed per second",
                    [&] { return rate(now.reads, before.reads); });
            counter(id, "writes", "Writes per second", "Write requests completed per second",
                    [&] { return rate(now.writes, before.writes); });
            counter(id, "readBytes", "Read, bytes per second", "Bytes read per second (512-byte sectors)",
                    [&] { return rate(now.sectorsRead, before.sectorsRead, 512.0); });
            counter(id, "writeBytes", "Written, bytes per second", "Bytes written per second (512-byte sectors)",
                    [&] { return rate(now.sectorsWritten, before.sectorsWritten, 512.0); });
            counter(id, "busy", "Busy, percent", "Share of the time with I/O in progress", [&] {
                if (previous_ == nullptr || seconds_ <= 0) return std::string("0");
                // Milliseconds busy over seconds * 1000, times 100, reduces to a division by
                // seconds * 10: 500 ms in 2 s is 500 / 20 = 25.0 percent. The snapshot's time is
                // stamped before the disks are read, so the quotient can pass 100 and is capped.
                double busy = static_cast<double>(delta(now.ioMs, before.ioMs)) / (seconds_ * 10.0);
                return formatNumber("%.1f", busy > 100.0 ? 100.0 : busy);
            });
        }
    }

    void processes() {
        descriptor("machine", "machine/process", "process", "Processes", "Watched processes");
        // sysconf returns -1 on failure, which the check on ticks below turns into a value of 0.0.
        const long ticks = ::sysconf(_SC_CLK_TCK);
        for (const auto &[pid, now] : now_.processes) {
            // The id uses the pid, so processes that share a name stay distinct; the name is for
            // display.
            const std::string id = "machine/process/" + std::to_string(pid);
            descriptor("machine/process", id, now.name, "Process " + std::to_string(pid),
                       "Processor time and resident memory of this process");
            // This points into the previous snapshot, and stays null for a process that was not in
            // it. Its processor time then reads 0.0, while its resident memory is still reported.
            const ProcessCounters *before = nullptr;
            if (previous_ != nullptr) {
                auto found = previous_->processes.find(pid);
                if (found != previous_->processes.end()) before = &found->second;
            }
            counter(id, "cpu", "Processor time, percent of one processor", "User and system time per second", [&] {
                if (before == nullptr || seconds_ <= 0 || ticks <= 0) return std::string("0.0");
                // At 100 ticks per second, 300 ticks in 2 seconds give 150.0. The figure is not
                // capped, because a process with several threads can use more than one processor.
                return formatNumber("%.1f", 100.0 * static_cast<double>(delta(now.cpuTicks, before->cpuTicks)) /
                                                static_cast<double>(ticks) / seconds_);
            });
            counter(id, "rss", "Resident memory, kB", "Resident set size in kB",
                    [&] { return std::to_string(now.rssKb); });
        }
    }

    const Snapshot *previous_;
    const Snapshot &now_;
    std::vector<TreeNode> *tree_;
    std::vector<Observation> *observations_;
    // Stays 0 without a previous snapshot; the rates treat 0 or less as having no interval and
    // avoid the division.
    double seconds_ = 0;
};

}  // namespace

// One time stamp, taken before the reads, serves every group. The steady clock keeps intervals
// right when the system time is changed. A process that cannot be read, such as one that has
// ended, is simply absent from the snapshot.
Snapshot takeSnapshot(const std::set<pid_t> &processes) {
    Snapshot s;
    s.taken = std::chrono::steady_clock::now();
    s.cpus = readCpuTimes();
    s.memory = readMemoryInfo();
    s.load = readLoadAverage();
    s.interfaces = readInterfaces();
    s.disks = readDisks();
    for (pid_t pid : processes)
        if (auto counters = readProcess(pid)) s.processes[pid] = std::move(*counters);
    return s;
}

// Without an observations vector no value is computed, so a single snapshot is enough.
std::vector<TreeNode> buildTree(const Snapshot &now) {
    std::vector<TreeNode> tree;
    Walk(nullptr, now, &tree, nullptr).run();
    return tree;
}

// previous must be the older snapshot. If no time has passed between the two, the per-second rates
// come out as 0. Entries found only in previous produce nothing, since the walk follows now.
std::vector<Observation> computeObservations(const Snapshot &previous, const Snapshot &now) {
    std::vector<Observation> observations;
    Walk(&previous, now, nullptr, &observations).run();
    return observations;
}

}  // namespace perfsrc

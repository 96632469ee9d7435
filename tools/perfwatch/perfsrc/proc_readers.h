// Readers of the kernel's counter files under /proc, each returning one
// snapshot of raw (mostly cumulative) values.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace perfsrc {

// Cumulative processor times of one line of /proc/stat, in clock ticks.
struct CpuTimes {
    std::string name;  // "cpu" (all processors) or "cpu0", "cpu1", ...
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};

struct LoadAverage {
    double load1 = 0, load5 = 0, load15 = 0;
    uint64_t running = 0, total = 0;
};

struct InterfaceCounters {
    uint64_t rxBytes = 0, rxPackets = 0, txBytes = 0, txPackets = 0;
};

struct DiskCounters {
    uint64_t reads = 0, sectorsRead = 0, writes = 0, sectorsWritten = 0, ioMs = 0;
};

struct ProcessCounters {
    std::string name;     // the command name from /proc/<pid>/stat
    uint64_t cpuTicks = 0;  // user + system time
    uint64_t rssKb = 0;
};

// The whole file at path (at most a few MB), or nothing when it cannot be
// read.
std::optional<std::string> readProcFile(const char *path);

std::vector<CpuTimes> readCpuTimes();                       // /proc/stat
std::map<std::string, uint64_t> readMemoryInfo();           // /proc/meminfo, kB
std::optional<LoadAverage> readLoadAverage();               // /proc/loadavg
std::map<std::string, InterfaceCounters> readInterfaces();  // /proc/net/dev
std::map<std::string, DiskCounters> readDisks();            // /proc/diskstats (devices with any I/O)
std::optional<ProcessCounters> readProcess(pid_t pid);      // /proc/<pid>/stat

}  // namespace perfsrc

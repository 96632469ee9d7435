// Parsing /proc/stat, /proc/meminfo, /proc/loadavg, /proc/net/dev,
// /proc/diskstats and /proc/<pid>/stat. Each file is read with one open and
// few reads, and parsed without streams: perfwatch reads them every tick.
#include "proc_readers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace perfsrc {
namespace {

// Turns the kernel's text files into plain structures. A reader fetches the whole text through
// readProcFile, then walks it line by line with a Cursor, or with strtod and strtoull for the load
// averages. A file that cannot be opened gives an empty container or no value, not an error.
// Nothing is kept between calls, so working out rates from the totals is left to the caller.
constexpr size_t kMaxFile = 4 << 20;

// A cursor over a file's text.
struct Cursor {
    // Points into the text without owning it, so the string must outlive the cursor and stay
    // unchanged.
    const char *at;
    const char *end;
    bool atEnd() const { return at >= end; }
    void skipSpaces() {
        while (at < end && (*at == ' ' || *at == '\t')) ++at;
    }
    // Stops before the line end, so on a finished line it returns an empty string and the next
    // line is not touched.
    std::string word() {
        skipSpaces();
        const char *start = at;
        while (at < end && *at != ' ' && *at != '\t' && *at != '\n') ++at;
        return std::string(start, at);
    }
    // Does not cross a line end, and gives 0 where no digit follows, so columns missing from a
    // short line read as 0. The sign is dropped: -20 comes back as 20.
    uint64_t number() {
        skipSpaces();
        if (at < end && *at == '-') ++at;  // negative fields (priority, nice) are not used
        uint64_t value = 0;
        while (at < end && *at >= '0' && *at <= '9') value = value * 10 + static_cast<uint64_t>(*at++ - '0');
        return value;
    }
    void nextLine() {
        while (at < end && *at != '\n') ++at;
        // The last line may lack a line end, and the cursor must not pass end.
        if (at < end) ++at;
    }
};

}  // namespace

std::optional<std::string> readProcFile(const char *path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    text.resize(16384);
    size_t used = 0;
    for (;;) {
        // The size of a /proc file is not known beforehand, so the buffer doubles whenever it is
        // full. Eight doublings take 16384 bytes exactly to kMaxFile, where a longer file is cut.
        if (used == text.size()) {
            if (text.size() >= kMaxFile) break;
            text.resize(text.size() * 2);
        }
        ssize_t got = ::read(fd, &text[used], text.size() - used);
        // A signal that interrupts the read is no end of file, so the read is repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += static_cast<size_t>(got);
    }
    ::close(fd);
    // Drops the unread tail of the buffer, which would otherwise be parsed as text.
    text.resize(used);
    return text;
}

std::vector<CpuTimes> readCpuTimes() {
    std::vector<CpuTimes> cpus;
    auto text = readProcFile("/proc/stat");
    if (!text) return cpus;
    Cursor c{text->data(), text->data() + text->size()};
    while (!c.atEnd()) {
        // Takes the total line and those of the single processors. nextLine passes over the other
        // lines.
        if (c.end - c.at > 3 && std::strncmp(c.at, "cpu", 3) == 0) {
            CpuTimes t;
            t.name = c.word();
            // These calls follow the order of the columns, so they cannot be rearranged.
            t.user = c.number();
            t.nice = c.number();
            t.system = c.number();
            t.idle = c.number();
            t.iowait = c.number();
            t.irq = c.number();
            t.softirq = c.number();
            t.steal = c.number();
            cpus.push_back(std::move(t));
        }
        c.nextLine();
    }
    return cpus;
}

std::map<std::string, uint64_t> readMemoryInfo() {
    std::map<std::string, uint64_t> values;
    auto text = readProcFile("/proc/meminfo");
    if (!text) return values;
    Cursor c{text->data(), text->data() + text->size()};
    while (!c.atEnd()) {
        const char *start = c.at;
        while (c.at < c.end && *c.at != ':' && *c.at != '\n') ++c.at;
        // "MemFree:   1024 kB" stores 1024 under "MemFree", and nextLine skips the unit. A line
        // without a colon stores nothing.
        if (c.at < c.end && *c.at == ':') {
            std::string key(start, c.at);
            ++c.at;
            values[key] = c.number();
        }
        c.nextLine();
    }
    return values;
}

std::optional<LoadAverage> readLoadAverage() {
    auto text = readProcFile("/proc/loadavg");
    if (!text) return std::nullopt;
    LoadAverage load;
    char *end = nullptr;
    // strtod needs terminated text, which c_str gives. Each call goes on where the one before
    // stopped: "0.20 0.18 0.12 1/80 11206" ends with running 1 and total 80.
    const char *at = text->c_str();
    load.load1 = std::strtod(at, &end);
    load.load5 = std::strtod(end, &end);
    load.load15 = std::strtod(end, &end);
    load.running = std::strtoull(end, &end, 10);
    if (*end == '/') load.total = std::strtoull(end + 1, &end, 10);
    return load;
}

std::map<std::string, InterfaceCounters> readInterfaces() {
    std::map<std::string, InterfaceCounters> interfaces;
    auto text = readProcFile("/proc/net/dev");
    if (!text) return interfaces;
    Cursor c{text->data(), text->data() + text->size()};
    c.nextLine();  // two header lines
    c.nextLine();
    while (!c.atEnd()) {
        // Names are padded on the left, and the blanks must not become part of the key.
        c.skipSpaces();
        const char *start = c.at;
        while (c.at < c.end && *c.at != ':' && *c.at != '\n') ++c.at;
        if (c.at < c.end && *c.at == ':') {
            std::string name(start, c.at);
            ++c.at;
            InterfaceCounters counters;
            // Eight receive columns come first, so the transmit bytes and packets are at 8 and 9.
            uint64_t fields[10];
            for (uint64_t &field : fields) field = c.number();
            counters.rxBytes = fields[0];
            counters.rxPackets = fields[1];
            counters.txBytes = fields[8];
            counters.txPackets = fields[9];
            interfaces[name] = counters;
        }
        c.nextLine();
    }
    return interfaces;
}

std::map<std::string, DiskCounters> readDisks() {
    std::map<std::string, DiskCounters> disks;
    auto text = readProcFile("/proc/diskstats");
    if (!text) return disks;
    Cursor c{text->data(), text->data() + text->size()};
    while (!c.atEnd()) {
        c.number();  // major
        c.number();  // minor
        std::string name = c.word();
        // Starts at the column after the name. The columns not stored below are still read, as
        // that is what moves the cursor to the later ones.
        uint64_t f[10];
        for (uint64_t &field : f) field = c.number();
        DiskCounters counters;
        counters.reads = f[0];
        counters.sectorsRead = f[2];
        counters.writes = f[4];
        counters.sectorsWritten = f[6];
        counters.ioMs = f[9];
        if (!name.empty() && counters.reads + counters.writes != 0) disks[name] = counters;
        c.nextLine();
    }
    return disks;
}

std::optional<ProcessCounters> readProcess(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    auto text = readProcFile(path.c_str());
    if (!text) return std::nullopt;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses,
    // so it ends at the last ')'.
    const size_t open = text->find('(');
    const size_t close = text->rfind(')');
    // Without both parentheses in order, the name and the fields after it cannot be located.
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcessCounters counters;
    counters.name = text->substr(open + 1, close - open - 1);
    Cursor c{text->data() + close + 1, text->data() + text->size()};
    c.word();  // state (field 3)
    // fields[0] is field 4, so field n is at index n - 4: utime (14) at 10, rss (24) at 20.
    uint64_t fields[22];
    for (uint64_t &field : fields) field = c.number();  // fields 4 to 25
    counters.cpuTicks = fields[10] + fields[11];        // utime (14) + stime (15)
    const long page = ::sysconf(_SC_PAGESIZE);
    // rss counts pages: 250 pages of 4096 bytes make 1000 kB. sysconf returns -1 on failure, hence
    // the fallback.
    counters.rssKb = fields[20] * static_cast<uint64_t>(page > 0 ? page : 4096) / 1024;  // rss (24)
    return counters;
}

}  // namespace perfsrc

// Helpers of the JVM tests: finding JDKs, running java with the test agent,
// temporary directories and reading the agent's log.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace kojvmpitest {

struct Jdk {
    int major = 0;
    std::string home;
};

inline void PrintTo(const Jdk &jdk, std::ostream *os) { *os << "JDK " << jdk.major << " at " << jdk.home; }

// The JDKs under /usr/lib/jvm whose major version is 17 or 25, one each.
std::vector<Jdk> findJdks();

struct RunResult {
    int exitCode = -1;
    std::string out, err;
};

// Runs <jdk>/bin/java with args (LD_LIBRARY_PATH holds the test agent's
// directory), output captured through files in dir.
RunResult runJava(const Jdk &jdk, const std::vector<std::string> &args, const std::string &dir);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
private:
    std::string path_;
};

std::string readFile(const std::string &path);

// One agent log line: its first word and its key=value pairs.
struct LogLine {
    std::string kind;
    std::map<std::string, std::string> kv;
    std::string raw;
    const std::string &operator[](const std::string &key) const;
    unsigned long num(const std::string &key) const;
};
std::vector<LogLine> readLog(const std::string &path);

} // namespace kojvmpitest

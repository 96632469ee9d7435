// Helpers of the JVM tests: finding JDKs, running java with the test agent,
// temporary directories and reading the agent's log.
#include "jvm_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

extern char **environ;

namespace kojvmpitest {

namespace fs = std::filesystem;

// Looks for directories that hold both bin/java and a release file. Symbolic links to the same
// home collapse through the canonical path, and the first directory in path order wins for a major
// version. If /usr/lib/jvm cannot be opened, the list is empty.
std::vector<Jdk> findJdks() {
    std::vector<Jdk> out;
    std::set<std::string> seenHomes;
    std::set<int> seenMajors;
    std::error_code ec;
    std::vector<fs::path> dirs;
    for (const auto &entry : fs::directory_iterator("/usr/lib/jvm", ec)) dirs.push_back(entry.path());
    // Directory iteration has no fixed order; sorting makes the choice repeatable.
    std::sort(dirs.begin(), dirs.end());
    for (const fs::path &dir : dirs) {
        if (!fs::exists(dir / "bin/java", ec) || !fs::exists(dir / "release", ec)) continue;
        std::string home = fs::canonical(dir, ec).string();
        if (ec || !seenHomes.insert(home).second) continue;
        std::string release = readFile((dir / "release").string());
        size_t at = release.find("JAVA_VERSION=\"");
        if (at == std::string::npos) continue;
        // 14 is the length of JAVA_VERSION=" including the quote. atoi stops at the first dot, so
        // 17.0.9 gives 17.
        int major = std::atoi(release.c_str() + at + 14);
        if ((major == 17 || major == 25) && seenMajors.insert(major).second) out.push_back({major, home});
    }
    std::sort(out.begin(), out.end(), [](const Jdk &a, const Jdk &b) { return a.major < b.major; });
    return out;
}

// Starts java, waits for it and reads its output back. If the spawn fails, exitCode keeps its
// default of -1 and err holds the reason.
RunResult runJava(const Jdk &jdk, const std::vector<std::string> &args, const std::string &dir) {
    RunResult r;
    std::string outPath = dir + "/stdout.txt", errPath = dir + "/stderr.txt";
    std::string java = jdk.home + "/bin/java";
    std::vector<std::string> argv{java};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    // These pointers lead into the strings of argv, which must not change before the spawn.
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    std::vector<std::string> env;
    // The inherited library path is replaced by the agent's directory. JAVA_TOOL_OPTIONS is
    // dropped because it would add options and an extra line on stderr.
    for (char **e = environ; *e; ++e)
        if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0 && std::string(*e).rfind("JAVA_TOOL_OPTIONS=", 0) != 0)
            env.emplace_back(*e);
    env.push_back(std::string("LD_LIBRARY_PATH=") + KO_TEST_AGENT_DIR);
    std::vector<char *> cenv;
    for (auto &e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to files, so the parent can simply wait without draining pipes.
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str()); // crash reports stay in the temporary dir
    pid_t pid = -1;
    int rc = posix_spawn(&pid, java.c_str(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        r.err = "posix_spawn failed";
        return r;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal is mapped the way a shell does it: signal 9 gives 137.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kojvmpi-XXXXXX").string();
    // If mkdtemp fails, path_ stays empty and the destructor removes nothing.
    if (char *p = mkdtemp(tmpl.data())) path_ = p;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, so readLog then returns no lines.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A missing key yields a shared empty string and adds nothing to the map.
const std::string &LogLine::operator[](const std::string &key) const {
    static const std::string empty;
    auto it = kv.find(key);
    return it == kv.end() ? empty : it->second;
}

// Base 0 accepts decimal and 0x numbers: 0x1f gives 31. A missing key gives 0, just like a stored
// 0.
unsigned long LogLine::num(const std::string &key) const { return std::strtoul((*this)[key].c_str(), nullptr, 0); }

std::vector<LogLine> readLog(const std::string &path) {
    std::vector<LogLine> out;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        LogLine l;
        l.raw = line;
        std::istringstream words(line);
        words >> l.kind;
        std::string w;
        while (words >> w) {
            // Splits at the first =, so a value may contain = but no space. Words without = are
            // found only in raw.
            size_t eq = w.find('=');
            if (eq != std::string::npos) l.kv[w.substr(0, eq)] = w.substr(eq + 1);
        }
        out.push_back(std::move(l));
    }
    return out;
}

} // namespace kojvmpitest

// Traces of the known workload with method events from instrumented code
// and from the VM's method events (the instrumentation turned off) carry the
// same methodEntry/methodExit records per thread: same methods, receivers,
// counts and order, times apart (depths differ under the frames of the
// lambdas' hidden classes, which are not instrumented).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *kJdks[] = {"/usr/lib/jvm/java-17-openjdk-amd64", "/usr/lib/jvm/temurin-25-jdk-amd64"};

std::string attr(const std::string &line, const char *name) {
    std::string key = std::string(" ") + name + "=\"";
    size_t p = line.find(key);
    if (p == std::string::npos) return {};
    p += key.size();
    return line.substr(p, line.find('"', p) - p);
}

// Per thread name, the method records with ids resolved to names and each
// receiver named by its class and the order of its first appearance.
std::map<std::string, std::vector<std::string>> methodRecords(const fs::path &trace, size_t &total,
                                                               size_t &hidden) {
    std::ifstream in(trace);
    std::string line;
    std::map<std::string, std::string> threads, classes, methods, objClass, objName;
    std::map<std::string, std::vector<std::string>> out;
    std::map<std::string, int> perClass;
    total = hidden = 0;
    while (std::getline(in, line)) {
        // Hidden classes (lambdas) carry their address in their name.
        static const std::regex hiddenAddress("\\.0x[0-9a-f]+");
        line = std::regex_replace(line, hiddenAddress, ".0x");
        if (line.rfind("<threadStart", 0) == 0) threads[attr(line, "threadId")] = attr(line, "threadName");
        else if (line.rfind("<classDef", 0) == 0) classes[attr(line, "classId")] = attr(line, "name");
        else if (line.rfind("<methodDef", 0) == 0)
            methods[attr(line, "methodId")] = attr(line, "name") + attr(line, "signature");
        else if (line.rfind("<objAlloc", 0) == 0) objClass[attr(line, "objId")] = attr(line, "classIdRef");
        else if (line.rfind("<methodEntry", 0) == 0 || line.rfind("<methodExit", 0) == 0) {
            bool entry = line[7] == 'E';
            // Known differences: hidden classes (the lambdas' classes) are
            // defined without class file hook, so not instrumented; and the
            // class loader's loadClass called by the VM itself while it
            // resolves a class reaches the trace only when instrumented.
            std::string cls = classes[attr(line, "classIdRef")], meth = methods[attr(line, "methodIdRef")];
            if (cls.find("$$Lambda") != std::string::npos) ++hidden;
            if (cls.find("$$Lambda") != std::string::npos || meth.rfind("loadClass(", 0) == 0) continue;
            std::string rec = std::string(entry ? "> " : "< ") + classes[attr(line, "classIdRef")] + "." +
                              methods[attr(line, "methodIdRef")];
            std::string obj = attr(line, "objIdRef");
            if (!obj.empty() && obj != "0") {
                auto &n = objName[obj];
                if (n.empty()) {
                    std::string cls = classes[objClass[obj]];
                    n = cls + "#" + std::to_string(perClass[cls]++);
                }
                rec += " on " + n;
            }
            out[threads[attr(line, "threadIdRef")]].push_back(rec);
            ++total;
        }
    }
    return out;
}

int runJava(const std::string &cmd) {
    int st = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct TraceCase {
    const char *jdk, *mode, *end; // end: the workload's "normal" end, or "throw" (uncaught exception)
};

class BciTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(BciTrace, InstrumentedTraceMatchesTheVmEventsTrace) {
    auto [jdk, mode, end] = GetParam();
    const int status = std::string(end) == "throw" ? 1 : 0;
    if (!fs::exists(fs::path(jdk) / "bin/java")) GTEST_SKIP() << jdk << " not installed";
    char tmpl[] = "/tmp/kobcitrace.XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    std::ofstream(dir / "filters.txt") << "java* * EXCLUDE\njdk* * EXCLUDE\nsun* * EXCLUDE\n";
    // Plain stacks: the stack modes that write excluded callers keep the VM's events.
    std::ofstream(dir / "normal.pro") << "STACK_INFORMATION=normal\n";
    // Plain stacks: the stack modes that write excluded callers keep the VM's events.
    std::ofstream(dir / "normal.pro") << "STACK_INFORMATION=normal\n";
    auto cmd = [&](const char *env, const char *file) {
        return std::string("cd ") + dir.string() + " && env LD_LIBRARY_PATH=" KO_JTRACER_DIR " " + env + " " + jdk +
               "/bin/java -Xverify:all -Xrunjtracer:server=standalone,file=" + file + ",mode=" + mode +
               ",filters=filters.txt,profile=normal.pro -cp " KO_TRACEWORK_JAR " ko.tracework.Workload " + end;
    };
    ASSERT_EQ(runJava(cmd("KO_JVMPI_INSTRUMENT=on", "bci.trcxml")), status);
    ASSERT_EQ(runJava(cmd("KO_JVMPI_INSTRUMENT=off", "vm.trcxml")), status);
    size_t nb = 0, nv = 0, hb = 0, hv = 0;
    auto bci = methodRecords(dir / "bci.trcxml", nb, hb), vm = methodRecords(dir / "vm.trcxml", nv, hv);
    // The VM's events report the hidden classes' methods, the hooks do not:
    // the first trace really came from the instrumentation.
    EXPECT_GT(hv, 0u);
    EXPECT_EQ(hb, 0u);
    EXPECT_GT(nb, 1000u);
    EXPECT_EQ(nb, nv);
    ASSERT_EQ(bci.size(), vm.size());
    for (auto &[thread, records] : vm) {
        const auto &other = bci[thread];
        ASSERT_EQ(other.size(), records.size()) << thread;
        for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(other[i], records[i]) << thread << " record " << i;
    }
    // Receivers are there in full mode.
    if (std::string(mode) == "full") {
        bool receiver = false;
        for (auto &[t, r] : bci)
            for (auto &s : r) receiver = receiver || s.find(" on ") != std::string::npos;
        EXPECT_TRUE(receiver);
    }
    fs::remove_all(dir);
}

// The uncaught exception ends main through its catch-all exit.
INSTANTIATE_TEST_SUITE_P(JdksAndModes, BciTrace,
                         ::testing::Values(TraceCase{kJdks[0], "full", "normal"},
                                           TraceCase{kJdks[0], "noObjectCorrelation", "normal"},
                                           TraceCase{kJdks[0], "noObjectCorrelation", "throw"},
                                           TraceCase{kJdks[1], "full", "normal"},
                                           TraceCase{kJdks[1], "noObjectCorrelation", "normal"},
                                           TraceCase{kJdks[1], "noObjectCorrelation", "throw"}));

} // namespace

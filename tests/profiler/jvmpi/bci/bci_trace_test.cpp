// Traces of known workloads with method events from instrumented code and
// from the VM's method events (the instrumentation turned off) carry the
// same methodEntry/methodExit records per thread: same methods, receivers,
// counts and order, exceptional exits and the callback's throw and catch
// records, times and depths apart, the lambdas' hidden classes included;
// in full mode the same objAlloc records of the workload's classes.
// The tracework program runs with plain and contiguous stacks; contiguous
// stacks also a program whose included methods are called by excluded
// library code (their callers come from the VM's stack, and their returns
// from frame-pop events), and a program with a method too large to rewrite.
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
// receiver named by its class and the order of its first appearance, and
// the throw and catch records with the exception's class and the method of
// the frame their ticket names.
// Also counts the objAlloc records of the workload's own classes (ko/...)
// by class, arrays of them apart, as "objAlloc <class>[]" lines in out["objAlloc"].
std::map<std::string, std::vector<std::string>> methodRecords(const fs::path &trace, size_t &total,
                                                               size_t &hidden) {
    std::ifstream in(trace);
    std::string line;
    std::map<std::string, std::string> threads, classes, methods, objClass, objName, ticketMethod;
    std::map<std::string, std::vector<std::string>> out;
    std::map<std::string, int> perClass, allocs;
    total = hidden = 0;
    auto objectName = [&](const std::string &obj) {
        auto &n = objName[obj];
        if (n.empty()) {
            std::string cls = classes[objClass[obj]];
            n = cls + "#" + std::to_string(perClass[cls]++);
        }
        return n;
    };
    while (std::getline(in, line)) {
        // Hidden classes (lambdas) carry their address in their name.
        static const std::regex hiddenAddress("\\.0x[0-9a-f]+");
        line = std::regex_replace(line, hiddenAddress, ".0x");
        if (line.rfind("<threadStart", 0) == 0) threads[attr(line, "threadId")] = attr(line, "threadName");
        else if (line.rfind("<classDef", 0) == 0) classes[attr(line, "classId")] = attr(line, "name");
        else if (line.rfind("<methodDef", 0) == 0)
            methods[attr(line, "methodId")] = attr(line, "name") + attr(line, "signature");
        else if (line.rfind("<objAlloc", 0) == 0) {
            objClass[attr(line, "objId")] = attr(line, "classIdRef");
            const std::string &cls = classes[attr(line, "classIdRef")];
            // An object whose constructor's super(...) call throws is never
            // reported by the instrumented code (it never gets a receiver).
            if (cls.rfind("ko/", 0) == 0 && cls != "ko/bcitest/Callers$LibraryFails")
                ++allocs[cls + (attr(line, "isArray") == "1" ? "[]" : "")];
        }
        else if (line.rfind("<methodEntry", 0) == 0 || line.rfind("<methodExit", 0) == 0) {
            bool entry = line.rfind("<methodEntry", 0) == 0;
            // Known differences: the class loader's loadClass that the VM
            // itself calls while it verifies a rewritten class (its frames
            // name the handlers' Throwable) reaches only the instrumented
            // trace; native methods send no events (the callback's
            // natives); and native frames of excluded classes between
            // written frames cannot be watched for their return, so
            // contiguous stacks leave them out (the reflective and class
            // definition natives of these workloads).
            std::string cls = classes[attr(line, "classIdRef")], meth = methods[attr(line, "methodIdRef")];
            if (cls.find("$$Lambda") != std::string::npos) ++hidden;
            // In full mode the instrumented trace also holds the reflective
            // callers Constructor.newInstance and newInstanceWithCaller of an
            // included constructor, which the VM's events leave out while
            // its sampled allocations are on (those are off instrumented).
            if (meth.rfind("loadClass(", 0) == 0 || meth.rfind("JVMPI", 0) == 0 ||
                meth.rfind("newInstance0(", 0) == 0 || meth.rfind("defineClass1(", 0) == 0 ||
                (cls == "java/lang/reflect/Constructor" && meth.rfind("newInstance", 0) == 0))
                continue;
            std::string rec = std::string(entry ? "> " : "< ") + cls + "." + meth;
            if (entry) ticketMethod[attr(line, "threadIdRef") + "/" + attr(line, "ticket")] = cls + "." + meth;
            // A constructor whose super(...) call throws never learns its
            // receiver under instrumentation.
            std::string obj = cls == "ko/bcitest/Callers$LibraryFails" ? "" : attr(line, "objIdRef");
            if (!obj.empty() && obj != "0") rec += " on " + objectName(obj);
            out[threads[attr(line, "threadIdRef")]].push_back(rec);
            ++total;
        } else if (line.rfind("<throw", 0) == 0 || line.rfind("<catch", 0) == 0) {
            std::string thread = attr(line, "threadIdRef");
            out[threads[thread]].push_back(line.substr(1, 5) + " " + objectName(attr(line, "objIdRef")) + " in " +
                                           ticketMethod[thread + "/" + attr(line, "ticket")]);
            ++total;
        }
    }
    for (auto &[cls, n] : allocs) out["objAlloc"].push_back(cls + " " + std::to_string(n));
    return out;
}

int runJava(const std::string &cmd) {
    int st = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct TraceCase {
    const char *jdk, *mode;
    const char *workload; // the main class, from the tracework jar or the test's classes
    const char *profile;  // the profile file's text
    const char *end;      // the tracework program's "normal" end, or "throw" (uncaught exception)
    bool hiddenFrames;    // whether the VM's events report methods of hidden classes
};

const char *kNormal = "STACK_INFORMATION=normal\n";
const char *kContiguous = "STACK_INFORMATION=contiguous\nEXCEPTION_TRACING=true\n";
const char *kBoundary = "STACK_INFORMATION=boundary\nBOUNDARY_DEPTH=1\n";

class BciTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(BciTrace, InstrumentedTraceMatchesTheVmEventsTrace) {
    const TraceCase &c = GetParam();
    const int status = std::string(c.end) == "throw" ? 1 : 0;
    if (!fs::exists(fs::path(c.jdk) / "bin/java")) GTEST_SKIP() << c.jdk << " not installed";
    char tmpl[] = "/tmp/kobcitrace.XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    std::ofstream(dir / "filters.txt") << "java* * EXCLUDE\njdk* * EXCLUDE\nsun* * EXCLUDE\n";
    std::ofstream(dir / "stack.pro") << c.profile;
    auto cmd = [&](const char *env, const char *file) {
        return std::string("cd ") + dir.string() + " && env LD_LIBRARY_PATH=" KO_JTRACER_DIR " " + env + " " + c.jdk +
               "/bin/java -Xverify:all -Xrunjtracer:server=standalone,file=" + file + ",mode=" + c.mode +
               ",filters=filters.txt,profile=stack.pro -cp " KO_TRACEWORK_JAR ":" KO_BCI_CALLERS_CLASSES
               ":" KO_JTPROFILER_JAR " " + c.workload + " " + c.end;
    };
    ASSERT_EQ(runJava(cmd("KO_JVMPI_INSTRUMENT=on", "bci.trcxml")), status);
    ASSERT_EQ(runJava(cmd("KO_JVMPI_INSTRUMENT=off", "vm.trcxml")), status);
    size_t nb = 0, nv = 0, hb = 0, hv = 0;
    auto bci = methodRecords(dir / "bci.trcxml", nb, hb), vm = methodRecords(dir / "vm.trcxml", nv, hv);
    // The hidden classes (lambdas) never pass the class file load hook:
    // their methods are there all the same.
    if (c.hiddenFrames) {
        EXPECT_GT(hv, 0u);
        EXPECT_EQ(hb, hv);
    }
    const bool huge = std::string(c.workload) == "ko.bcitest.Huge";
    EXPECT_GT(nb, huge ? 10u : 300u);
    if (huge) {
        // The method the rewriter leaves alone (too large with the hooks)
        // reports through breakpoints: four calls, one through a loop back
        // to its first instruction, one ending in an exception.
        size_t picks = 0;
        for (auto &r : bci["main"]) picks += r == "> ko/bcitest/Huge.pick(I)I";
        EXPECT_EQ(picks, 4u);
    }
    EXPECT_EQ(nb, nv);
    // Full mode: the same objects of the workload's classes, whether the
    // VM's allocation events or the instrumented code report them.
    if (std::string(c.mode) == "full" && !huge) {
        EXPECT_FALSE(vm["objAlloc"].empty());
    }
    ASSERT_EQ(bci.size(), vm.size());
    for (auto &[thread, records] : vm) {
        const auto &other = bci[thread];
        ASSERT_EQ(other.size(), records.size()) << thread;
        for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(other[i], records[i]) << thread << " record " << i;
    }
    // Receivers are there in full mode, and in contiguous stacks callers of
    // excluded classes with theirs.
    if (std::string(c.mode) == "full" && !huge) { // its methods are static
        bool receiver = false, library = false;
        for (auto &[t, r] : bci)
            for (auto &s : r) {
                receiver = receiver || s.find(" on ") != std::string::npos;
                library = library || s.rfind("> java/util/HashMap.put(", 0) == 0;
            }
        EXPECT_TRUE(receiver);
        if (std::string(c.workload) == "ko.bcitest.Callers") {
            EXPECT_TRUE(library);
        }
    }
    if (std::string(c.workload) == "ko.bcitest.Callers") {
        // The callback's reports name the reporting frame, also when a
        // library method called the reporter.
        bool thrown = false, caught = false, failed = false;
        for (size_t i = 1; i < bci["main"].size(); ++i)
            failed = failed || (bci["main"][i - 1] == "> ko/bcitest/Callers$LibraryFails.-init-(I)V" &&
                                bci["main"][i] == "< ko/bcitest/Callers$LibraryFails.-init-(I)V");
        for (auto &s : bci["main"]) {
            auto is = [&](const char *kind, const char *in) {
                return s.rfind(kind, 0) == 0 && s.find(in) != std::string::npos;
            };
            thrown = thrown || is("throw ", " in ko/bcitest/Callers$Reporter.get()");
            caught = caught || is("catch ", " in ko/bcitest/Callers.boom()");
        }
        EXPECT_TRUE(thrown);
        EXPECT_TRUE(caught);
        std::string around;
        for (auto &r : bci["main"])
            if (r.find("Fails") != std::string::npos) around += r + "\n";
        EXPECT_TRUE(failed) << around;
    }
    fs::remove_all(dir);
}

constexpr const char *kTracework = "ko.tracework.Workload";
constexpr const char *kCallers = "ko.bcitest.Callers";

// The uncaught exception ends main through its catch-all exit.
INSTANTIATE_TEST_SUITE_P(
    JdksAndModes, BciTrace,
    ::testing::Values(TraceCase{kJdks[0], "full", kTracework, kNormal, "normal", true},
                      TraceCase{kJdks[0], "noObjectCorrelation", kTracework, kNormal, "normal", true},
                      TraceCase{kJdks[0], "noObjectCorrelation", kTracework, kNormal, "throw", true},
                      TraceCase{kJdks[0], "full", kCallers, kContiguous, "normal", false},
                      TraceCase{kJdks[0], "noObjectCorrelation", kCallers, kContiguous, "normal", false},
                      TraceCase{kJdks[0], "full", kTracework, kContiguous, "normal", true},
                      TraceCase{kJdks[0], "full", kTracework, kBoundary, "normal", true},
                      TraceCase{kJdks[0], "full", "ko.bcitest.Huge", kNormal, "normal", false},
                      TraceCase{kJdks[1], "full", kTracework, kNormal, "normal", true},
                      TraceCase{kJdks[1], "noObjectCorrelation", kTracework, kNormal, "normal", true},
                      TraceCase{kJdks[1], "noObjectCorrelation", kTracework, kNormal, "throw", true},
                      TraceCase{kJdks[1], "full", kTracework, kContiguous, "normal", true},
                      TraceCase{kJdks[1], "full", kCallers, kContiguous, "normal", false},
                      TraceCase{kJdks[1], "noObjectCorrelation", "ko.bcitest.Huge", kContiguous, "normal", false},
                      TraceCase{kJdks[1], "noObjectCorrelation", kCallers, kContiguous, "normal", false}));

} // namespace

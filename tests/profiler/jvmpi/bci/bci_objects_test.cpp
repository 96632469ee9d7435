// Objects in full mode while instrumented code reports the allocations
// (the VM's sampled allocations off) against the VM's allocation events
// (the instrumentation off): the objects workload makes objects through a
// chain of two constructors of included classes, reflection, clone,
// deserialisation, arrays made in an included method, and garbage that the
// collector frees. Both traces hold the same objAlloc records per class,
// every object is defined before a record names it, a constructed object
// is allocated once and before its first constructor's entry, and freed
// objects are reported.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "trace_reader.h"

namespace fs = std::filesystem;
using jtracertest::Record;

namespace {

const char *kJdks[] = {"/usr/lib/jvm/java-17-openjdk-amd64", "/usr/lib/jvm/temurin-25-jdk-amd64"};
constexpr const char *kPkg = "ko/bcitest/Objects$";

// Objects of the included classes, and arrays made by the arrays method
// (the thread's innermost written frame then): what both ways report. The
// VM's method events also report receivers of excluded methods, which the
// profiler then requests: class objects, and arrays made by library code
// under an included frame, appear in that trace only.
struct ObjectFacts {
    std::map<std::string, int> allocs; // "class" or "class[]" -> objAlloc count
    std::map<std::string, int> freed;  // class -> objFree count
    int derivedAllocs = 0;
    bool derivedBeforeCtor = false; // its objAlloc precedes the entry of Derived.<init> on it
};

ObjectFacts objectFacts(const std::vector<Record> &rs) {
    ObjectFacts f;
    std::map<std::string, std::string> classes, methods, objClass;
    std::map<std::string, std::vector<std::string>> stacks; // thread -> methods entered
    std::set<std::string> allocated;
    const std::string derivedInit = std::string(kPkg) + "Derived.-init-";
    for (const Record &r : rs) {
        if (r.name == "classDef") {
            classes[r["classId"]] = r["name"];
        } else if (r.name == "methodDef") {
            methods[r["methodId"]] = classes[r["classIdRef"]] + "." + r["name"];
        } else if (r.name == "objAlloc") {
            const std::string cls = classes[r["classIdRef"]];
            const bool array = r["isArray"] == "1";
            const auto &stack = stacks[r["threadIdRef"]];
            const bool inArrays = !stack.empty() && stack.back() == "ko/bcitest/Objects.arrays";
            objClass[r["objId"]] = cls;
            if (cls.rfind(kPkg, 0) == 0 || (array && inArrays)) ++f.allocs[cls + (array ? "[]" : "")];
            f.derivedAllocs += cls == std::string(kPkg) + "Derived";
            allocated.insert(r["objId"]);
        } else if (r.name == "methodEntry") {
            const std::string &m = methods[r["methodIdRef"]];
            stacks[r["threadIdRef"]].push_back(m);
            if (m == derivedInit) f.derivedBeforeCtor = allocated.count(r["objIdRef"]) != 0;
        } else if (r.name == "methodExit") {
            auto &stack = stacks[r["threadIdRef"]];
            if (!stack.empty()) stack.pop_back();
        } else if (r.name == "objFree") {
            ++f.freed[objClass[r["objIdRef"]]];
        }
    }
    return f;
}

int runJava(const std::string &cmd) {
    int st = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class BciObjects : public ::testing::TestWithParam<const char *> {};

TEST_P(BciObjects, InstrumentedAllocationsMatchTheVmAllocationEvents) {
    const std::string jdk = GetParam();
    if (!fs::exists(fs::path(jdk) / "bin/java")) GTEST_SKIP() << jdk << " not installed";
    char tmpl[] = "/tmp/kobciobjects.XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    std::ofstream(dir / "filters.txt") << "java* * EXCLUDE\njdk* * EXCLUDE\nsun* * EXCLUDE\n";
    std::ofstream(dir / "stack.pro") << "STACK_INFORMATION=normal\n";
    auto cmd = [&](const char *env, const char *file) {
        return "cd " + dir.string() + " && env LD_LIBRARY_PATH=" KO_JTRACER_DIR " " + env + " " + jdk +
               "/bin/java -Xverify:all -Xrunjtracer:server=standalone,file=" + file +
               ",mode=full,filters=filters.txt,profile=stack.pro -cp " KO_BCI_CALLERS_CLASSES " ko.bcitest.Objects";
    };
    ASSERT_EQ(runJava(cmd("KO_JVMPI_INSTRUMENT=on", "bci.trcxml")), 0);
    ASSERT_EQ(runJava(cmd("KO_JVMPI_INSTRUMENT=off", "vm.trcxml")), 0);
    auto bciRecords = jtracertest::readTrace((dir / "bci.trcxml").string());
    auto vmRecords = jtracertest::readTrace((dir / "vm.trcxml").string());
    for (auto *rs : {&bciRecords, &vmRecords}) {
        auto problems = jtracertest::undefinedReferences(*rs);
        EXPECT_TRUE(problems.empty()) << problems.size() << " undefined, first: " << problems.front();
    }
    ObjectFacts bci = objectFacts(bciRecords), vm = objectFacts(vmRecords);
    const std::string sheep = std::string(kPkg) + "Sheep", base = std::string(kPkg) + "Base";
    // Reflection, clone and deserialisation (no constructor of ours runs:
    // requested when first met, or the VM's own allocation) make three
    // sheep, each defined before its wool() entry names it; the garbage
    // loop 200 bases; the arrays method an int[16], a Sheep[4], a long[][]
    // and its two long[3].
    EXPECT_EQ(bci.derivedAllocs, 1);
    EXPECT_TRUE(bci.derivedBeforeCtor);
    EXPECT_EQ(bci.allocs[sheep], 3);
    EXPECT_EQ(bci.allocs[base], 200);
    EXPECT_EQ(bci.allocs[sheep + "[]"], 1);
    EXPECT_EQ(bci.allocs["int[]"], 1);
    EXPECT_EQ(bci.allocs["long[]"], 2);
    EXPECT_EQ(bci.allocs["[J[]"], 1);
    EXPECT_GT(bci.freed[base], 0);
    // The same objAlloc records per class as with the VM's events, but for
    // the clone, which JDK 25's allocation events report twice (two ids,
    // the receiver of its wool() the second).
    EXPECT_GE(vm.allocs[sheep], 3);
    vm.allocs[sheep] = bci.allocs[sheep];
    std::string diff;
    std::set<std::string> keys;
    for (auto *f : {&bci, &vm})
        for (auto &[k, n] : f->allocs) keys.insert(k);
    for (const std::string &k : keys)
        if (bci.allocs[k] != vm.allocs[k])
            diff += k + ": " + std::to_string(bci.allocs[k]) + " instrumented, " + std::to_string(vm.allocs[k]) + " VM\n";
    EXPECT_EQ(diff, "");
    EXPECT_GT(keys.size(), 5u);
    EXPECT_GT(vm.freed[base], 0);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Jdks, BciObjects, ::testing::ValuesIn(kJdks));

} // namespace

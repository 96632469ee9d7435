// The JVMTI layer under real JVMs: the test agent records what the layer
// delivers while Java workloads run; each test checks one group of events.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "dump_reader.h"
#include "jvm_run.h"
#include "ko_jvmpi.h"

using namespace kojvmpitest;

namespace {

// These come from the build as string macros: where the agent library lies, and the workload's
// compiled classes and sources. The sources are read too, so that expected line numbers follow
// edits to them.
const std::string kAgentDir = KO_TEST_AGENT_DIR;
const std::string kClasses = KO_WORKLOAD_CLASSES;
const std::string kSources = KO_WORKLOAD_SOURCES;

// One METHOD line of the log, with its class id already turned into a name. start and end are the
// first and last source line.
struct MethodDef {
    std::string className, name, signature;
    long start = 0, end = 0;
};

// The result of one VM run with indexes over its log. threadsByName and the results of lines()
// point into `log`, so the vector must not change once it is indexed. The temporary directory
// lives as long as the Run.
struct Run {
    TempDir dir;
    RunResult result;
    std::string logPath;
    std::vector<LogLine> log;
    std::map<std::string, uint32_t> classIds; // name -> id
    std::map<uint32_t, std::string> classNames;
    std::map<uint32_t, MethodDef> methods;
    std::map<std::string, const LogLine *> threadsByName; // THREAD_START lines

    // Returns pointers in log order. They lead into one vector, so comparing two of them tells
    // which line was written first.
    std::vector<const LogLine *> lines(const std::string &kind) const {
        std::vector<const LogLine *> out;
        for (const auto &l : log)
            if (l.kind == kind) out.push_back(&l);
        return out;
    }
    // Returns 0 for a class that was not announced, so a test that relies on the id has to rule
    // out 0 somewhere.
    uint32_t classId(const std::string &name) const {
        auto it = classIds.find(name);
        return it == classIds.end() ? 0 : it->second;
    }
    // The agent's env value for a thread, which ties events to it. The value can be reused after a
    // thread ends, so on its own it is not a unique name.
    std::string env(const std::string &threadName) const {
        auto it = threadsByName.find(threadName);
        return it == threadsByName.end() ? "" : (*it->second)["env"];
    }
    uint32_t tid(const std::string &threadName) const {
        auto it = threadsByName.find(threadName);
        return it == threadsByName.end() ? 0 : static_cast<uint32_t>(it->second->num("tid"));
    }
    std::string describe() const {
        return "exit " + std::to_string(result.exitCode) + "\nstderr:\n" + result.err + "\nstdout:\n" + result.out;
    }
};

// Runs the workload with the agent and indexes what it logged. The options are joined with a comma
// only if there are some: "events=threads" becomes "events=threads,out=<log>", and empty options
// become "out=<log>". The log is read after the VM has ended.
std::unique_ptr<Run> runWorkload(const Jdk &jdk, const std::string &loadOption, const std::string &agentOptions,
                                 const std::vector<std::string> &scenarios) {
    auto run = std::make_unique<Run>();
    run->logPath = run->dir.path() + "/agent.log";
    std::vector<std::string> args{loadOption + agentOptions + (agentOptions.empty() ? "" : ",") +
                                  "out=" + run->logPath, "-Xmx256m", "-cp", kClasses, "ko.work.Workload"};
    args.insert(args.end(), scenarios.begin(), scenarios.end());
    run->result = runJava(jdk, args, run->dir.path());
    run->log = readLog(run->logPath);
    for (const auto &l : run->log) {
        if (l.kind == "CLASS") {
            run->classIds[l["name"]] = static_cast<uint32_t>(l.num("id"));
            run->classNames[static_cast<uint32_t>(l.num("id"))] = l["name"];
        } else if (l.kind == "METHOD") {
            MethodDef m;
            // The class name is looked up at once, so a CLASS line has to come before the METHOD
            // lines of that class; otherwise className stays empty.
            m.className = run->classNames[static_cast<uint32_t>(l.num("class"))];
            m.name = l["name"];
            m.signature = l["sig"];
            std::string lines = l["lines"];
            m.start = std::strtol(lines.c_str(), nullptr, 10);
            // The search for the dash starts at index 1 to pass a leading minus sign. "12-18"
            // gives 12 and 18, and "-1--1" gives -1 and -1, because the dash at index 2 is the
            // separator.
            m.end = std::strtol(lines.c_str() + lines.find('-', 1) + 1, nullptr, 10);
            run->methods[static_cast<uint32_t>(l.num("id"))] = m;
        } else if (l.kind == "THREAD_START" && l["req"] == "0") {
            run->threadsByName[l["name"]] = &l;
        }
    }
    return run;
}

std::unique_ptr<Run> runXrun(const Jdk &jdk, const std::string &events, const std::vector<std::string> &scenarios) {
    return runWorkload(jdk, "-Xrunkotestagent:", "events=" + events, scenarios);
}

std::vector<std::string> sourceLines(const std::string &file) {
    std::vector<std::string> out{""}; // 1-based
    std::istringstream in(readFile(kSources + "/" + file));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Returns the 1-based number of the first line at or after `from` that contains the text, or -1.
// Callers that add 1 then get 0, which does not match a real line.
long lineOf(const std::vector<std::string> &src, const std::string &text, long from = 1) {
    for (long i = from; i < static_cast<long>(src.size()); ++i)
        if (src[static_cast<size_t>(i)].find(text) != std::string::npos) return i;
    return -1;
}

// Checks what a normal run has in common: exit code 0, a finished workload, no message of the
// layer, one start and one shutdown. The ASSERTs return from this helper only, so the calling test
// goes on after a failure here.
void expectCommonLifecycle(const Run &run) {
    EXPECT_EQ(run.result.exitCode, 0) << run.describe();
    EXPECT_NE(run.result.out.find("workload done"), std::string::npos) << run.describe();
    EXPECT_EQ(run.result.err.find("kojvmpi:"), std::string::npos) << "the layer reported a failure\n" << run.describe();
    auto init = run.lines("INIT_DONE"), down = run.lines("SHUT_DOWN");
    ASSERT_EQ(init.size(), 1u) << run.describe();
    ASSERT_EQ(down.size(), 1u) << run.describe();
    // Both pointers lead into run.log, so the smaller address is the earlier line.
    EXPECT_LT(init[0], down[0]);
    EXPECT_EQ(&run.log.back(), down[0]) << "nothing may follow the shutdown";
}

// The parameter is one JDK found on the machine; each test starts its own VM with it.
class JvmpiJvm : public ::testing::TestWithParam<Jdk> {};

TEST_P(JvmpiJvm, ThreadsClassesAllocationsFreesAndCollections) {
    auto run = runXrun(GetParam(), "threads+classes+alloc+free+gc+unload", {"threads", "alloc", "gc", "misc", "unload"});
    expectCommonLifecycle(*run);

    // Threads: names, group and parent group, and one end per start.
    for (const char *name : {"ko-t1", "ko-t2", "ko-t3"}) {
        auto it = run->threadsByName.find(name);
        ASSERT_NE(it, run->threadsByName.end()) << name;
        EXPECT_EQ((*it->second)["group"], "ko-group");
        EXPECT_EQ((*it->second)["parent"], "main");
    }
    ASSERT_TRUE(run->threadsByName.count("ko-alloc"));
    EXPECT_EQ((*run->threadsByName["ko-alloc"])["group"], "main");
    EXPECT_EQ((*run->threadsByName["ko-alloc"])["parent"], "system");
    std::map<std::string, int> open; // env -> started, not yet ended
    std::set<std::string> endedWorkers;
    for (const auto &l : run->log) {
        if (l.kind == "THREAD_START" && l["req"] == "0") {
            // The old value must be 0 at a start and 1 at an end. A reused env is therefore fine,
            // as long as the earlier thread has ended: 0 to 1, back to 0, then to 1 again.
            EXPECT_EQ(open[l["env"]]++, 0) << "second start without an end: " << l.raw;
        } else if (l.kind == "THREAD_END") {
            EXPECT_EQ(open[l["env"]]--, 1) << "end without a start: " << l.raw;
        }
    }
    for (const char *name : {"ko-t1", "ko-t2", "ko-t3", "ko-alloc"}) {
        // A worker's env may be reused by a later thread: count its ends.
        const LogLine *start = run->threadsByName[name];
        bool ended = false;
        // Comparing addresses with the start line skips ends that belong to an earlier thread with
        // the same env.
        for (auto it = run->log.begin(); it != run->log.end(); ++it)
            if (&*it > start && it->kind == "THREAD_END" && (*it)["env"] == (*start)["env"]) {
                ended = true;
                break;
            }
        EXPECT_TRUE(ended) << name;
    }

    // Classes: each announced once, with methods, signatures and line ranges.
    std::set<uint32_t> announced;
    for (const LogLine *l : run->lines("CLASS")) {
        // Requested load events may repeat a class, so only the spontaneous ones must be unique.
        if ((*l)["req"] == "0") {
            EXPECT_TRUE(announced.insert(static_cast<uint32_t>(l->num("id"))).second) << l->raw;
        }
    }
    for (const char *c : {"ko/work/Workload", "ko/work/Calls", "ko/work/Garbage", "ko/work/KoProbe"})
        EXPECT_NE(run->classId(c), 0u) << c;
    auto src = sourceLines("Calls.java");
    // The constructor's code is expected to start on the line of the class declaration; the check
    // on <init> below uses it.
    long classLine = lineOf(src, "final class Calls");
    struct Expect {
        const char *name, *sig, *decl;
        bool voidBody;
    };
    const Expect expected[] = {{"outer", "(I)V", "void outer(int i)", true},
                               {"inner", "(I)V", "void inner(int i)", true},
                               {"helper", "(I)I", "static int helper(int i)", false},
                               {"thrower", "(I)V", "void thrower(int i)", false},
                               {"total", "()I", "int total()", false}};
    for (const Expect &e : expected) {
        long decl = lineOf(src, e.decl);
        long end = decl + 1;
        if (e.voidBody) // the implicit return sits on the method's closing brace
            while (end < static_cast<long>(src.size()) && src[static_cast<size_t>(end)] != "    }") ++end;
        int found = 0;
        for (const auto &[id, m] : run->methods) {
            if (m.className != "ko/work/Calls" || m.name != e.name) continue;
            ++found;
            EXPECT_EQ(m.signature, e.sig) << e.name;
            EXPECT_EQ(m.start, decl + 1) << e.name;
            EXPECT_EQ(m.end, end) << e.name;
        }
        // Exactly one match is wanted: a method without a METHOD line fails, and so does one
        // logged under two ids.
        EXPECT_EQ(found, 1) << e.name;
    }
    bool ctor = false;
    for (const auto &[id, m] : run->methods)
        if (m.className == "ko/work/Calls" && m.name == "<init>") {
            ctor = true;
            EXPECT_EQ(m.signature, "()V");
            EXPECT_EQ(m.start, classLine);
        }
    EXPECT_TRUE(ctor);
    for (const LogLine *l : run->lines("CLASS"))
        if ((*l)["name"] == "ko/work/Calls") {
            EXPECT_EQ((*l)["src"], "Calls.java");
            EXPECT_EQ((*l)["instances"], "1");
            // The five methods of the table above and the constructor.
            EXPECT_EQ((*l)["methods"], "6");
        }
    bool totalField = false;
    for (const LogLine *l : run->lines("FIELD"))
        if (l->num("class") == run->classId("ko/work/Calls"))
            totalField = (*l)["kind"] == "i" && (*l)["name"] == "total" && (*l)["sig"] == "I";
    EXPECT_TRUE(totalField);

    // Allocations of the ko-alloc thread: known counts, classes and sizes.
    const uint32_t garbage = run->classId("ko/work/Garbage");
    const std::string allocEnv = run->env("ko-alloc");
    std::set<uint32_t> garbageIds;
    int ints = 0, garbageArrays = 0;
    std::set<long> garbageSizes;
    for (const LogLine *l : run->lines("ALLOC")) {
        // Other threads allocate too; the env filter keeps their objects out of the counts.
        if ((*l)["env"] != allocEnv) continue;
        long arr = static_cast<long>(l->num("arr")), size = static_cast<long>(l->num("size"));
        // The arr value separates a plain object from an array: the same class id stands for an
        // instance with JVMPI_NORMAL_OBJECT and for an array of that class with JVMPI_CLASS.
        if (l->num("class") == garbage && arr == JVMPI_NORMAL_OBJECT) {
            garbageIds.insert(static_cast<uint32_t>(l->num("id")));
            garbageSizes.insert(size);
        } else if (arr == JVMPI_INT && size >= 56 && size <= 64) {
            ++ints;
        } else if (arr == JVMPI_CLASS && l->num("class") == garbage) {
            EXPECT_TRUE(size == 40 || size == 56) << l->raw;
            ++garbageArrays;
        }
    }
    EXPECT_GE(garbageIds.size(), 1000u);
    // Object layout differs between VMs, so two sizes are accepted, but all instances within one
    // run must have the same size.
    ASSERT_EQ(garbageSizes.size(), 1u);
    EXPECT_TRUE(*garbageSizes.begin() == 16 || *garbageSizes.begin() == 24);
    EXPECT_GE(ints, 100);
    EXPECT_GE(garbageArrays, 50);

    // Every dead Garbage object was reported freed.
    std::set<uint32_t> freed;
    for (const LogLine *l : run->lines("FREE")) freed.insert(static_cast<uint32_t>(l->num("id")));
    size_t missing = 0;
    // Counts the ids without a FREE line instead of stopping at the first, so a failure shows how
    // many are lost.
    for (uint32_t id : garbageIds) missing += freed.count(id) ? 0 : 1;
    EXPECT_EQ(missing, 0u);

    // Collections: start and finish alternate, with heap figures.
    int gcs = 0;
    bool inGc = false;
    for (const auto &l : run->log) {
        if (l.kind == "GC_START") {
            EXPECT_FALSE(inGc) << "two starts in a row";
            inGc = true;
        } else if (l.kind == "GC_FINISH") {
            EXPECT_TRUE(inGc) << "finish without start";
            inGc = false;
            ++gcs;
            EXPECT_GT(l.num("total"), 0u);
            EXPECT_GT(l.num("used"), 0u);
            EXPECT_GT(l.num("objs"), 0u);
        }
    }
    // A collection that was started must also have finished by the end of the log.
    EXPECT_FALSE(inGc);
    EXPECT_GE(gcs, 4);

    // A class whose loader is gone is reported unloaded.
    uint32_t unloadable = run->classId("ko/work/Unloadable");
    // Without this check an unknown class would give id 0, and the search below would look for the
    // wrong thing.
    ASSERT_NE(unloadable, 0u);
    bool unloaded = false;
    for (const LogLine *l : run->lines("CLASS_UNLOAD")) unloaded = unloaded || l->num("id") == unloadable;
    EXPECT_TRUE(unloaded);

    auto misc = run->lines("MISC");
    ASSERT_EQ(misc.size(), 1u);
    EXPECT_EQ((*misc[0])["cpu"], "1");
    EXPECT_EQ((*misc[0])["tls"], "1");
    EXPECT_EQ(misc[0]->num("thread"), run->tid("main"));
    auto misc2 = run->lines("MISC2");
    ASSERT_EQ(misc2.size(), 1u);
    EXPECT_EQ((*misc2[0])["request"], "0");
    EXPECT_EQ((*misc2[0])["created"], "0");
    EXPECT_EQ((*misc2[0])["ran"], "1") << "the system thread ran its function";
    bool requestedStart = false;
    for (const LogLine *l : run->lines("THREAD_START"))
        requestedStart = requestedStart || ((*l)["req"] == "1" && (*l)["name"] == "main" && l->num("tid") == run->tid("main"));
    EXPECT_TRUE(requestedStart);
}

// Replays the log as one call stack per thread, then checks how often methods ran, on which
// object, and the stack the agent captured.
TEST_P(JvmpiJvm, MethodEntriesExitsReceiversAndCallTraces) {
    auto run = runXrun(GetParam(), "threads+methods", {"calls", "trace"});
    expectCommonLifecycle(*run);

    // Every exit matches the innermost open entry of its thread.
    std::map<std::string, std::vector<uint32_t>> stacks;
    std::map<std::string, int> entries, exits;
    std::map<std::string, std::set<unsigned long>> receivers;
    for (const auto &l : run->log) {
        if (l.kind != "ENTRY" && l.kind != "EXIT") continue;
        uint32_t mid = static_cast<uint32_t>(l.num("mid"));
        auto m = run->methods.find(mid);
        // The id must have been announced by a METHOD line; otherwise the event cannot be named.
        ASSERT_NE(m, run->methods.end()) << "unnamed method " << l.raw;
        std::string name = m->second.className + "." + m->second.name;
        auto &stack = stacks[l["env"]];
        if (l.kind == "ENTRY") {
            stack.push_back(mid);
            ++entries[name];
            receivers[name].insert(l.num("recv"));
        } else {
            // Has to be an ASSERT: back() on an empty vector is undefined.
            ASSERT_FALSE(stack.empty()) << l.raw;
            // With entries 5 and 7 open, the next exit must be 7 and then 5. Any other order means
            // that an exit was lost or given to the wrong method.
            EXPECT_EQ(stack.back(), mid) << l.raw;
            stack.pop_back();
            ++exits[name];
        }
    }
    // A frame left over here is an entry whose exit was not reported before the VM went down.
    for (const auto &[env, stack] : stacks) EXPECT_TRUE(stack.empty()) << env;
    const std::pair<const char *, int> counts[] = {{"ko/work/Calls.outer", 10},  {"ko/work/Calls.inner", 20},
                                                   {"ko/work/Calls.helper", 10}, {"ko/work/Calls.thrower", 10},
                                                   {"ko/work/Calls.<init>", 1},  {"ko/work/Traces.a", 1}};
    for (const auto &[name, n] : counts) {
        EXPECT_EQ(entries[name], n) << name;
        EXPECT_EQ(exits[name], n) << name;
    }
    // Instance methods carry the one Calls object, static methods none.
    std::set<unsigned long> calls = receivers["ko/work/Calls.<init>"];
    // One constructor call gives one receiver id. The instance methods are then compared with this
    // whole set, so a second object or a changed id would fail.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(*calls.begin(), 0u);
    for (const char *m : {"ko/work/Calls.outer", "ko/work/Calls.inner", "ko/work/Calls.thrower"})
        EXPECT_EQ(receivers[m], calls) << m;
    EXPECT_EQ(receivers["ko/work/Calls.helper"], std::set<unsigned long>{0});
    EXPECT_EQ(receivers["ko/work/Workload.main"], std::set<unsigned long>{0});

    // The call trace taken in KoProbe.point matches the Java stack.
    auto traces = run->lines("TRACE");
    ASSERT_EQ(traces.size(), 1u) << run->describe();
    // The frames are words without =, which readLog does not keep as pairs, so they are read from
    // the raw line.
    std::istringstream words(traces[0]->raw);
    std::string w;
    std::vector<std::pair<std::string, long>> frames;
    words >> w >> w; // TRACE n=..
    while (words >> w) {
        auto m = run->methods.find(static_cast<uint32_t>(std::stoul(w)));
        ASSERT_NE(m, run->methods.end()) << w;
        frames.emplace_back(m->second.className + "." + m->second.name, std::stol(w.substr(w.find(':') + 1)));
    }
    auto src = sourceLines("Traces.java");
    auto main = sourceLines("Workload.java");
    // The innermost frame comes first. The probe's own frame is expected to carry the line number
    // -1, and main is expected at the line of its case label.
    const std::vector<std::pair<std::string, long>> want = {
        {"ko/work/KoProbe.point", -1},
        {"ko/work/Traces.c", lineOf(src, "static void c()") + 1},
        {"ko/work/Traces.b", lineOf(src, "static void b()") + 1},
        {"ko/work/Traces.a", lineOf(src, "static void a()") + 1},
        {"ko/work/Workload.main", lineOf(main, "case \"trace\"")}};
    // The whole list is compared, so an extra frame above or below the workload's calls fails too.
    EXPECT_EQ(frames, want);
}

// Reads the dumps back from the files the agent named in its log, then checks them against the
// known objects of the workload. The class ids and shapes come from the same run, because ids mean
// nothing outside it.
TEST_P(JvmpiJvm, HeapDumpsAtBothLevelsAndRequestedEvents) {
    auto run = runXrun(GetParam(), "threads+classes", {"list", "request"});
    expectCommonLifecycle(*run);
    std::string dump0, dump1;
    for (const LogLine *l : run->lines("HEAP")) {
        if ((*l)["level"] == "0") dump0 = readFile((*l)["file"]);
        if ((*l)["level"] == "1") {
            dump1 = readFile((*l)["file"]);
            EXPECT_EQ((*l)["parse"], "ok") << "the agent's own read of the dump";
        }
    }
    for (const LogLine *l : run->lines("HEAP_REQUEST")) EXPECT_EQ((*l)["rc"], "0");
    ASSERT_FALSE(dump0.empty()) << run->describe();
    ASSERT_FALSE(dump1.empty()) << run->describe();

    std::map<uint32_t, std::pair<uint32_t, uint32_t>> shapes;
    // parseLevel1 needs the number of interfaces and reference statics of every dumped class. They
    // come from the CLASS lines, so the run must record class events; a dumped class without such
    // a line stops the parse.
    for (const LogLine *l : run->lines("CLASS"))
        shapes[static_cast<uint32_t>(l->num("id"))] = {static_cast<uint32_t>(l->num("ifaces")),
                                                       static_cast<uint32_t>(l->num("refstatics"))};
    Level1 heap;
    std::string error;
    ASSERT_TRUE(parseLevel1(
        dump1,
        [&](uint32_t id, uint32_t &ifaces, uint32_t &statics) {
            auto it = shapes.find(id);
            if (it == shapes.end()) return false;
            ifaces = it->second.first;
            statics = it->second.second;
            return true;
        },
        heap, &error))
        << error;

    // The 1000-node list: 1000 instances, exactly 999 node-to-node references.
    const uint32_t node = run->classId("ko/work/Node");
    std::set<uint32_t> nodes;
    for (const auto &[id, in] : heap.instances)
        if (in.classId == node) nodes.insert(id);
    EXPECT_EQ(nodes.size(), 1000u);
    int refs = 0;
    for (uint32_t id : nodes) {
        const auto &v = heap.instances[id].values;
        ASSERT_EQ(v.size(), 1u) << "Node has one reference field";
        // Every node but the last points to another node. The last one holds 0, which is not a
        // node id, so 1000 nodes give 999.
        refs += nodes.count(v[0]) ? 1 : 0;
    }
    EXPECT_EQ(refs, 999);
    // The list hangs off Workload's first reference static; walking it visits every node.
    const uint32_t workload = run->classId("ko/work/Workload");
    ASSERT_TRUE(heap.classes.count(workload));
    ASSERT_FALSE(heap.classes[workload].statics.empty());
    std::set<uint32_t> walked;
    // Stops at a null reference, and also at a node already visited, so a cycle in the data cannot
    // hang the test.
    for (uint32_t at = heap.classes[workload].statics[0]; at && walked.insert(at).second;)
        at = heap.instances.count(at) ? heap.instances[at].values.at(0) : 0;
    EXPECT_EQ(walked, nodes);

    // Field order: the class's own reference fields, then its superclass's;
    // static values in the class dump.
    const uint32_t derived = run->classId("ko/work/Derived");
    ASSERT_TRUE(heap.classes.count(derived));
    EXPECT_EQ(heap.classes[derived].super, run->classId("ko/work/Base"));
    std::vector<std::string> slotClasses;
    for (const auto &[id, in] : heap.instances)
        if (in.classId == derived)
            for (uint32_t v : in.values) slotClasses.push_back(heap.instances.count(v) ? run->classNames[heap.instances[v].classId] : "?");
    EXPECT_EQ(slotClasses, (std::vector<std::string>{"ko/work/MarkA", "ko/work/MarkB", "ko/work/MarkC"}));
    ASSERT_EQ(heap.classes[derived].statics.size(), 1u);
    uint32_t s = heap.classes[derived].statics[0];
    EXPECT_EQ(heap.instances.count(s) ? run->classNames[heap.instances[s].classId] : "?", "ko/work/MarkS");
    const uint32_t konst = run->classId("ko/work/Konst");
    ASSERT_TRUE(heap.classes.count(konst));
    ASSERT_EQ(heap.classes[konst].statics.size(), 1u);
    EXPECT_NE(heap.classes[konst].statics[0], 0u);

    // Constant pools: the resolved entries that are heap objects, a class
    // Workload instantiates and a string literal it loads.
    bool nodeEntry = false, literal = false;
    for (const DumpPoolEntry &e : heap.classes[workload].pool) {
        EXPECT_GT(e.index, 0u);
        if (e.type == JVMPI_CLASS) nodeEntry |= e.id == node;
        // A JVMPI_NORMAL_OBJECT entry is looked up among the dumped instances to learn its class;
        // one without an instance record is passed over.
        if (e.type == JVMPI_NORMAL_OBJECT && heap.instances.count(e.id))
            literal |= run->classNames[heap.instances[e.id].classId] == "java/lang/String";
    }
    EXPECT_TRUE(nodeEntry) << heap.classes[workload].pool.size() << " pool entries";
    EXPECT_TRUE(literal) << heap.classes[workload].pool.size() << " pool entries";

    // Arrays: Workload's statics list, derived, ints, objects, LOCK in field order.
    const auto &ws = heap.classes[workload].statics;
    // Only reference statics are listed, so the indexes used below depend on the field order in
    // Workload: 2 is ints and 3 is objects. Adding a reference static in front of them shifts
    // both.
    ASSERT_EQ(ws.size(), 5u);
    ASSERT_TRUE(heap.primArrays.count(ws[2]));
    EXPECT_EQ(heap.primArrays[ws[2]].count, 3u);
    EXPECT_EQ(heap.primArrays[ws[2]].type, JVMPI_INT);
    ASSERT_TRUE(heap.objArrays.count(ws[3]));
    const DumpObjArray &arr = heap.objArrays[ws[3]];
    EXPECT_EQ(arr.elementClass, run->classId("java/lang/Object"));
    ASSERT_EQ(arr.elements.size(), 3u);
    EXPECT_EQ(run->classNames[heap.instances[arr.elements[0]].classId], "ko/work/MarkA");
    // A null element is dumped as id 0 and keeps its place in the array.
    EXPECT_EQ(arr.elements[1], 0u);
    EXPECT_EQ(run->classNames[heap.instances[arr.elements[2]].classId], "ko/work/MarkB");

    // Roots: the main thread's frames hold the list while it is dumped.
    bool frameRoot = false;
    // The root's thread value is compared with the id from the main thread's start event, so both
    // must use the same numbering.
    for (const DumpRoot &r : heap.roots) frameRoot = frameRoot || (r.type == JVMPI_GC_ROOT_JAVA_FRAME && r.thread == run->tid("main"));
    EXPECT_TRUE(frameRoot);

    // Level 0 lists the live objects, the nodes among them.
    std::vector<std::pair<int, uint32_t>> entries;
    ASSERT_TRUE(parseLevel0(dump0, entries));
    std::map<uint32_t, int> kinds;
    for (const auto &[kind, id] : entries) kinds[id] = kind;
    size_t listed = 0;
    // The count is tested first, so looking up a missing node does not add it to the map.
    for (uint32_t id : nodes) listed += kinds.count(id) && kinds[id] == JVMPI_NORMAL_OBJECT ? 1 : 0;
    EXPECT_EQ(listed, nodes.size());
    EXPECT_EQ(kinds[ws[2]], JVMPI_INT);
    // An object array is listed with the kind JVMPI_CLASS, a primitive array with the type of its
    // elements.
    EXPECT_EQ(kinds[ws[3]], JVMPI_CLASS);

    // Requested events arrive synchronously with the requested flag.
    auto req = run->lines("REQUEST");
    ASSERT_EQ(req.size(), 1u) << run->describe();
    EXPECT_EQ((*req[0])["roundtrip"], "1");
    // This id joins the lines of one request: the object named here must appear in an ALLOC line
    // whose class is the marker.
    const unsigned long obj = req[0]->num("obj");
    const uint32_t marker = run->classId("ko/work/Marker");
    bool alloc = false, cls = false;
    for (const LogLine *l : run->lines("ALLOC"))
        if (l->num("id") == obj) {
            // The req value tells a requested event from a spontaneous one; sync is the agent's
            // own mark that it came during the request.
            alloc = (*l)["req"] == "1" && (*l)["sync"] == "1" && l->num("class") == marker;
            EXPECT_TRUE(l->num("size") == 24 || l->num("size") == 32) << l->raw;
        }
    for (const LogLine *l : run->lines("CLASS"))
        if (l->num("id") == marker && (*l)["req"] == "1") cls = (*l)["sync"] == "1" && (*l)["name"] == "ko/work/Marker";
    EXPECT_TRUE(alloc);
    EXPECT_TRUE(cls);
    auto done = run->lines("REQUEST_DONE");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]->num("class"), marker);
    // The two return codes of the requests, both 0 for success.
    EXPECT_EQ((*done[0])["rc"], "0,0");
}

// Runs contention, a timed wait, suspension and a data-dump signal in one VM, and matches the
// threads by their names from the workload.
TEST_P(JvmpiJvm, MonitorContentionWaitsAndThreadControl) {
    auto run = runXrun(GetParam(), "threads+monitors+datadump", {"monitors", "waits", "status", "quit"});
    expectCommonLifecycle(*run);
    const std::string contender = run->env("ko-contender"), waiter = run->env("ko-waiter");
    auto enters = run->lines("MON_ENTER");
    // Exactly one contended enter is expected in the whole run, so contention on another monitor
    // the agent sees would fail the test as well.
    ASSERT_EQ(enters.size(), 1u) << run->describe();
    EXPECT_EQ((*enters[0])["env"], contender);
    // The owner is the thread that holds the lock, while env on the same line is the thread that
    // wants it.
    EXPECT_EQ(enters[0]->num("owner"), run->tid("ko-holder"));
    const unsigned long lock = enters[0]->num("obj");
    EXPECT_NE(lock, 0u);
    auto entered = run->lines("MON_ENTERED");
    ASSERT_EQ(entered.size(), 1u);
    EXPECT_EQ((*entered[0])["env"], contender);
    EXPECT_EQ(entered[0]->num("obj"), lock);
    bool lockClass = false;
    for (const LogLine *l : run->lines("ALLOC"))
        if (l->num("id") == lock) lockClass = (*l)["req"] == "1" && l->num("class") == run->classId("ko/work/Workload$Lock");
    EXPECT_TRUE(lockClass) << "the contended object is the workload's lock";

    auto waits = run->lines("WAIT"), waited = run->lines("WAITED");
    ASSERT_EQ(waits.size(), 1u);
    ASSERT_EQ(waited.size(), 1u);
    EXPECT_EQ((*waits[0])["env"], waiter);
    EXPECT_EQ((*waited[0])["env"], waiter);
    EXPECT_EQ(waits[0]->num("timeout"), 100u);
    EXPECT_EQ(waited[0]->num("timeout"), 100u);
    EXPECT_NE(waits[0]->num("obj"), 0u);
    // Both ends of the wait must name the same object, which ties WAITED to its WAIT.
    EXPECT_EQ(waits[0]->num("obj"), waited[0]->num("obj"));

    EXPECT_EQ(run->lines("DATA_DUMP").size(), 1u) << "SIGQUIT is a data-dump request";

    auto status = run->lines("STATUS");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ((*status[0])["found"], "1");
    // Only the suspended bit is tested, because the other bits depend on what the thread is doing
    // at that moment. It must be clear, then set, then clear again.
    EXPECT_EQ(status[0]->num("before") & JVMPI_THREAD_SUSPENDED, 0u);
    EXPECT_NE(status[0]->num("suspended") & JVMPI_THREAD_SUSPENDED, 0u);
    EXPECT_EQ(status[0]->num("resumed") & JVMPI_THREAD_SUSPENDED, 0u);
    auto other = run->lines("OTHER_TRACE");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_GT(other[0]->num("n"), 0u);
    EXPECT_EQ((*other[0])["top"], "ko/work/Workload") << "the spinning lambda's frame";
}

// The agent is told to fail while it starts. The VM must then exit with an error before the
// workload runs. There is no agent log to index, so runJava is called directly.
TEST_P(JvmpiJvm, AFailingStartUpRefusesTheVm) {
    TempDir dir;
    RunResult r = runJava(GetParam(), {"-Xrunkotestagent:fail=bad-option", "-cp", kClasses, "ko.work.Workload", "misc"},
                          dir.path());
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("kotestagent: refusing to start: bad-option"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("workload done"), std::string::npos);
}

TEST_P(JvmpiJvm, ProfilerExitEndsTheVmWithItsCodeAfterTheShutdownEvent) {
    auto run = runXrun(GetParam(), "threads", {"exit", "misc"});
    // expectCommonLifecycle does not fit here: it wants exit code 0 and a finished workload, while
    // this run ends early with code 3.
    EXPECT_EQ(run->result.exitCode, 3) << run->describe();
    EXPECT_EQ(run->result.out.find("workload done"), std::string::npos);
    EXPECT_EQ(run->lines("SHUT_DOWN").size(), 1u);
    // The agent would log this line if its exit call came back, so there must be none.
    EXPECT_TRUE(run->lines("EXIT_RETURNED").empty());
}

TEST_P(JvmpiJvm, ClassLoadHookSeesClassBytesAndMayReplaceThem) {
    auto run = runXrun(GetParam(), "hook+threads", {"threads", "misc"});
    expectCommonLifecycle(*run);
    auto counts = run->lines("COUNTS");
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_GT(counts[0]->num("hooks"), 3u) << "at least the workload's classes";
    EXPECT_GT(counts[0]->num("hookbytes"), 1000u);
    // The class can only be announced if the VM accepted the bytes that the hook handed back.
    EXPECT_NE(run->classId("ko/work/Calls"), 0u) << "classes load from the handler's copy";
}

TEST_P(JvmpiJvm, AgentpathAndAgentlibLoadTheSameEntry) {
    // Here the options follow an equals sign, while -Xrun takes them after a colon; runWorkload
    // adds them directly to this text.
    const std::string path = "-agentpath:" + kAgentDir + "/libkotestagent.so=";
    for (const std::string &load : {path, std::string("-agentlib:kotestagent=")}) {
        auto run = runWorkload(GetParam(), load, "events=threads", {"misc"});
        expectCommonLifecycle(*run);
        auto loaded = run->lines("LOADED");
        ASSERT_EQ(loaded.size(), 1u) << load;
        EXPECT_NE(loaded[0]->raw.find("events=threads"), std::string::npos) << "options arrive unchanged";
    }
}

// findJdks may find nothing, and gtest would otherwise report a suite without parameters as a
// failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(JvmpiJvm);
// The names read Jdk17 or Jdk25. They have to be unique, which holds because findJdks returns one
// JDK for a major version.
INSTANTIATE_TEST_SUITE_P(Jdks, JvmpiJvm, ::testing::ValuesIn(findJdks()),
                         [](const ::testing::TestParamInfo<Jdk> &info) { return "Jdk" + std::to_string(info.param.major); });

// The agent library exports the agent entry only: a JVM_OnLoad export would
// make -Xrun call it in a phase without JVMTI.
TEST(JvmpiAgentLibrary, ExportsAgentOnLoadButNotJvmOnLoad) {
    // RTLD_NOW resolves the library's functions at once, so an undefined symbol fails here with a
    // message from dlerror.
    void *lib = dlopen((kAgentDir + "/libkotestagent.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_NE(dlsym(lib, "Agent_OnLoad"), nullptr);
    // dlsym on a handle also searches the libraries it depends on, so none of those may export
    // JVM_OnLoad either.
    EXPECT_EQ(dlsym(lib, "JVM_OnLoad"), nullptr);
    dlclose(lib);
}

} // namespace

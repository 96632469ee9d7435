// Heap dumps taken through the real daemon: a JVM launched by koserver holds
// a heap of known shape (a list of 1000 nodes, ten trees of seven nodes)
// and the controller's custom commands dump it. In mode heap the analysed
// dumps arrive as trace records on the client's data socket; in mode
// optHeap the agent answers each dump request and writes optimized dump
// files that the reader parses. Names the controller sets for those files
// must be plain names.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "heap_file.h"
#include "heap_graph.h"
#include "launch/launch_support.h"
#include "profiler_support.h"

using namespace ptest;
using koe2e::Client;
using koe2e::Daemon;
using koe2e::DaemonOptions;
using koe2e::TempDir;
using kojvmpitest::Jdk;
using namespace std::chrono_literals;

namespace {

bool endsWith(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool exists(const std::string &path) { return std::filesystem::exists(path); }

// What one analysed dump of the trace says, by the kind of the objects
// ("list", "tree", "class" for a class object): edges "owner->target"
// ("array" in front for an element of an object array), the roots by
// "TYPE kind", and the firstSeenIndex values of references to list nodes.
struct DumpFacts {
    std::string id, name;
    std::map<std::string, int> edges;
    std::map<std::string, int> roots;
    std::set<std::string> listFirstSeen;
};

struct HeapFacts {
    std::vector<DumpFacts> dumps;
    int listFrees = 0;
};

HeapFacts heapFacts(const std::vector<jtracertest::Record> &rs) {
    HeapFacts f;
    std::map<std::string, std::string> classes, objects;
    auto kind = [&](const std::string &objId) -> std::string {
        const std::string &c = objects[objId];
        if (endsWith(c, "$ListNode")) return "list";
        if (endsWith(c, "$TreeNode")) return "tree";
        if (c == "java/lang/Class") return "class";
        return c.empty() ? "?" : c;
    };
    for (const jtracertest::Record &r : rs) {
        if (r.name == "classDef") {
            classes[r["classId"]] = r["name"];
        } else if (r.name == "objAlloc") {
            objects[r["objId"]] = classes[r["classIdRef"]];
        } else if (r.name == "heapDumpDef") {
            f.dumps.push_back({r["heapDumpId"], r["name"], {}, {}, {}});
        } else if (r.name == "objFree") {
            f.listFrees += kind(r["objIdRef"]) == "list";
        } else if (f.dumps.empty()) {
            continue;
        } else if (r.name == "objReference") {
            const std::string target = kind(r["targetObjIdRef"]);
            ++f.dumps.back().edges[(r.has("objArrayIndex") ? "array" : "") + kind(r["ownerObjIdRef"]) + "->" + target];
            if (target == "list") f.dumps.back().listFirstSeen.insert(r["firstSeenIndex"]);
        } else if (r.name == "gcRoot") {
            ++f.dumps.back().roots[r["type"] + " " + (r.has("objIdRef") ? kind(r["objIdRef"]) : "class")];
        }
    }
    return f;
}

class HeapDaemon : public ::testing::TestWithParam<Jdk> {
protected:
    TempDir dir;
    const std::string stop = dir.path() + "/stop";
    Daemon daemon{options()};
    Client client{daemon};
    uint32_t pid = 0;

    static DaemonOptions options() {
        DaemonOptions o;
        o.body = daemonBody(kojvmpitest::findJdks());
        return o;
    }
    void launch(const std::string &agentOption, uint16_t consolePort = 0, const std::vector<std::string> &env = {}) {
        Launched l = launchJavaAndAttach(client, GetParam().major, agentOption,
                                         "-cp " KO_HEAPWORK_CLASSPATH " ko.heapwork.HeapWork wait " + stop, dir.path(),
                                         consolePort, env);
        pid = l.pid;
    }
    void custom(uint32_t context, const std::string &text) {
        client.send(koe2e::customCommand(CMD_CUSTOM, context, pid, kAgent, text));
    }
    void setOption(const std::string &name, const std::string &value) {
        client.send(koe2e::nvPair(3, pid, kAgent, "SETOPTION", name, value));
    }
    // Drops the program's list (its static and its local).
    bool dropList() {
        touch(stop + ".drop");
        return waitUntil([&] { return exists(stop + ".dropped"); });
    }
    bool endProgram() {
        touch(stop);
        return static_cast<bool>(client.waitFor(CMD_PROCESS_EXITED, 60s));
    }
};

// In mode heap: ANALYSEHEAP reproduces the graph and its roots, the dump
// numbers count from the last MARKHEAP, and once the list is dropped RUNGC
// collects it: its nodes are reported freed and the next dump has none.
TEST_P(HeapDaemon, AnalysedDumpsThroughTheDaemonFollowTheHeap) {
    koe2e::writeFile(dir.path() + "/filters.txt", "java.* * EXCLUDE\njdk.* * EXCLUDE\nsun.* * EXCLUDE\n");
    launch("-Xrunjtracer:server=controlled,mode=heap,filters=" + dir.path() + "/filters.txt");
    ASSERT_NE(pid, 0u) << daemon.serviceLog();
    setOption("TRACK_GC_EVENT_TYPES", "frees"); // mode heap traces moves only by default
    TraceSocket trace;
    client.send(startRemote(4, pid, trace.port()));
    ASSERT_TRUE(trace.accept()) << daemon.serviceLog();
    custom(5, "RESUME");
    ASSERT_TRUE(waitUntil([&] { return exists(stop + ".ready"); })) << daemon.serviceLog();

    // A dump is complete once its tree edges are in: the list's nodes are
    // older, so their records come first.
    auto analysed = [&](size_t n) {
        HeapFacts f;
        waitUntil([&] {
            f = heapFacts(records(trace.lines()));
            return f.dumps.size() >= n && f.dumps[n - 1].edges["tree->tree"] >= 60 &&
                   f.dumps[n - 1].edges["arraytree->tree"] >= 10;
        });
        return f;
    };
    custom(10, "ANALYSEHEAP");
    custom(11, "ANALYSEHEAP");
    HeapFacts f = analysed(2);
    ASSERT_EQ(f.dumps.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("dump " + std::to_string(i + 1));
        const DumpFacts &d = f.dumps[i];
        EXPECT_EQ(d.id, std::to_string(i + 1));
        EXPECT_EQ(d.name, "default");
        EXPECT_EQ(d.edges.at("list->list"), 999);
        EXPECT_EQ(d.edges.at("tree->tree"), 60);
        EXPECT_EQ(d.edges.at("arraytree->tree"), 10); // the forest's elements
        EXPECT_EQ(d.edges.at("class->list"), 1);      // the static head
        EXPECT_GE(d.roots.count("JAVA_FRAME list"), 1u) << "main's local holds the list";
        EXPECT_GE(d.roots.count("STICKY_CLASS class"), 1u);
        EXPECT_EQ(d.listFirstSeen, std::set<std::string>{"1"}) << "first met by the first dump";
    }

    // MARKHEAP starts the count again.
    custom(12, "MARKHEAP");
    custom(13, "ANALYSEHEAP");
    f = analysed(3);
    ASSERT_EQ(f.dumps.size(), 3u);
    EXPECT_EQ(f.dumps[2].id, "1");
    EXPECT_EQ(f.dumps[2].edges["list->list"], 999);
    EXPECT_EQ(f.listFrees, 0);

    // Dropped and collected: the nodes are freed, the next dump lacks them.
    ASSERT_TRUE(dropList());
    custom(14, "RUNGC");
    EXPECT_TRUE(waitUntil([&] { return heapFacts(records(trace.lines())).listFrees >= 1000; }))
        << heapFacts(records(trace.lines())).listFrees << " list nodes freed";
    custom(15, "ANALYSEHEAP");
    f = analysed(4);
    ASSERT_EQ(f.dumps.size(), 4u);
    EXPECT_EQ(f.dumps[3].id, "2");
    EXPECT_EQ(f.dumps[3].edges["list->list"], 0);
    EXPECT_EQ(f.dumps[3].edges["class->list"], 0);
    EXPECT_EQ(f.dumps[3].roots.count("JAVA_FRAME list"), 0u);
    EXPECT_EQ(f.dumps[3].edges["tree->tree"], 60);
    EXPECT_EQ(f.listFrees, 1000);

    ASSERT_TRUE(endProgram());
    ASSERT_TRUE(trace.waitClosed(20s));
    auto rs = records(trace.lines());
    auto problems = jtracertest::undefinedReferences(rs);
    EXPECT_TRUE(problems.empty()) << problems.size() << " undefined, first: " << problems.front();
    EXPECT_EQ(heapFacts(rs).dumps.size(), 4u);
}

// The files of one work directory, by (cycle, file).
std::map<std::pair<int, int>, std::string> heapFiles(const std::string &directory) {
    std::map<std::pair<int, int>, std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(directory, ec)) {
        kotraceheap::FileName n;
        if (kotraceheap::parseFileName(e.path().filename().string(), n)) out[{n.cycle, n.file}] = e.path().string();
    }
    return out;
}

std::string run(const std::string &command) {
    std::string out;
    if (std::FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// In mode optHeap under a controller: names the controller sets are plain
// file names; OPTHEAP and FINAL_OPTHEAP each get their answer with the
// request's context; the files hold the heap and its change; a work
// directory removed inside a cycle gives the could-not-create answer and a
// warning.
TEST_P(HeapDaemon, OptimizedDumpsThroughTheDaemonAnswerAndWritePlainNamedFiles) {
    const std::string work = dir.path() + "/work";
    koe2e::makeDirectories(work);
    kolaunch::ConsoleEndpoint console;
    launch("-Xrunjtracer:server=controlled,mode=optHeap", console.port(), {"LOCAL_AGENT_TEMP_DIR=" + work});
    ASSERT_NE(pid, 0u) << daemon.serviceLog();
    ASSERT_TRUE(console.accept());

    // Names that lead out of the work directory are refused; the old one stays.
    const std::string overlong(300, 'x');
    for (const std::string &bad : {std::string("../escaped"), dir.path() + "/absolute", std::string(".."),
                                   std::string("."), std::string("")}) {
        setOption("HEAP_INFO_FILE_PREFIX", bad);
        EXPECT_TRUE(console.waitFor("Invalid HEAP_INFO_FILE_PREFIX option value \"" + bad + "\"")) << console.received();
    }
    setOption("HEAP_INFO_FILE_PREFIX", overlong); // plain, but longer than a file name may be
    setOption("TRACK_GC_EVENT_TYPES", "frees");     // the event files then hold the frees
    TraceSocket trace;
    client.send(startRemote(4, pid, trace.port()));
    ASSERT_TRUE(trace.accept()) << daemon.serviceLog();
    custom(5, "RESUME");
    ASSERT_TRUE(waitUntil([&] { return exists(stop + ".ready"); })) << console.received();

    auto answer = [&](uint32_t context) -> std::string {
        koe2e::Received r = client.waitFor(CMD_CUSTOM, 60s, [&](const Command &c) { return c.info.custom.context == context; });
        if (!r) return "no answer";
        EXPECT_EQ(r->info.custom.processId, pid);
        EXPECT_EQ(koe2e::textOf(r->info.custom.agentName), kAgent);
        return koe2e::textOf(r->info.custom.data);
    };
    auto warned = [&](const std::string &needle) {
        return static_cast<bool>(client.waitFor(CMD_ERROR_STRING, 20s, [&](const Command &c) {
            return c.info.error_string.severity == 2 &&
                   koe2e::textOf(c.info.error_string.message).find(needle) != std::string::npos;
        }));
    };
    custom(11, "OPTHEAP");
    EXPECT_EQ(answer(11), "KO_OPT_HEAP_COULD_NOT_CREATE_FILE");
    EXPECT_TRUE(warned(overlong));
    EXPECT_TRUE(heapFiles(work).empty());

    setOption("HEAP_INFO_FILE_PREFIX", "heapcase");
    custom(12, "OPTHEAP");
    EXPECT_EQ(answer(12), "KO_OPT_HEAP_DUMP_DONE");
    ASSERT_TRUE(dropList());
    custom(13, "RUNGC");
    custom(14, "FINAL_OPTHEAP");
    EXPECT_EQ(answer(14), "KO_OPT_HEAP_DUMP_DONE");

    auto files = heapFiles(work);
    ASSERT_EQ(files.size(), 4u) << "header, dump, events, dump: one cycle of two";
    for (const auto &[key, path] : files) {
        EXPECT_EQ(key.first, 0);
        EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("heapcase.", 0), 0u) << path;
    }
    // The trace names each dump file.
    ASSERT_TRUE(trace.waitForLine("<heapDumpDef", 2));
    int named = 0;
    for (const auto &r : records(trace.lines()))
        if (r.name == "heapDumpDef")
            named += r["name"] == std::filesystem::path(files[{0, 1 + 2 * named}]).filename().string();
    EXPECT_EQ(named, 2);
    EXPECT_TRUE(trace.waitForLine("<option key=\"WORK_DIR\" value=\"" + work + "/\""));

    struct Counts {
        size_t list = 0, listReachable = 0, listEdges = 0, tree = 0, treeReachable = 0;
    };
    std::map<int, Counts> counts;
    std::set<uint32_t> listIds;
    for (int k : {1, 3}) {
        auto hf = kotraceheap::readHeapFile(files[{0, k}], false);
        ASSERT_EQ(hf.error, "") << files[{0, k}];
        ASSERT_TRUE(hf.hasDump);
        kotraceheap::HeapGraph g(hf.dump, hf.classes);
        Counts &c = counts[k];
        for (const auto &[name, n] : g.instancesPerClass()) {
            if (endsWith(name, "$ListNode")) c.list = n, c.listReachable = g.reachable(name).size();
            if (endsWith(name, "$TreeNode")) c.tree = n, c.treeReachable = g.reachable(name).size();
        }
        for (const auto &o : hf.dump.objects)
            if (endsWith(g.className(o), "$ListNode")) {
                c.listEdges += o.references.size();
                if (k == 1) listIds.insert(o.id);
            }
    }
    // The event file between the dumps holds the list's frees, in records
    // of at most a thousand ids.
    auto events = kotraceheap::readHeapFile(files[{0, 2}], false);
    EXPECT_EQ(events.error, "");
    EXPECT_FALSE(events.hasDump);
    size_t listFreed = 0;
    for (uint32_t id : events.frees) listFreed += listIds.count(id);
    EXPECT_EQ(listFreed, 1000u);
    EXPECT_EQ(events.freeRecords, (events.frees.size() + 999) / 1000);
    EXPECT_EQ(counts[1].list, 1000u);
    EXPECT_EQ(counts[1].listReachable, 1000u);
    EXPECT_EQ(counts[1].listEdges, 999u);
    EXPECT_EQ(counts[1].tree, 70u);
    EXPECT_EQ(counts[1].treeReachable, 70u);
    EXPECT_EQ(counts[3].list, 0u);
    EXPECT_EQ(counts[3].tree, 70u);
    EXPECT_EQ(counts[3].treeReachable, 70u);
    const std::string said = run(std::string(KO_KOTRACE_HEAP) + " count " + files[{0, 1}]);
    EXPECT_NE(said.find(" 1000 ko/heapwork/HeapWork$ListNode"), std::string::npos) << said.substr(0, 2000);

    // The next cycle starts; its work directory goes away before its second dump.
    custom(15, "OPTHEAP");
    EXPECT_EQ(answer(15), "KO_OPT_HEAP_DUMP_DONE");
    EXPECT_EQ(heapFiles(work).size(), 7u); // cycle 01: header, dump, events
    std::filesystem::remove_all(work);
    custom(16, "OPTHEAP");
    EXPECT_EQ(answer(16), "KO_OPT_HEAP_COULD_NOT_CREATE_FILE");
    EXPECT_TRUE(warned(work + "/heapcase."));

    ASSERT_TRUE(endProgram());
    // Nothing was written outside the work directory.
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "stop" || name.rfind("stop.", 0) == 0) << "unexpected " << name;
    }
}

std::vector<Jdk> jdks() { return kojvmpitest::findJdks(); }

INSTANTIATE_TEST_SUITE_P(Jdks, HeapDaemon, ::testing::ValuesIn(jdks()),
                         [](const ::testing::TestParamInfo<Jdk> &i) { return "jdk" + std::to_string(i.param.major); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HeapDaemon);

} // namespace

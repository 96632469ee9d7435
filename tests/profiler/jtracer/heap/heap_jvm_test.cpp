// Heap dumps of a real JVM (JDK 17): a heap of known shape (a 1000-node
// list, ten trees of 7 nodes) analysed into the trace, and written as
// optimized dump files that the reader parses; after the list is dropped
// and a collection runs, the next dump no longer holds it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "heap_file.h"
#include "heap_graph.h"
#include "jvm_spawn.h"
#include "trace_reader.h"

using namespace jtracertest;
using kojvmpitest::Jdk;
using kojvmpitest::RunResult;
using kojvmpitest::TempDir;

namespace {

// Without a JDK 17 the list is empty and the suite below gets no instances.
std::vector<Jdk> jdk17() {
    std::vector<Jdk> out;
    for (const Jdk &j : kojvmpitest::findJdks())
        if (j.major == 17)
            out.push_back(j);
    return out;
}

class HeapJvm : public ::testing::TestWithParam<Jdk> {
protected:
    TempDir dir;
    std::string file(const std::string &name) const { return dir.path() + "/" + name; }
    // options goes to the agent and includes the agent's own mode= setting; mode is the argument
    // of the HeapWork program and picks its scenario.
    RunResult run(const std::string &options, const std::string &mode) {
        return spawnJava(GetParam(), {"-Xrunjtracer:server=standalone," + options, "-cp", KO_CLASSPATH,
                                      "ko.heapwork.HeapWork", mode},
                         dir.path());
    }
};

bool endsWith(const std::string &s, const std::string &tail) {
    // The length check must come first: with a shorter s the unsigned subtraction would wrap round
    // and compare would throw out_of_range.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_P(HeapJvm, AnalysedDumpsReproduceTheGraph) {
    std::FILE *f = std::fopen(file("filters.txt").c_str(), "w");
    std::fputs("java.* * EXCLUDE\njdk.* * EXCLUDE\nsun.* * EXCLUDE\n", f);
    // Closing flushes the text, so the filters are complete on disk before the JVM starts and
    // reads them.
    std::fclose(f);
    RunResult r = run("mode=heap,file=" + file("t.trcxml") + ",filters=" + file("filters.txt"), "analyse");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_NE(r.out.find("second dump 10"), std::string::npos) << r.out;
    auto rs = readTrace(file("t.trcxml"));
    EXPECT_TRUE(undefinedReferences(rs).empty());
    std::map<std::string, std::string> classes, objects; // id -> class name
    // One pass is enough only because a class is defined before the objects that refer to it; an
    // objAlloc ahead of its classDef would be given an empty class name.
    for (const Record &x : rs) {
        if (x.name == "classDef")
            classes[x["classId"]] = x["name"];
        else if (x.name == "objAlloc")
            objects[x["objId"]] = classes[x["classIdRef"]];
    }
    // Shortens the two classes under test to "list" and "tree"; other classes keep their full
    // name, and an object id without an objAlloc gives an empty string.
    auto kind = [&](const std::string &objId) {
        const std::string &c = objects[objId];
        return endsWith(c, "ListNode") ? "list" : endsWith(c, "TreeNode") ? "tree" : c;
    };
    ASSERT_EQ(select(rs, "heapDumpDef").size(), 2u);
    std::map<std::string, std::map<std::string, int>> edges; // dump -> "owner->target" -> count
    for (const Record *x : select(rs, "objReference")) {
        std::string e = std::string(kind(x->at("ownerObjIdRef"))) + "->" + kind(x->at("targetObjIdRef"));
        // An element of an array carries objArrayIndex, a field does not. The prefix keeps the two
        // apart, so a tree held by an array is not counted among the 60 links between tree nodes.
        if (x->has("objArrayIndex"))
            e = "array" + e;
        ++edges[x->at("heapDumpIdRef")][e];
    }
    // A chain of 1000 nodes has 999 links, as the last one points to nothing.
    EXPECT_EQ(edges["1"]["list->list"], 999);
    // Each tree of 7 nodes has 6 links, and ten trees make 60.
    EXPECT_EQ(edges["1"]["tree->tree"], 60);
    int forest = 0;
    // Sums over every array owner, since the text before the arrow depends on the class name
    // recorded for the array; the ten elements are the tree roots.
    for (const auto &[e, n] : edges["1"])
        if (endsWith(e, "->tree") && e.rfind("array", 0) == 0)
            forest += n;
    EXPECT_EQ(forest, 10);
    // operator[] creates a missing entry as 0, so a dump without any such edge passes here.
    EXPECT_EQ(edges["2"]["list->list"], 0); // dropped and collected
    EXPECT_EQ(edges["2"]["tree->tree"], 60);
    // Roots: the main thread's frames and the loaded classes.
    std::set<std::string> rootKinds;
    // The roots of both dumps are gathered together, so a kind found in either one is enough.
    for (const Record *x : select(rs, "gcRoot"))
        rootKinds.insert(x->at("type"));
    EXPECT_TRUE(rootKinds.count("STICKY_CLASS")) << rootKinds.size();
    EXPECT_TRUE(rootKinds.count("JAVA_FRAME")) << rootKinds.size();
}

TEST_P(HeapJvm, OptimizedDumpFilesHoldTheListUntilItIsDropped) {
    RunResult r = run("mode=optHeap,workDir=" + dir.path(), "opt");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_NE(r.out.find("second dump 10"), std::string::npos) << r.out;
    std::map<int, std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
        kotraceheap::FileName n;
        // The directory may hold other files as well; only names that parse as dump files are
        // kept, keyed by their number in the cycle.
        if (kotraceheap::parseFileName(e.path().filename().string(), n)) {
            EXPECT_EQ(n.cycle, 0);
            files[n.file] = e.path().string();
        }
    }
    ASSERT_EQ(files.size(), 4u); // header, dump, events, dump: one whole cycle of two
    std::map<int, std::map<std::string, size_t>> counts;
    // Files 1 and 3 are the two dumps, taken before and after the list is dropped; 0 is the header
    // and 2 holds events.
    for (int k : {1, 3}) {
        auto hf = kotraceheap::readHeapFile(files[k], false);
        ASSERT_EQ(hf.error, "") << files[k];
        ASSERT_TRUE(hf.hasDump);
        kotraceheap::HeapGraph g(hf.dump, hf.classes);
        for (const auto &[name, n] : g.instancesPerClass()) {
            // The comma joins both updates under the one if. A class absent from the dump leaves
            // its counts unset, and they read as 0 below.
            if (endsWith(name, "ListNode"))
                counts[k]["list"] += n, counts[k]["listReachable"] = g.reachable(name).size();
            if (endsWith(name, "TreeNode"))
                counts[k]["tree"] += n, counts[k]["treeReachable"] = g.reachable(name).size();
        }
        for (const auto &c : hf.classes)
            if (endsWith(c.name, "ListNode")) {
                EXPECT_GT(c.instanceSize, 0u) << "dump " << k; // known before its class dump is written
            }
        // Adds up the references stored for each list node; the expected 999 for 1000 nodes means
        // the null link of the last node is not stored.
        size_t listEdges = 0;
        for (const auto &o : hf.dump.objects)
            if (endsWith(g.className(o), "ListNode"))
                listEdges += o.references.size();
        counts[k]["listEdges"] = listEdges;
    }
    EXPECT_EQ(counts[1]["list"], 1000u);
    EXPECT_EQ(counts[1]["listReachable"], 1000u);
    EXPECT_EQ(counts[1]["listEdges"], 999u);
    EXPECT_EQ(counts[1]["tree"], 70u);
    EXPECT_EQ(counts[3]["list"], 0u);
    // Dropping the list must not disturb the rest of the heap: all 10 * 7 tree nodes are still
    // reachable in the second dump.
    EXPECT_EQ(counts[3]["treeReachable"], 70u);
    auto header = kotraceheap::readHeapFile(files[0], true);
    EXPECT_TRUE(header.hasHeader);

    // The tool itself.
    std::string out;
    // If popen fails, out stays empty and the search after this block fails the test. The output
    // is read to its end before pclose, which then returns the tool's exit status.
    if (std::FILE *p = popen((std::string(KO_KOTRACE_HEAP) + " count " + files[1]).c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        EXPECT_EQ(pclose(p), 0);
    }
    EXPECT_NE(out.find("      1000 ko/heapwork/HeapWork$ListNode"), std::string::npos) << out.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Jdks, HeapJvm, ::testing::ValuesIn(jdk17()),
                         [](const ::testing::TestParamInfo<Jdk> &i) { return "jdk" + std::to_string(i.param.major); });
// GoogleTest otherwise reports a parameterized suite without instances as a failure, which would
// happen on a machine with no JDK 17.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HeapJvm);

} // namespace

// Level-0 mark and sweep and level-1 analysis on the scripted VM, through
// the agent's own requests and directly over hostile bytes.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "agent.h"
#include "commands.h"
#include "events.h"
#include "heap.h"
#include "scripted_run.h"

using namespace jtracertest;
using kojvmpi::HeapDumpBuilder;

namespace {

// A small heap: a list n1 -> n2 -> n3 of Node, an array of nodes held by a
// static of Holder, and two objects of an excluded class referring to each
// other.
struct HeapWorld {
    ScratchDir d;
    World w;
    uint32_t classClass = 0, node = 0, holder = 0, hidden = 0;
    uint32_t n1 = 0, n2 = 0, n3 = 0, arr = 0, h1 = 0, h2 = 0, ints = 0;

    explicit HeapWorld(const std::string &profile = "") {
        d.write("filters.txt", "java.* * EXCLUDE\n");
        d.write("jvmpi.pro", profile);
        classClass = w.vm.addClass({"java/lang/Class", "Class.java", 0, {}, {}, {}});
        node = w.vm.addClass({"ko/heap/Node", "Node.java", 0, {}, {}, {{"value", "I"}, {"next", "Lko/heap/Node;"}}});
        holder = w.vm.addClass({"ko/heap/Holder", "Holder.java", 0, {}, {{"count", "I"}, {"roots", "[Lko/heap/Node;"}}, {}});
        hidden = w.vm.addClass({"java/lang/Hidden", "Hidden.java", 0, {}, {}, {{"other", "Ljava/lang/Hidden;"}}});
        n1 = w.vm.addObject(node, 16);
        n2 = w.vm.addObject(node, 16);
        n3 = w.vm.addObject(node, 16);
        arr = w.vm.addObject(node, 32, JVMPI_CLASS);
        h1 = w.vm.addObject(hidden, 16);
        h2 = w.vm.addObject(hidden, 16);
        ints = w.vm.addObject(0, 40, JVMPI_INT);
        EXPECT_EQ(w.load("server=standalone,mode=heap,file=" + d.file("t.trcxml") + ",filters=" +
                         d.file("filters.txt") + ",profile=" + d.file("jvmpi.pro")),
                  0);
        w.vm.threadStart(w.main);
        w.vm.initDone(w.main);
        for (uint32_t o : {n1, n2, n3, arr, h1, h2, ints})
            w.vm.objectAlloc(w.main, o);
        // The class objects, whose ids are the class ids (as with the JVMTI layer).
        for (uint32_t c : {node, holder, hidden})
            classObject(c);
        jtracer::findOrRequestClass(holder); // known to the agent, as after a load of its own
    }
    void classObject(uint32_t classId) {
        JVMPI_Event e{};
        e.event_type = JVMPI_EVENT_OBJECT_ALLOC | JVMPI_REQUESTED_EVENT;
        e.u.obj_alloc.class_id = KO_JVMPI_OBJ(classClass);
        e.u.obj_alloc.obj_id = KO_JVMPI_OBJ(classId);
        e.u.obj_alloc.size = 64;
        w.vm.deliver(e);
    }
    std::string level1() const {
        HeapDumpBuilder b;
        b.rootJavaFrame(n1, 0, 1).rootUnknown(0x7ffffff0).rootStickyClass(holder).rootThreadBlock(n2, 0);
        b.classDump(holder, 0, {}, {arr}, 0, {{1, JVMPI_INT, std::string(4, '\0')}});
        b.classDump(node, 0, {}, {}, 16, {});
        b.instanceDump(n1, node, {n2}).instanceDump(n2, node, {n3}).instanceDump(n3, node, {0});
        b.objArrayDump(arr, node, {n1, 0, n3});
        b.instanceDump(h1, hidden, {h2}).instanceDump(h2, hidden, {h1});
        b.primArrayDump(ints, 10, JVMPI_INT);
        return b.bytes();
    }
    std::vector<Record> finish() {
        w.vm.shutDown(w.main);
        return readTrace(d.file("t.trcxml"));
    }
};

// static id of each object by its allocation record's transient id is not
// needed: the trace maps static ids to the classes of the objects.
std::map<std::string, std::string> objectClasses(const std::vector<Record> &rs) {
    auto classes = classNames(rs);
    std::map<std::string, std::string> out;
    for (const Record &r : rs)
        if (r.name == "objAlloc")
            out[r["objId"]] = classes[r["classIdRef"]];
    return out;
}

TEST(HeapAnalysis, ReferencesAndRootsOfAKnownHeap) {
    HeapWorld h;
    h.w.vm.setHeapDump(JVMPI_DUMP_LEVEL_1, h.level1());
    jtracer::analyseHeap();
    auto rs = h.finish();
    EXPECT_TRUE(undefinedReferences(rs).empty());
    ASSERT_EQ(select(rs, "heapDumpDef").size(), 1u);
    EXPECT_EQ(select(rs, "heapDumpDef")[0]->at("name"), "default");
    EXPECT_EQ(select(rs, "heapDumpDef")[0]->at("heapDumpId"), "1");

    auto cls = objectClasses(rs);
    std::multiset<std::string> refs;
    for (const Record *r : select(rs, "objReference")) {
        EXPECT_EQ(r->at("heapDumpIdRef"), "1");
        const std::string slot = r->has("objArrayIndex") ? "[" + r->at("objArrayIndex") + "]" : "f" + r->at("fieldIdRef");
        refs.insert(cls[r->at("ownerObjIdRef")] + slot + "->" + cls[r->at("targetObjIdRef")]);
    }
    // Node's field 'next' has id 1 (after 'value'); Holder's static 'roots' id 1.
    const std::multiset<std::string> want = {
        "java/lang/Classf1->ko/heap/Node", "ko/heap/Nodef1->ko/heap/Node", "ko/heap/Nodef1->ko/heap/Node",
        "ko/heap/Node[0]->ko/heap/Node", "ko/heap/Node[2]->ko/heap/Node"}; // an array's class is its element class
    EXPECT_EQ(refs, want);

    auto roots = select(rs, "gcRoot");
    ASSERT_EQ(roots.size(), 2u); // the unknown object and the thread block give none
    EXPECT_EQ(roots[0]->at("type"), "JAVA_FRAME");
    EXPECT_EQ(cls[roots[0]->at("objIdRef")], "ko/heap/Node");
    EXPECT_EQ(roots[1]->at("type"), "STICKY_CLASS");
    EXPECT_EQ(classNames(rs)[roots[1]->at("classIdRef")], "ko/heap/Holder");
}

TEST(HeapAnalysis, NoGcKindKeepsReferencesButNoRoots) {
    HeapWorld h("TRACK_GC_EVENT_TYPES=none\n");
    h.w.vm.setHeapDump(JVMPI_DUMP_LEVEL_1, h.level1());
    jtracer::analyseHeap();
    auto rs = h.finish();
    EXPECT_EQ(select(rs, "heapDumpDef").size(), 1u);
    EXPECT_EQ(select(rs, "objReference").size(), 5u);
    EXPECT_TRUE(select(rs, "gcRoot").empty());
    EXPECT_TRUE(undefinedReferences(rs).empty());
}

TEST(HeapAnalysis, FirstSeenIndexKeepsTheDumpThatFirstMetTheTarget) {
    HeapWorld h;
    auto &count = jtracer::agentState().heapDumpCount;
    HeapDumpBuilder b;
    b.instanceDump(h.n2, h.node, {0}).instanceDump(h.n1, h.node, {h.n2});
    // Dump 3 meets n2 first; dumps 4 and 258 (mark 2) still say 3.
    for (uint32_t n : {3u, 4u, 258u}) {
        count.store(n);
        jtracer::heapAnalyseLevel1(b.bytes().data(), b.bytes().data() + b.bytes().size(), "default", nullptr, 0);
    }
    auto rs = h.finish();
    auto refs = select(rs, "objReference");
    ASSERT_EQ(refs.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(refs[i]->at("firstSeenIndex"), "3") << i;
    EXPECT_EQ(refs[2]->at("heapDumpIdRef"), "258");
}

TEST(HeapAnalysis, MarkSweepDropsObjectsMissingFromTwoSweeps) {
    HeapWorld h;
    HeapDumpBuilder all, withoutN3;
    for (uint32_t o : {h.n1, h.n2, h.n3})
        all.object(JVMPI_NORMAL_OBJECT, o);
    for (uint32_t o : {h.n1, h.n2})
        withoutN3.object(JVMPI_NORMAL_OBJECT, o);
    auto sweep = [&](const std::string &bytes) {
        h.w.vm.setHeapDump(JVMPI_DUMP_LEVEL_0, bytes);
        jtracer::requestHeapDump(nullptr, JVMPI_DUMP_LEVEL_0); // RUNGC's request: a sweep
    };
    const auto before = jtracer::tableElementCount(jtracer::kObjectTable);
    sweep(all.bytes());
    EXPECT_EQ(jtracer::tableElementCount(jtracer::kObjectTable), before); // absent ones missed once: all kept
    sweep(withoutN3.bytes());
    EXPECT_NE(jtracer::tableFind(jtracer::kObjectTable, h.n3), nullptr); // absent once: kept
    // A mark in between changes no miss count.
    h.w.vm.setHeapDump(JVMPI_DUMP_LEVEL_0, withoutN3.bytes());
    jtracer::markHeap();
    EXPECT_NE(jtracer::tableFind(jtracer::kObjectTable, h.n3), nullptr);
    sweep(withoutN3.bytes());
    EXPECT_EQ(jtracer::tableFind(jtracer::kObjectTable, h.n3), nullptr); // absent twice: freed
    EXPECT_NE(jtracer::tableFind(jtracer::kObjectTable, h.n1), nullptr);
    auto rs = h.finish();
    // Everything but n1 and n2 is gone; frees are written for the objects whose objAlloc was.
    EXPECT_EQ(select(rs, "objFree").size() + 2, select(rs, "objAlloc").size());
    EXPECT_TRUE(undefinedReferences(rs).empty());
}

TEST(HeapAnalysis, HostileBytesStopTheAnalysisInsideTheRange) {
    HeapWorld h;
    auto instance = HeapDumpBuilder().instanceDump(h.n1, h.node, {h.n2}).bytes();
    struct Case {
        const char *name;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"empty", "", true},
        {"one type byte", std::string(1, '\x21'), false},
        {"truncated instance", instance.substr(0, instance.size() - 2), false},
        {"byte count past the end", HeapDumpBuilder().raw(instance.substr(0, 9)).raw(std::string("\x7f\xff\xff\xff", 4)).bytes(), false},
        {"array count past the end", HeapDumpBuilder().objArrayDump(h.arr, h.node, {h.n1}).bytes().substr(0, 5) +
                                         std::string("\xff\xff\xff\xff", 4) + std::string(8, '\0'), false},
        {"pool count past the end", HeapDumpBuilder().classDump(h.node, 0, {}, {}, 0, {}).bytes().substr(0, 33) + "\xff\xff", false},
        {"unknown type after a record", instance + "\x42" + instance, false},
        {"root cut short", std::string("\x03\x01\x00", 3), false},
        {"unresolvable class", HeapDumpBuilder().classDump(0x7ffffff1, 0, {}, {}, 0, {}).bytes(), false},
    };
    testing::internal::CaptureStderr();
    for (const Case &c : cases) {
        // An exact-size copy: reading past it is caught by the sanitizers.
        std::vector<char> exact(c.bytes.begin(), c.bytes.end());
        const char *b = exact.empty() ? nullptr : exact.data();
        bool ok = b ? jtracer::heapAnalyseLevel1(b, b + exact.size(), "default", nullptr, 0)
                    : jtracer::heapAnalyseLevel1(c.bytes.data(), c.bytes.data(), "default", nullptr, 0);
        EXPECT_EQ(ok, c.ok) << c.name;
    }
    EXPECT_FALSE(jtracer::heapAnalyseLevel1(nullptr, nullptr, "default", nullptr, 0));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("0: Heap dump failed because bad data passed from JVM."), std::string::npos);
    EXPECT_NE(err.find("0: Heap dump failed because an unknown class could not be resolved."), std::string::npos);
    EXPECT_NE(err.find("unknown type 0x42"), std::string::npos);
    auto rs = h.finish();
    // The record before the unknown type was analysed.
    EXPECT_GE(select(rs, "objReference").size(), 1u);
}

} // namespace

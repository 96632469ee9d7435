// The optimized dump files read back by the reader tool's library: a heap
// of a 1000-node list and ten trees, written by the writer, then counted
// and walked from its roots; hostile files end with an error, not a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "heap_file.h"
#include "heap_graph.h"
#include "heap_writer.h"
#include "ko_jvmpi_scripted.h"
#include "scripted_run.h"

using namespace jtracer;
using kojvmpi::HeapDumpBuilder;

namespace {

constexpr uint32_t kNode = 100, kTree = 101, kHolder = 102, kObject = 103;

class Source : public DumpSource {
public:
    int classInfo(uint32_t id, DumpClassInfo &out) override {
        switch (id) {
        case kNode: out = {"ko/heap/Node", 0, 0}; return 0;
        case kTree: out = {"ko/heap/Tree", 0, 0}; return 0;
        case kHolder: out = {"ko/heap/Holder", 0, 1}; return 0;
        case kObject: out = {"java/lang/Object", 0, 0}; return 0;
        default: return 1;
        }
    }
};

// A list of 1000 nodes held by a frame root (when withList), and an array
// of ten trees of 7 nodes (complete, depth 3) held by a static of Holder.
std::string heap(bool withList) {
    HeapDumpBuilder b;
    const uint32_t array = 50;
    if (withList)
        b.rootJavaFrame(1000, 7, 0);
    b.rootStickyClass(kHolder);
    b.classDump(kObject, 0, {}, {}, 16).classDump(kNode, kObject, {}, {}, 24).classDump(kTree, kObject, {}, {}, 24);
    // Holder's constant pool: an int, and a string that only it holds.
    const uint32_t literal = 6000;
    b.classDump(kHolder, kObject, {}, {array}, 16,
                {{3, static_cast<char>(JVMPI_INT), std::string(4, '\0')},
                 {4, static_cast<char>(JVMPI_NORMAL_OBJECT), std::string(reinterpret_cast<const char *>(&literal), 4)}});
    b.instanceDump(literal, kObject, {});
    for (uint32_t i = 0; i < 1000; ++i) // unreachable without the root, but still in the dump
        b.instanceDump(1000 + i, kNode, {i + 1 < 1000 ? 1001 + i : 0});
    std::vector<uint32_t> trees;
    for (uint32_t t = 0; t < 10; ++t) {
        const uint32_t base = 5000 + 10 * t;
        trees.push_back(base);
        for (uint32_t k = 0; k < 7; ++k) {
            const uint32_t l = 2 * k + 1, r = 2 * k + 2;
            b.instanceDump(base + k, kTree, {l < 7 ? base + l : 0, r < 7 ? base + r : 0});
        }
    }
    b.objArrayDump(array, kTree, trees);
    return b.bytes();
}

TEST(HeapReader, CountsAndReachabilityOfWrittenDumps) {
    jtracertest::ScratchDir dir;
    Source source;
    HeapFileSettings s;
    s.directory = dir.path();
    s.processId = 77;
    HeapFileWriter writer(s);
    HeapDumpProcessor processor(writer, source);
    const std::string full = heap(true), dropped = heap(false);
    ASSERT_EQ(writer.dump(processor, full.data(), full.data() + full.size()), 0);
    const std::string open = dir.file(writer.currentFileName()); // the event file 02
    const std::string stem = open.substr(0, open.size() - 9);
    const std::string first = stem + "01.trchoh";
    processor.objectFreed(4242);
    ASSERT_EQ(writer.dump(processor, dropped.data(), dropped.data() + dropped.size()), 0);
    const std::string second = stem + "03.trchoh";

    auto f = kotraceheap::readHeapFile(first, false);
    ASSERT_EQ(f.error, "");
    ASSERT_TRUE(f.hasDump);
    EXPECT_EQ(f.classes.size(), 4u);
    kotraceheap::HeapGraph g(f.dump, f.classes);
    auto counts = g.instancesPerClass();
    EXPECT_EQ(counts["ko/heap/Node"], 1000u);
    EXPECT_EQ(counts["ko/heap/Tree"], 70u);
    EXPECT_EQ(counts["ko/heap/Tree[]"], 1u);
    EXPECT_EQ(g.reachable("ko/heap/Node").size(), 1000u);
    EXPECT_EQ(g.reachable("ko/heap/Tree").size(), 70u);
    size_t listEdges = 0, treeEdges = 0;
    for (const auto &o : f.dump.objects) {
        if (g.className(o) == "ko/heap/Node") listEdges += o.references.size();
        if (g.className(o) == "ko/heap/Tree") treeEdges += o.references.size();
    }
    EXPECT_EQ(listEdges, 999u);
    EXPECT_EQ(treeEdges, 60u);
    // The string in Holder's constant pool is reachable through the class.
    EXPECT_EQ(g.reachable("java/lang/Object"), std::vector<uint32_t>{6000});
    const kotraceheap::Object *holder = g.find(kHolder);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(std::count(holder->references.begin(), holder->references.end(),
                         std::make_pair(kotraceheap::kConstantPoolSlot | 4u, 6000u)),
              1);

    auto h = kotraceheap::readHeapFile(second, false);
    ASSERT_EQ(h.error, "");
    kotraceheap::HeapGraph g2(h.dump, h.classes);
    EXPECT_TRUE(g2.reachable("ko/heap/Node").empty()); // the root is gone
    EXPECT_EQ(g2.reachable("ko/heap/Tree").size(), 70u);

    auto events = kotraceheap::readHeapFile(stem + "02.trchoh", false);
    EXPECT_EQ(events.error, "");
    EXPECT_EQ(events.frees, std::vector<uint32_t>{4242});
    auto header = kotraceheap::readHeapFile(stem + "00.trchoh", true);
    EXPECT_TRUE(header.hasHeader);
    EXPECT_EQ(header.error, "");

    // Every cut of the dump file ends with an error, never past the bytes.
    std::ifstream in(first, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (size_t cut : {size_t(1), size_t(10), bytes.size() / 2, bytes.size() - 1}) {
        std::ofstream(dir.file("cut.trchoh"), std::ios::binary) << bytes.substr(0, cut);
        EXPECT_NE(kotraceheap::readHeapFile(dir.file("cut.trchoh"), false).error, "") << cut;
    }
    kotraceheap::FileName n;
    ASSERT_TRUE(kotraceheap::parseFileName(std::filesystem::path(first).filename().string(), n));
    EXPECT_EQ(n.cycle, 0);
    EXPECT_EQ(n.file, 1);
    EXPECT_FALSE(kotraceheap::parseFileName("optHeap.trchoh", n));
}

} // namespace

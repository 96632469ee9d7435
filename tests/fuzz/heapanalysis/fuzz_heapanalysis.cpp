// Hostile heap dump bytes given to the profiler's own dump readers: the
// level-1 analysis (roots, class, instance and array dumps into trace
// records) and the level-0 mark, with the agent loaded into the scripted
// VM over a small known heap, so that ids in the input can name objects
// and classes the agent knows. Neither reader may read outside the bytes
// it was given. The first input byte picks the reader and how many of the
// agent's objects the input may name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "heap.h"
#include "ko_jvmpi_scripted.h"
#include "startup.h"

namespace {

struct Heap {
    kojvmpi::ScriptedVm vm;
    JNIEnv *main = nullptr;
    uint32_t classClass = 0;
};

Heap *g_heap = nullptr;

void requestClassObject(Heap &h, uint32_t classId) {
    JVMPI_Event e{};
    e.event_type = JVMPI_EVENT_OBJECT_ALLOC | JVMPI_REQUESTED_EVENT;
    e.env_id = h.main;
    e.u.obj_alloc.class_id = KO_JVMPI_OBJ(h.classClass);
    e.u.obj_alloc.obj_id = KO_JVMPI_OBJ(classId);
    e.u.obj_alloc.size = 64;
    h.vm.deliver(e);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    auto *h = new Heap; // lives for the whole run, as a VM does
    h->main = h->vm.addThread("main");
    h->classClass = h->vm.addClass({"java/lang/Class", "Class.java", 0, {}, {}, {}});
    const uint32_t node = h->vm.addClass(
        {"ko/f/Node", "Node.java", 1, {}, {}, {{"value", "I"}, {"next", "Lko/f/Node;"}, {"more", "[Lko/f/Node;"}}});
    const uint32_t leaf = h->vm.addClass({"ko/f/Leaf", "Leaf.java", 0, {}, {}, {{"up", "Lko/f/Node;"}, {"n", "J"}}});
    const uint32_t holder = h->vm.addClass(
        {"ko/f/Holder", "Holder.java", 2, {}, {{"count", "I"}, {"roots", "[Lko/f/Node;"}, {"one", "Lko/f/Leaf;"}}, {}});
    std::vector<uint32_t> objects;
    for (int i = 0; i < 6; ++i) objects.push_back(h->vm.addObject(i % 2 ? leaf : node, 24));
    objects.push_back(h->vm.addObject(node, 40, JVMPI_CLASS)); // an array of nodes
    objects.push_back(h->vm.addObject(0, 40, JVMPI_INT));
    if (h->vm.load(JVM_OnLoad, "server=standalone,mode=heap,file=/dev/null,filters=/dev/null,profile=/dev/null") != 0)
        std::abort();
    h->vm.threadStart(h->main);
    h->vm.initDone(h->main);
    for (uint32_t o : objects) h->vm.objectAlloc(h->main, o);
    for (uint32_t c : {node, leaf, holder}) requestClassObject(*h, c);
    // The readers warn on standard error (and a bad constant-pool type on
    // standard output) for nearly every hostile input: silence the agent's
    // streams. The fuzzer and the sanitizers keep the original ones.
    if (FILE *null = std::fopen("/dev/null", "w")) stdout = stderr = null;
    g_heap = h;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || !g_heap) return 0;
    // An exact-size copy, so that a read past the end is caught.
    std::vector<char> bytes(data + 1, data + size);
    const char *b = bytes.data(), *e = b + bytes.size();
    if (data[0] & 1)
        jtracer::heapProcessLevel0(b, e, false, nullptr); // a mark: the table stays as it is
    else
        jtracer::heapAnalyseLevel1(b, e, "default", nullptr, 0);
    return 0;
}

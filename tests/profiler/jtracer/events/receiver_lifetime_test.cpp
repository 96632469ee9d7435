// A method's receiver may be collected while the method still runs
// (compiled code need not keep it alive): the object's free removes its
// node, and the records of the frame written afterwards (the exit, or a
// caller's entry written late in contiguous mode) must name the ids the
// entry saw without reading the freed node (ASan reports any such read).
#include <gtest/gtest.h>

#include "output_staging.h"
#include "scripted_run.h"

using namespace jtracertest;

namespace {

std::string options(const ScratchDir &d, const std::string &mode) {
    return "server=standalone,file=" + d.file("t.trcxml") + ",filters=" + d.file("filters.txt") +
           ",profile=" + d.file("jvmpi.pro") + ",mode=" + mode;
}

const Record *only(const std::vector<Record> &rs, const std::string &name) {
    auto found = select(rs, name);
    EXPECT_EQ(found.size(), 1u) << name;
    return found.empty() ? nullptr : found.front();
}

// Each way an exit is written: staged and formatted later, formatted on its
// own thread, and (with the thread's CPU time) never staged.
struct ExitPath {
    const char *name;
    bool staging;
    const char *profile;
};
const ExitPath kPaths[] = {
    {"staged", true, "ID_STYLE=staticAndRelocatable\n"},
    {"unstaged", false, "ID_STYLE=staticAndRelocatable\n"},
    {"cpu time", true, "ID_STYLE=staticAndRelocatable\nTHREAD_CPU_TIME=true\n"},
};

TEST(ReceiverLifetime, AnExitAfterTheReceiversFreeNamesTheIdsOfItsEntry) {
    for (const ExitPath &p : kPaths) {
        SCOPED_TRACE(p.name);
        ScratchDir d;
        d.write("filters.txt", "java.* * EXCLUDE\n");
        d.write("jvmpi.pro", p.profile);
        jtracer::stagingSetEnabled(p.staging);
        uint32_t object = 0;
        {
            World w;
            object = w.w1;
            ASSERT_EQ(w.load(options(d, "full")), 0);
            w.vm.threadStart(w.main);
            w.vm.initDone(w.main);
            w.vm.setCallTrace(w.main, {{7, KO_JVMPI_MID(w.widgetInit)}});
            w.vm.objectAlloc(w.main, w.w1);
            w.vm.methodEntry2(w.main, w.widgetInit, w.w1);
            w.vm.gcStart();
            w.vm.objectFree(w.w1); // the receiver dies before its method returns
            w.vm.gcFinish(1, 16, 64);
            w.vm.methodExit(w.main, w.widgetInit);
            w.vm.shutDown(w.main);
        }
        jtracer::stagingSetEnabled(true);
        auto rs = readTrace(d.file("t.trcxml"));
        auto allocs = select(rs, "objAlloc", "transientObjId", std::to_string(object));
        ASSERT_EQ(allocs.size(), 1u);
        const Record *alloc = allocs.front();
        const Record *entry = only(rs, "methodEntry");
        const Record *exit = only(rs, "methodExit");
        ASSERT_TRUE(alloc && entry && exit);
        EXPECT_EQ(only(rs, "objFree")->at("objIdRef"), alloc->at("objId"));
        EXPECT_EQ(entry->at("objIdRef"), alloc->at("objId"));
        EXPECT_EQ(exit->at("objIdRef"), entry->at("objIdRef"));
        EXPECT_EQ(entry->at("transientObjIdRef"), alloc->at("transientObjId"));
        EXPECT_EQ(exit->at("transientObjIdRef"), entry->at("transientObjIdRef"));
        EXPECT_EQ(exit->at("transientClassIdRef"), entry->at("transientClassIdRef"));
        EXPECT_EQ(exit->at("ticket"), entry->at("ticket"));
    }
}

// Contiguous mode: an excluded method called on an excluded object is not
// written at its entry; an included callee writes it late. Its receiver
// still alive is defined first; one freed meanwhile (never defined, and
// gone) is named by neither record, so that no id is left undefined.
TEST(ReceiverLifetime, AnEntryWrittenLateNamesItsReceiverAliveOrFreed) {
    for (bool freed : {false, true}) {
        SCOPED_TRACE(freed ? "freed" : "alive");
        ScratchDir d;
        d.write("filters.txt", "java.* * EXCLUDE\n");
        d.write("jvmpi.pro", "ID_STYLE=staticAndRelocatable\nSTACK_INFORMATION=contiguous\n");
        uint32_t object = 0;
        {
            World w;
            object = w.str;
            ASSERT_EQ(w.load(options(d, "full")), 0);
            w.vm.threadStart(w.main);
            w.vm.initDone(w.main);
            w.vm.setCallTrace(w.main, {{10, KO_JVMPI_MID(w.down)}});
            w.vm.methodEntry2(w.main, w.down, 0);       // written
            w.vm.methodEntry2(w.main, w.length, w.str); // excluded: not written yet
            if (freed) {
                w.vm.gcStart();
                w.vm.objectFree(w.str);
                w.vm.gcFinish(1, 16, 64);
            }
            w.vm.methodEntry2(w.main, w.spin, 0); // included: the length entry first
            for (uint32_t m : {w.spin, w.length, w.down})
                w.vm.methodExit(w.main, m);
            w.vm.shutDown(w.main);
        }
        auto rs = readTrace(d.file("t.trcxml"));
        auto names = methodNames(rs);
        const Record *entry = nullptr, *exit = nullptr;
        for (const Record &r : rs)
            if ((r.name == "methodEntry" || r.name == "methodExit") && names[r["methodIdRef"]] == "java/lang/String.length")
                (r.name == "methodEntry" ? entry : exit) = &r;
        ASSERT_TRUE(entry && exit);
        auto allocs = select(rs, "objAlloc", "transientObjId", std::to_string(object));
        if (freed) {
            EXPECT_TRUE(allocs.empty());
            EXPECT_EQ(entry->at("transientObjIdRef"), "0") << "full mode: 0 when there is none";
            EXPECT_FALSE(entry->has("objIdRef"));
            EXPECT_FALSE(exit->has("transientObjIdRef"));
            EXPECT_FALSE(exit->has("objIdRef"));
        } else {
            EXPECT_EQ(entry->num("transientObjIdRef"), static_cast<long>(object));
            EXPECT_EQ(exit->at("transientObjIdRef"), entry->at("transientObjIdRef"));
            ASSERT_EQ(allocs.size(), 1u);
            EXPECT_EQ(entry->at("objIdRef"), allocs.front()->at("objId"));
            EXPECT_EQ(exit->at("objIdRef"), entry->at("objIdRef"));
        }
        for (const std::string &problem : undefinedReferences(rs))
            ADD_FAILURE() << problem;
    }
}

// Under instrumentation the callers that send no events are taken from the
// VM's stack, their receivers from the VM's frames: their entries are
// written at once, and their exits, after the receiver's free, name the
// same ids.
uint32_t g_excluded = 0, g_receiver = 0;
jint instrumentAll(jint (*)(const char *, const char *, const char *)) { return JVMPI_SUCCESS; }
jint instrumentedUnlessExcluded(jmethodID m) { return KO_JVMPI_ID32(m) != g_excluded; }
jint watchWithReceiver(JNIEnv *, jint, jobjectID *receiver) {
    if (receiver)
        *receiver = KO_JVMPI_OBJ(g_receiver);
    return JVMPI_SUCCESS;
}

TEST(ReceiverLifetime, WatchedCallersKeepTheIdsOfTheirReceiver) {
    ScratchDir d;
    d.write("filters.txt", "java.* * EXCLUDE\n");
    d.write("jvmpi.pro", "ID_STYLE=staticAndRelocatable\nSTACK_INFORMATION=contiguous\n");
    uint32_t object = 0;
    {
        World w;
        object = g_receiver = w.str;
        g_excluded = w.length;
        w.vm.table()->SetInstrumentation = instrumentAll;
        w.vm.table()->IsInstrumented = instrumentedUnlessExcluded;
        w.vm.table()->WatchFrame = watchWithReceiver;
        ASSERT_EQ(w.load(options(d, "full")), 0);
        w.vm.threadStart(w.main);
        w.vm.initDone(w.main);
        w.vm.setCallTrace(w.main, {{10, KO_JVMPI_MID(w.down)}});
        w.vm.methodEntry2(w.main, w.down, 0);
        w.vm.setCallTrace(w.main, {{12, KO_JVMPI_MID(w.spin)},
                                   {13, KO_JVMPI_MID(w.length)},
                                   {14, KO_JVMPI_MID(w.length)},
                                   {10, KO_JVMPI_MID(w.down)}});
        w.vm.methodEntry2(w.main, w.spin, 0); // the two length callers are written first
        w.vm.methodExit(w.main, w.spin);
        w.vm.gcStart();
        w.vm.objectFree(w.str);
        w.vm.gcFinish(1, 16, 64);
        for (uint32_t m : {w.length, w.length, w.down})
            w.vm.methodExit(w.main, m);
        w.vm.shutDown(w.main);
    }
    auto rs = readTrace(d.file("t.trcxml"));
    auto names = methodNames(rs);
    auto allocs = select(rs, "objAlloc", "transientObjId", std::to_string(object));
    ASSERT_EQ(allocs.size(), 1u);
    std::vector<const Record *> entries, exits;
    for (const Record &r : rs)
        if (names[r["methodIdRef"]] == "java/lang/String.length")
            (r.name == "methodEntry" ? entries : exits).push_back(&r);
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_EQ(exits.size(), 2u);
    for (const Record *r : {entries[0], entries[1], exits[0], exits[1]}) {
        EXPECT_EQ(r->num("transientObjIdRef"), static_cast<long>(object)) << r->raw;
        EXPECT_EQ(r->at("objIdRef"), allocs.front()->at("objId")) << r->raw;
    }
}

} // namespace

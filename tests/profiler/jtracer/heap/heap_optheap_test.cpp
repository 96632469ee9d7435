// optHeap mode of the agent on the scripted VM: the work directory goes
// away while a dump is being written, so the event file after it cannot
// be created. Standalone, the agent says which file and ends the VM.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent.h"
#include "commands.h"
#include "scripted_run.h"

using namespace jtracertest;
using kojvmpi::HeapDumpBuilder;

namespace {

jint (*g_requestEvent)(jint, void *) = nullptr;
std::string g_removeOnClassLoad; // removed before the first class-load request is answered

jint removingRequestEvent(jint type, void *arg) {
    if ((type & ~JVMPI_REQUESTED_EVENT) == JVMPI_EVENT_CLASS_LOAD && !g_removeOnClassLoad.empty())
        std::filesystem::remove_all(std::exchange(g_removeOnClassLoad, std::string()));
    return g_requestEvent(type, arg);
}

TEST(OptHeapAgent, AnEventFileThatCannotBeCreatedEndsAStandaloneVm) {
    ScratchDir d;
    const std::string work = d.file("work");
    std::filesystem::create_directories(work);
    World w;
    const uint32_t node = w.vm.addClass({"ko/heap/Node", "Node.java", 0, {}, {}, {{"next", "Lko/heap/Node;"}}});
    const uint32_t n1 = w.vm.addObject(node, 16);
    ASSERT_EQ(w.load("server=standalone,mode=optHeap,workDir=" + work + ",file=" + d.file("t.trcxml")), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    w.vm.setHeapDump(JVMPI_DUMP_LEVEL_1,
                     HeapDumpBuilder().classDump(node, 0, {}, {}, 16).instanceDump(n1, node, {0}).bytes());
    g_requestEvent = w.vm.table()->RequestEvent;
    w.vm.table()->RequestEvent = removingRequestEvent;
    g_removeOnClassLoad = work;

    testing::internal::CaptureStderr();
    jtracer::optimizedHeapDump(0);
    const std::string err = testing::internal::GetCapturedStderr();
    w.vm.table()->RequestEvent = g_requestEvent;
    EXPECT_FALSE(std::filesystem::exists(work));
    EXPECT_NE(err.find("*** Could not open output file \"" + work + "/optHeap."), std::string::npos) << err;
    EXPECT_NE(err.find(".00.02.trchoh\".  Exiting JVM. ***"), std::string::npos) << err;
    EXPECT_EQ(w.vm.exitCode(), -1);
    EXPECT_EQ(jtracer::agentState().optHeapError.load(), jtracer::kOptHeapOk) << "reset after the request";
    w.vm.shutDown(w.main);
}

} // namespace

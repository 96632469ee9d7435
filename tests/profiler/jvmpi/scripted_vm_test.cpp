// The scripted VM: start-up through GetEnv, event delivery and enabling,
// synchronous requests, call traces, dumps and thread control.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ko_jvmpi_scripted.h"

using namespace kojvmpi;

namespace {

// Plays both sides of the profiling interface: methods of ScriptedVm raise events as a virtual
// machine would, while calls through g_table stand for the agent. startup fills g_table and
// installs record, which turns an event into a line of text in g_seen and then passes it to
// g_hook. These globals outlive a single test, so the fixture resets the log and the hook and
// loads the VM again before each body. The tests for dump builders, ids and aborts stand apart and
// use none of this state.
JVMPI_Interface *g_table = nullptr;
std::vector<std::string> g_seen;
std::function<void(JVMPI_Event *)> g_hook;

// Gives the type number, then "R" if the event was requested, then a few payload fields. A
// requested allocation of object 7, class 5, 32 bytes ends in "R o7 c5 s32". Types without a case
// yield the number alone, so a thread end doesn't say which thread ended.
std::string describe(const JVMPI_Event &e) {
    // The flag has to come off before the switch, or a requested event would fall to the default
    // case and lose its payload text.
    jint type = e.event_type & ~JVMPI_REQUESTED_EVENT;
    std::string s = std::to_string(type) + ((e.event_type & JVMPI_REQUESTED_EVENT) ? "R" : "");
    switch (type) {
    case JVMPI_EVENT_METHOD_ENTRY:
    case JVMPI_EVENT_METHOD_ENTRY2:
    case JVMPI_EVENT_METHOD_EXIT:
        s += " m" + std::to_string(KO_JVMPI_ID32(e.u.method.method_id)) + " o" +
             std::to_string(KO_JVMPI_ID32(e.u.method.obj_id));
        break;
    case JVMPI_EVENT_CLASS_LOAD: s += std::string(" ") + e.u.class_load.class_name; break;
    case JVMPI_EVENT_OBJECT_ALLOC:
        s += " o" + std::to_string(KO_JVMPI_ID32(e.u.obj_alloc.obj_id)) + " c" +
             std::to_string(KO_JVMPI_ID32(e.u.obj_alloc.class_id)) + " s" + std::to_string(e.u.obj_alloc.size);
        break;
    case JVMPI_EVENT_THREAD_START: s += std::string(" ") + e.u.thread_start.thread_name; break;
    case JVMPI_EVENT_HEAP_DUMP:
        // The begin and end pointers set the length, because dump bytes are binary and a C string
        // would stop at the first zero byte.
        s += " l" + std::to_string(e.u.heap_dump.dump_level) + " " +
             std::string(e.u.heap_dump.begin, e.u.heap_dump.end);
        break;
    case JVMPI_EVENT_MONITOR_DUMP: s += " " + std::string(e.u.monitor_dump.begin, e.u.monitor_dump.end); break;
    default: break;
    }
    return s;
}

// Logs before calling the hook, so events that the hook requests land in g_seen after the event
// that caused them.
void record(JVMPI_Event *e) {
    g_seen.push_back(describe(*e));
    if (g_hook) g_hook(e);
}

// Each failing step has its own result, so a failed load tells which step went wrong: -2 for the
// JNI version, -3 for the table, -1 for the option "bad".
jint JNICALL startup(JavaVM *vm, char *options, void *) {
    void *other = nullptr;
    if (vm->GetEnv(&other, JNI_VERSION_1_6) != JNI_EVERSION) return -2;
    if (vm->GetEnv(reinterpret_cast<void **>(&g_table), JVMPI_VERSION_1) != JNI_OK) return -3;
    g_table->NotifyEvent = record;
    // The tests depend on what is left out here. METHOD_ENTRY, OBJECT_ALLOC and GC_START are
    // expected to be dropped, and the class load test enables its own event.
    for (jint t : {JVMPI_EVENT_JVM_INIT_DONE, JVMPI_EVENT_THREAD_START, JVMPI_EVENT_THREAD_END,
                   JVMPI_EVENT_METHOD_ENTRY2, JVMPI_EVENT_METHOD_EXIT, JVMPI_EVENT_OBJECT_FREE})
        g_table->EnableEvent(t, nullptr);
    // Decided last, so the table and the enabled events are already in place when "bad" returns
    // -1. Null options count as success.
    return options && std::string(options) == "bad" ? -1 : 0;
}

class JvmpiScripted : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen.clear();
        g_hook = nullptr;
        // A fatal failure in SetUp makes gtest skip the test body, which would otherwise use
        // g_table without a successful load.
        ASSERT_EQ(vm.load(startup, "ok"), 0);
        main = vm.addThread("main", "main", "system");
        ScriptedClass spec;
        spec.name = "app/Widget";
        spec.source = "Widget.java";
        spec.interfaces = 1;
        // Two methods share the name "run", so tests must pass the signature to methodId to pick
        // one. The numbers are the first and last line.
        spec.methods = {{"<init>", "()V", 3, 3}, {"run", "(I)V", 5, 9}, {"run", "()V", 11, 12}};
        spec.statics = {{"COUNT", "I"}};
        spec.instances = {{"next", "Lapp/Widget;"}, {"size", "J"}};
        widget = vm.addClass(spec);
    }
    // Hooks capture locals of the test body by reference. Those are gone by now, while vm is
    // destroyed only after TearDown.
    void TearDown() override { g_hook = nullptr; }

    ScriptedVm vm;
    JNIEnv *main = nullptr;
    uint32_t widget = 0;
};

TEST_F(JvmpiScripted, StartUpGetsTheTableAndItsResultPassesThrough) {
    EXPECT_EQ(g_table, vm.table());
    EXPECT_EQ(g_table->version, JVMPI_VERSION_1);
    // Runs startup a second time on the same VM. The enabled events checked below must hold even
    // though this load returned -1.
    EXPECT_EQ(vm.load(startup, "bad"), -1);
    EXPECT_TRUE(vm.isEnabled(JVMPI_EVENT_METHOD_ENTRY2));
    EXPECT_FALSE(vm.isEnabled(JVMPI_EVENT_METHOD_ENTRY));
    // One past the highest type value, the nearest number that has to be refused.
    EXPECT_EQ(g_table->EnableEvent(JVMPI_MAX_EVENT_TYPE_VAL + 1, nullptr), JVMPI_NOT_AVAILABLE);
}

// The scripted calls return whether the event was delivered. A false result must also leave no
// line in g_seen, which the comparison with the full list checks.
TEST_F(JvmpiScripted, DeliversEnabledEventsInTheScriptedOrderOnTheScriptedThreads) {
    JNIEnv *worker = vm.addThread("worker");
    uint32_t run = vm.methodId(widget, "run", "(I)V");
    uint32_t obj = vm.addObject(widget, 24);
    std::vector<JNIEnv *> envs;
    // Filled once per delivered event, so its entries line up with those of g_seen.
    g_hook = [&](JVMPI_Event *e) { envs.push_back(e->env_id); };

    EXPECT_TRUE(vm.initDone(main));
    EXPECT_TRUE(vm.threadStart(worker));
    EXPECT_TRUE(vm.methodEntry2(worker, run, obj));
    EXPECT_FALSE(vm.methodEntry(worker, run)) << "METHOD_ENTRY is not enabled";
    EXPECT_FALSE(vm.objectAlloc(worker, obj)) << "OBJECT_ALLOC is not enabled";
    // No object is passed for an exit, hence the "o0" in the expected text.
    EXPECT_TRUE(vm.methodExit(worker, run));
    EXPECT_TRUE(vm.objectFree(obj));
    EXPECT_TRUE(vm.threadEnd(worker));
    EXPECT_FALSE(vm.gcStart());

    const std::vector<std::string> want = {
        std::to_string(JVMPI_EVENT_JVM_INIT_DONE),
        std::to_string(JVMPI_EVENT_THREAD_START) + " worker",
        std::to_string(JVMPI_EVENT_METHOD_ENTRY2) + " m" + std::to_string(run) + " o" + std::to_string(obj),
        std::to_string(JVMPI_EVENT_METHOD_EXIT) + " m" + std::to_string(run) + " o0",
        std::to_string(JVMPI_EVENT_OBJECT_FREE),
        std::to_string(JVMPI_EVENT_THREAD_END)};
    EXPECT_EQ(g_seen, want);
    // The null in fifth place belongs to OBJECT_FREE, which is raised without a thread.
    EXPECT_EQ(envs, (std::vector<JNIEnv *>{main, worker, worker, worker, nullptr, worker}));

    g_table->DisableEvent(JVMPI_EVENT_METHOD_EXIT, nullptr);
    EXPECT_FALSE(vm.methodExit(worker, run));
}

TEST_F(JvmpiScripted, ClassLoadCarriesMethodsLinesAndFieldIds) {
    g_table->EnableEvent(JVMPI_EVENT_CLASS_LOAD, nullptr);
    std::vector<std::string> detail;
    // Copies the names into strings during the callback, so the later comparison doesn't depend on
    // the event data still being there.
    g_hook = [&](JVMPI_Event *e) {
        const auto &c = e->u.class_load;
        detail.push_back(std::string(c.source_name) + " i" + std::to_string(c.num_interfaces));
        for (jint i = 0; i < c.num_methods; ++i)
            detail.push_back(std::string(c.methods[i].method_name) + c.methods[i].method_signature + " " +
                             std::to_string(c.methods[i].start_lineno) + "-" +
                             std::to_string(c.methods[i].end_lineno) + " " +
                             std::to_string(KO_JVMPI_ID32(c.methods[i].method_id)));
        // Field ids run on from statics to instance fields: COUNT is 0, then next is 1 and size is
        // 2.
        for (jint i = 0; i < c.num_static_fields; ++i)
            detail.push_back(std::string("s ") + c.statics[i].field_name + " " + std::to_string(c.statics[i].field_id));
        for (jint i = 0; i < c.num_instance_fields; ++i)
            detail.push_back(std::string("i ") + c.instances[i].field_name + " " +
                             std::to_string(c.instances[i].field_id));
        EXPECT_EQ(KO_JVMPI_ID32(c.class_id), widget);
    };
    ASSERT_TRUE(vm.classLoad(main, widget));
    const std::vector<std::string> want = {"Widget.java i1",
                                           "<init>()V 3-3 " + std::to_string(vm.methodId(widget, "<init>")),
                                           "run(I)V 5-9 " + std::to_string(vm.methodId(widget, "run", "(I)V")),
                                           "run()V 11-12 " + std::to_string(vm.methodId(widget, "run", "()V")),
                                           "s COUNT 0",
                                           "i next 1",
                                           "i size 2"};
    EXPECT_EQ(detail, want);
    EXPECT_EQ(g_seen.back(), std::to_string(JVMPI_EVENT_CLASS_LOAD) + " app/Widget");
}

TEST_F(JvmpiScripted, RequestsDeliverSynchronouslyWithTheRequestedFlag) {
    uint32_t run = vm.methodId(widget, "run", "(I)V");
    uint32_t obj = vm.addObject(widget, 32);
    // A handler meeting an unknown method asks for its class and the receiver.
    g_hook = [&](JVMPI_Event *e) {
        // The requests below call record again and with it this hook. Without the early return, a
        // class load would be read as a method event.
        if ((e->event_type & ~JVMPI_REQUESTED_EVENT) != JVMPI_EVENT_METHOD_ENTRY2) return;
        jobjectID cls = g_table->GetMethodClass(e->u.method.method_id);
        EXPECT_EQ(KO_JVMPI_ID32(cls), widget);
        EXPECT_EQ(g_table->RequestEvent(JVMPI_EVENT_CLASS_LOAD, cls), JVMPI_SUCCESS);
        EXPECT_EQ(g_table->RequestEvent(JVMPI_EVENT_OBJECT_ALLOC, e->u.method.obj_id), JVMPI_SUCCESS);
        // Marks the point after both requests. Its last place in the expected list proves that
        // they were delivered before RequestEvent returned.
        g_seen.push_back("handler done");
    };
    vm.methodEntry2(main, run, obj);
    const std::vector<std::string> want = {
        std::to_string(JVMPI_EVENT_METHOD_ENTRY2) + " m" + std::to_string(run) + " o" + std::to_string(obj),
        std::to_string(JVMPI_EVENT_CLASS_LOAD) + "R app/Widget",
        std::to_string(JVMPI_EVENT_OBJECT_ALLOC) + "R o" + std::to_string(obj) + " c" + std::to_string(widget) +
            " s32",
        "handler done"};
    EXPECT_EQ(g_seen, want);
    g_hook = nullptr;

    // Unknown ids fail; thread starts can be asked for by thread object id.
    vm.removeObject(obj);
    // The same object id worked inside the handler; removing the object is what makes the request
    // fail.
    EXPECT_EQ(g_table->RequestEvent(JVMPI_EVENT_OBJECT_ALLOC, KO_JVMPI_OBJ(obj)), JVMPI_FAIL);
    EXPECT_EQ(g_table->RequestEvent(JVMPI_EVENT_CLASS_LOAD, KO_JVMPI_OBJ(12345)), JVMPI_FAIL);
    EXPECT_EQ(g_table->RequestEvent(JVMPI_EVENT_THREAD_START, KO_JVMPI_OBJ(vm.threadId(main))), JVMPI_SUCCESS);
    EXPECT_EQ(g_seen.back(), std::to_string(JVMPI_EVENT_THREAD_START) + "R main");
    // A type that can't be requested gives NOT_AVAILABLE, unlike the FAIL for a known type with an
    // unknown id.
    EXPECT_EQ(g_table->RequestEvent(JVMPI_EVENT_GC_START, nullptr), JVMPI_NOT_AVAILABLE);
    // Two calls came from the handler and four from the lines above; refused requests count too.
    EXPECT_EQ(vm.countCalls("RequestEvent"), 6u);
}

TEST_F(JvmpiScripted, CallTracesAreServedPerThreadAndCutToTheDepthAsked) {
    uint32_t a = vm.methodId(widget, "run", "(I)V"), b = vm.methodId(widget, "<init>");
    vm.setCallTrace(main, {{7, KO_JVMPI_MID(a)}, {3, KO_JVMPI_MID(b)}, {-1, KO_JVMPI_MID(a)}});
    struct Case {
        JNIEnv *env;
        jint depth;
        jint frames;
    };
    JNIEnv *idle = vm.addThread("idle");
    // Three frames are scripted for main: depth 10 returns 3 and depth 2 cuts them to 2. A thread
    // without a trace and a null thread both give 0.
    for (const Case &c : {Case{main, 10, 3}, Case{main, 2, 2}, Case{idle, 10, 0}, Case{nullptr, 10, 0}}) {
        // Must hold at least the largest depth in the table, since the call is told the depth but
        // not the size of this array.
        JVMPI_CallFrame frames[10] = {};
        // Starts at -1 so that an expected 0 proves the call wrote the count.
        JVMPI_CallTrace trace{c.env, -1, frames};
        g_table->GetCallTrace(&trace, c.depth);
        ASSERT_EQ(trace.num_frames, c.frames) << "depth " << c.depth;
        if (c.frames > 0) {
            // Cutting keeps the start of the trace. Both cases with frames have at least two, so
            // reading frames[1] is valid.
            EXPECT_EQ(KO_JVMPI_ID32(frames[0].method_id), a);
            EXPECT_EQ(frames[0].lineno, 7);
            EXPECT_EQ(KO_JVMPI_ID32(frames[1].method_id), b);
        }
    }
}

TEST_F(JvmpiScripted, HeapAndMonitorDumpsAreServedAsGiven) {
    uint32_t o1 = vm.addObject(widget, 24), o2 = vm.addObject(widget, 24);
    std::string level0 = HeapDumpBuilder().object(JVMPI_NORMAL_OBJECT, o1).object(JVMPI_NORMAL_OBJECT, o2).bytes();
    std::string level1 = HeapDumpBuilder()
                             .rootJavaFrame(o1, vm.threadId(main), 2)
                             .classDump(widget, 0, {99}, {0})
                             .instanceDump(o1, widget, {o2})
                             .instanceDump(o2, widget, {0})
                             .bytes();
    vm.setHeapDump(JVMPI_DUMP_LEVEL_0, level0);
    vm.setHeapDump(JVMPI_DUMP_LEVEL_1, level1);
    vm.setMonitorDump(MonitorDumpBuilder().javaMonitor(o1, vm.threadId(main), 1).bytes());
    // No dump was set for level 2, so its request is refused and adds no event: four requests
    // leave three log lines.
    JVMPI_HeapDumpArg arg0{JVMPI_DUMP_LEVEL_0}, arg1{JVMPI_DUMP_LEVEL_1}, arg2{2};
    EXPECT_EQ(g_table->RequestEvent(JVMPI_EVENT_HEAP_DUMP, &arg0), JVMPI_SUCCESS);
    EXPECT_EQ(g_table->RequestEvent(JVMPI_EVENT_HEAP_DUMP, &arg1), JVMPI_SUCCESS);
    EXPECT_EQ(g_table->RequestEvent(JVMPI_EVENT_HEAP_DUMP, &arg2), JVMPI_NOT_AVAILABLE);
    EXPECT_EQ(g_table->RequestEvent(JVMPI_EVENT_MONITOR_DUMP, nullptr), JVMPI_SUCCESS);
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[0], std::to_string(JVMPI_EVENT_HEAP_DUMP) + "R l0 " + level0);
    EXPECT_EQ(g_seen[1], std::to_string(JVMPI_EVENT_HEAP_DUMP) + "R l1 " + level1);
    // Three characters are enough for a two-digit type and the "R"; the dump bytes after them
    // aren't compared here.
    EXPECT_EQ(g_seen[2].substr(0, 3), std::to_string(JVMPI_EVENT_MONITOR_DUMP) + "R");
}

// Byte layouts of the builders: ids in host order, counts big-endian.
TEST(JvmpiDumpBuilders, WriteTheDocumentedLayouts) {
    // Copies the raw memory of the value, so the expected bytes follow the host's order as the ids
    // do.
    auto id = [](uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
    // 258 becomes the bytes 0, 0, 1, 2. Its two low bytes differ, so a wrong byte order would
    // show.
    auto be = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    struct Case {
        const char *what;
        std::string got, want;
    };
    // Record tags are written as characters where they are printable: space is 0x20, "!" 0x21, the
    // quote 0x22 and "#" 0x23. The instance dump gives its length in bytes, 8 for two ids, whereas
    // the object array counts elements, 3 for three ids. The constant pool part needs an explicit
    // length of 5 because it contains zero bytes.
    const Case cases[] = {
        {"level 0", HeapDumpBuilder().object(JVMPI_INT, 0x11223344).bytes(), "\x0a" + id(0x11223344)},
        {"unknown root", HeapDumpBuilder().rootUnknown(5).bytes(), "\xff" + id(5)},
        {"jni global", HeapDumpBuilder().rootJniGlobal(5, 6).bytes(), "\x01" + id(5) + id(6)},
        {"jni local", HeapDumpBuilder().rootJniLocal(5, 6, 7).bytes(), "\x02" + id(5) + id(6) + be(7)},
        {"java frame", HeapDumpBuilder().rootJavaFrame(5, 6, 258).bytes(), "\x03" + id(5) + id(6) + be(258)},
        {"native stack", HeapDumpBuilder().rootNativeStack(5, 6).bytes(), "\x04" + id(5) + id(6)},
        {"sticky class", HeapDumpBuilder().rootStickyClass(5).bytes(), "\x05" + id(5)},
        {"thread block", HeapDumpBuilder().rootThreadBlock(5, 6).bytes(), "\x06" + id(5) + id(6)},
        {"monitor used", HeapDumpBuilder().rootMonitorUsed(5).bytes(), "\x07" + id(5)},
        {"class dump", HeapDumpBuilder().classDump(20, 21, {22}, {23, 0}, 300, {{1, 'I', be(9)}}).bytes(),
         " " + id(20) + id(21) + id(0) + id(0) + id(0) + id(0) + id(0) + be(300) + id(22) +
             std::string("\x00\x01\x00\x01I", 5) + be(9) + id(23) + id(0)},
        {"instance dump", HeapDumpBuilder().instanceDump(30, 20, {31, 0}).bytes(),
         "!" + id(30) + id(20) + be(8) + id(31) + id(0)},
        {"object array", HeapDumpBuilder().objArrayDump(40, 20, {30, 0, 31}).bytes(),
         "\"" + id(40) + be(3) + id(20) + id(30) + id(0) + id(31)},
        {"primitive array", HeapDumpBuilder().primArrayDump(41, 1000, JVMPI_BYTE).bytes(), "#" + id(41) + be(1000) + "\x08"},
        {"java monitor", MonitorDumpBuilder().javaMonitor(50, 51, 2, {52}, {}).bytes(),
         "\x01" + id(50) + id(51) + be(2) + be(1) + id(52) + be(0)},
        {"raw monitor", MonitorDumpBuilder().rawMonitor(60, 61, 0, 0).bytes(),
         "\x02" + id(60) + id(61) + id(0) + be(0) + be(0) + be(0)},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(JvmpiScripted, ThreadControlStorageAndCollectorCallsAreRecorded) {
    JNIEnv *worker = vm.addThread("worker");
    EXPECT_EQ(g_table->GetThreadStatus(worker), JVMPI_THREAD_RUNNABLE);
    g_table->SuspendThread(worker);
    EXPECT_TRUE(vm.suspended(worker));
    // Suspension is a flag added to the state the thread already had, not a state that replaces
    // it.
    EXPECT_EQ(g_table->GetThreadStatus(worker), JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_SUSPENDED);
    g_table->ResumeThread(worker);
    vm.setThreadStatus(worker, JVMPI_THREAD_MONITOR_WAIT);
    EXPECT_EQ(g_table->GetThreadStatus(worker), JVMPI_THREAD_MONITOR_WAIT);
    EXPECT_EQ(g_table->GetThreadStatus(nullptr), -1);

    int slot = 0;
    g_table->SetThreadLocalStorage(worker, &slot);
    EXPECT_EQ(g_table->GetThreadLocalStorage(worker), &slot);
    EXPECT_EQ(g_table->GetThreadLocalStorage(main), nullptr);
    EXPECT_EQ(g_table->GetThreadEnv(g_table->GetThreadObject(worker)), worker);
    EXPECT_NE(KO_JVMPI_ID32(g_table->GetThreadObject(worker)), KO_JVMPI_ID32(g_table->GetThreadObject(main)));

    // Disabling nests: two calls less one enable leave a depth of 1.
    g_table->DisableGC();
    g_table->DisableGC();
    g_table->EnableGC();
    EXPECT_EQ(vm.gcDisabledDepth(), 1);
    g_table->RunGC();
    EXPECT_EQ(vm.countCalls("RunGC"), 1u);
    vm.setThreadCpuTime(4242);
    EXPECT_EQ(g_table->GetCurrentThreadCpuTime(), 4242);
    // The scripted VM keeps the code and returns, so the test goes on after this call.
    g_table->ProfilerExit(3);
    EXPECT_EQ(vm.exitCode(), 3);

    uint32_t obj = vm.addObject(widget, 16);
    // Goes from id to object and back. An id that was never handed out gives null instead.
    EXPECT_EQ(KO_JVMPI_ID32(g_table->jobject2jobjectID(g_table->jobjectID2jobject(KO_JVMPI_OBJ(obj)))), obj);
    EXPECT_EQ(g_table->jobjectID2jobject(KO_JVMPI_OBJ(777777)), nullptr);
}

TEST_F(JvmpiScripted, RawMonitorsAreReentrantAndWaitsWakeOnNotify) {
    JVMPI_RawMonitor m = g_table->RawMonitorCreate("test");
    std::atomic<bool> ready{false}, woke{false};
    g_table->RawMonitorEnter(m);
    g_table->RawMonitorEnter(m); // reentrant
    std::thread waiter([&] {
        g_table->RawMonitorEnter(m);
        // Set while holding the monitor, so main's next enter can't succeed until the wait has let
        // go of it. The loop tests woke again after each wake-up, so waking early does no harm.
        ready = true;
        while (!woke) g_table->RawMonitorWait(m, 0);
        g_table->RawMonitorExit(m);
    });
    g_table->RawMonitorExit(m);
    // The second exit matches the second enter; only now can the waiter get in.
    g_table->RawMonitorExit(m);
    while (!ready) std::this_thread::yield();
    g_table->RawMonitorEnter(m); // the waiter released the monitor while waiting
    // Changed under the monitor, so the waiter can't miss the notification between testing the
    // flag and starting to wait.
    woke = true;
    g_table->RawMonitorNotifyAll(m);
    g_table->RawMonitorExit(m);
    // The waiter must have left the monitor before it is destroyed.
    waiter.join();
    g_table->RawMonitorDestroy(m);
    EXPECT_TRUE(woke);
}

TEST_F(JvmpiScripted, SystemThreadsRunTheirFunction) {
    std::atomic<int> ran{0};
    // Without captures the lambda converts to a plain function pointer, so the counter travels
    // through the void pointer.
    auto f = [](void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); };
    EXPECT_EQ(g_table->CreateSystemThread("sampler", JVMPI_NORMAL_PRIORITY, f, &ran), JNI_OK);
    EXPECT_EQ(g_table->CreateSystemThread("none", JVMPI_NORMAL_PRIORITY, nullptr, nullptr), JNI_ERR);
    while (ran.load() == 0) std::this_thread::yield();
    EXPECT_EQ(ran.load(), 1);
}

TEST(JvmpiScriptedIds, AreUniqueAndTheSameForTheSameScript) {
    // Mixes threads, a class, methods and an object in one list, so a clash between different
    // kinds of id would show as well.
    auto script = [] {
        ScriptedVm v;
        std::vector<uint32_t> ids;
        ids.push_back(v.threadId(v.addThread("t")));
        ScriptedClass c;
        c.name = "x/Y";
        c.methods = {{"a", "()V"}, {"b", "()V"}};
        uint32_t cls = v.addClass(c);
        ids.push_back(cls);
        ids.push_back(v.methodId(cls, "a"));
        ids.push_back(v.methodId(cls, "b"));
        ids.push_back(v.addObject(cls, 16));
        ids.push_back(v.threadId(v.addThread("u")));
        return ids;
    };
    // Each run builds its own VM, so equal lists mean that ids depend on the script and not on
    // state left by an earlier VM.
    std::vector<uint32_t> first = script(), second = script();
    EXPECT_EQ(first, second);
    std::set<uint32_t> unique(first.begin(), first.end());
    EXPECT_EQ(unique.size(), first.size());
    for (uint32_t id : first) EXPECT_GE(id, KO_JVMPI_FIRST_ID);
}

TEST(JvmpiScriptedDeath, JniThroughAScriptedEnvAbortsWithAClearMessage) {
    ScriptedVm vm;
    JNIEnv *env = vm.addThread("t");
    // gtest runs the statement in a child process, so the abort doesn't end the test program, and
    // matches the text against the child's stderr.
    EXPECT_DEATH(env->GetVersion(), "scripted VM: JNI is not available");
}

} // namespace

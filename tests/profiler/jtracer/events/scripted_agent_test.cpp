// The agent on the scripted VM: start-up per option string, events enabled
// per mode, requests, shadow stacks (contiguous, boundary), triggers,
// bursts, the extension library and the abort handler.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <thread>
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands.h"
#include "events.h"
#include "extension.h"
#include "options.h"
#include "sampling.h"
#include "scripted_run.h"

using namespace jtracertest;

namespace {

// Builds the option string the tests load with, all paths inside the scratch directory. An empty
// addition leaves no trailing comma. Several tests write neither the filter file nor the profile,
// and still expect load to return 0.
std::string standalone(const ScratchDir &d, const std::string &more = "") {
    std::string o = "server=standalone,file=" + d.file("t.trcxml") + ",filters=" + d.file("filters.txt") +
                    ",profile=" + d.file("jvmpi.pro");
    return more.empty() ? o : o + "," + more;
}

// Entries carry a method id, so the name is looked up through the definitions in the same trace.
// The expected form is slashes in the class and a dot before the method, as in
// ko/tracework/Recurse.down.
size_t countEntries(const std::vector<Record> &rs, const std::string &method) {
    auto names = methodNames(rs);
    size_t n = 0;
    for (const Record &r : rs)
        if (r.name == "methodEntry" && names[r["methodIdRef"]] == method)
            ++n;
    return n;
}

// The order is that of the records in the file, with the threads not told apart, so a test that
// compares it needs to know which threads can write.
std::vector<std::string> entrySequence(const std::vector<Record> &rs) {
    auto names = methodNames(rs);
    std::vector<std::string> out;
    for (const Record &r : rs)
        if (r.name == "methodEntry")
            out.push_back(names[r["methodIdRef"]]);
    return out;
}

// Help counts as a refusal: load must return nonzero although nothing went wrong, and the usage
// goes to stdout.
TEST(Startup, HelpPrintsUsageAndRefusesTheVm) {
    World w;
    testing::internal::CaptureStdout();
    EXPECT_NE(w.load("help"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("usage: -Xrunjtracer[:[help]|[<option>=<value>, ...]]"), std::string::npos);
}

// A key given twice, an unknown key, and a mode paired with a server setting it is refused with.
// Each string gets a fresh World, so one refusal can't influence the next, and each must give the
// usage on stdout as well as some message on stderr.
TEST(Startup, BadOptionsRefuseTheVm) {
    for (const char *bad : {"mode=heap,mode=heap", "nonsense=1", "mode=optHeap,server=enabled"}) {
        World w;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_NE(w.load(bad), 0) << bad;
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find("usage:"), std::string::npos) << bad;
        EXPECT_FALSE(err.empty()) << bad;
    }
}

// The result of load is not looked at, because this failure is reported another way: the agent
// asks the VM to exit. The scripted VM records the code, so the test process goes on and can check
// it.
TEST(Startup, UnwritableOutputFileExitsTheVm) {
    World w;
    testing::internal::CaptureStderr();
    w.load("server=standalone,file=/nonexistent/dir/t.trcxml");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.vm.exitCode(), -1);
    EXPECT_NE(err.find("*** Could not open profile output file \"/nonexistent/dir/t.trcxml\".  Exiting JVM. ***"),
              std::string::npos);
}

// Full mode needs the receiver, so it takes METHOD_ENTRY2 and the object and GC events;
// noObjectCorrelation takes the plain METHOD_ENTRY and none of those. Method events start at
// initDone, whereas the thread and VM events are on as soon as load returns.
TEST(Events, EnabledPerModeAndClassLoadsOnlyOnRequest) {
    struct {
        const char *mode;
        jint entry, notEntry;
        bool objects;
    } cases[] = {
        {"mode=full", JVMPI_EVENT_METHOD_ENTRY2, JVMPI_EVENT_METHOD_ENTRY, true},
        {"mode=noObjectCorrelation", JVMPI_EVENT_METHOD_ENTRY, JVMPI_EVENT_METHOD_ENTRY2, false},
    };
    for (auto &c : cases) {
        ScratchDir d;
        World w;
        ASSERT_EQ(w.load(standalone(d, c.mode)), 0);
        for (jint t : {JVMPI_EVENT_JVM_INIT_DONE, JVMPI_EVENT_JVM_SHUT_DOWN, JVMPI_EVENT_THREAD_START,
                       JVMPI_EVENT_THREAD_END})
            EXPECT_TRUE(w.vm.isEnabled(t)) << t;
        EXPECT_FALSE(w.vm.isEnabled(c.entry)) << "before initialisation";
        w.vm.threadStart(w.main);
        w.vm.initDone(w.main);
        EXPECT_TRUE(w.vm.isEnabled(c.entry)) << c.mode;
        EXPECT_TRUE(w.vm.isEnabled(JVMPI_EVENT_METHOD_EXIT)) << c.mode;
        EXPECT_FALSE(w.vm.isEnabled(c.notEntry)) << c.mode;
        EXPECT_EQ(w.vm.isEnabled(JVMPI_EVENT_OBJECT_ALLOC), c.objects) << c.mode;
        EXPECT_EQ(w.vm.isEnabled(JVMPI_EVENT_GC_START), c.objects) << c.mode;
        EXPECT_FALSE(w.vm.isEnabled(JVMPI_EVENT_CLASS_LOAD));
        // Forgets the calls made during start-up, so that the counts below cover the two entries
        // alone.
        w.vm.clearCalls();
        w.vm.setCallTrace(w.main, {{10, KO_JVMPI_MID(w.down)}});
        // Two entries of one method: the first has to ask for the class and for the thread's
        // stack, the second must manage with what is known by then. Hence one class request and
        // one GetCallTrace for two written entries.
        for (int i = 0; i < 2; ++i) {
            if (c.entry == JVMPI_EVENT_METHOD_ENTRY2)
                w.vm.methodEntry2(w.main, w.down, 0);
            else
                w.vm.methodEntry(w.main, w.down);
        }
        size_t classRequests = 0;
        for (auto &call : w.vm.calls())
            if (call.function == "RequestEvent" && call.a == JVMPI_EVENT_CLASS_LOAD)
                ++classRequests;
        EXPECT_EQ(classRequests, 1u) << "the class is requested once, then known";
        EXPECT_EQ(w.vm.countCalls("GetCallTrace"), 1u);
        // The class load arrives as the answer to RequestEvent, so the event itself stays disabled
        // even after it was needed.
        EXPECT_FALSE(w.vm.isEnabled(JVMPI_EVENT_CLASS_LOAD));
        w.vm.shutDown(w.main);
        auto rs = readTrace(d.file("t.trcxml"));
        EXPECT_EQ(countEntries(rs, "ko/tracework/Recurse.down"), 2u) << c.mode;
    }
}

// A primitive array is matched under its element type's name, so the pattern int covers an int[].
// Of the two allocations just the Widget is written, and the excluded one must not leave a class
// definition behind either.
TEST(Events, FilterFileDecidesPrimitiveArrays) {
    ScratchDir d;
    d.write("filters.txt", "int * EXCLUDE\n");
    World w;
    ASSERT_EQ(w.load(standalone(d, "mode=full")), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    w.vm.setCallTrace(w.main, {{10, KO_JVMPI_MID(w.down)}});
    w.vm.methodEntry2(w.main, w.down, 0);
    w.vm.objectAlloc(w.main, w.ints); // an int[]: excluded by the filter
    w.vm.objectAlloc(w.main, w.w1);
    w.vm.methodExit(w.main, w.down);
    w.vm.shutDown(w.main);
    auto rs = readTrace(d.file("t.trcxml"));
    EXPECT_EQ(select(rs, "objAlloc").size(), 1u);
    EXPECT_TRUE(select(rs, "classDef", "name", "int").empty());
}

// A thread's stack is built from its call trace at an entry. Where that fails, the entry and its
// exit are dropped and the next entry tries again. Two entries and three exits therefore leave one
// record of each kind.
TEST(Events, EntryWithoutCallTraceIsIgnored) {
    ScratchDir d;
    World w;
    ASSERT_EQ(w.load(standalone(d, "mode=noObjectCorrelation")), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    w.vm.methodEntry(w.main, w.down); // no call trace: the stack stays unknown
    w.vm.methodExit(w.main, w.down);
    w.vm.setCallTrace(w.main, {{10, KO_JVMPI_MID(w.down)}});
    w.vm.methodEntry(w.main, w.down);
    w.vm.methodExit(w.main, w.down);
    w.vm.methodExit(w.main, w.down); // below the known stack: nothing
    w.vm.shutDown(w.main);
    auto rs = readTrace(d.file("t.trcxml"));
    EXPECT_EQ(select(rs, "methodEntry").size(), 1u);
    EXPECT_EQ(select(rs, "methodExit").size(), 1u);
}

// No STACK_INFORMATION is given, so this is also what the default does. An excluded method is held
// on the shadow stack unwritten until an included callee needs it, and once its entry has been
// written its exit must be written too: four entries, four exits.
TEST(Events, ContiguousModeWritesTheMissingCallersOutermostFirst) {
    ScratchDir d;
    d.write("filters.txt", "java.* * EXCLUDE\n");
    World w;
    ASSERT_EQ(w.load(standalone(d, "mode=noObjectCorrelation")), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    w.vm.setCallTrace(w.main, {{10, KO_JVMPI_MID(w.down)}});
    w.vm.methodEntry(w.main, w.down);   // written
    w.vm.methodEntry(w.main, w.length); // excluded: not written yet
    w.vm.methodEntry(w.main, w.length); // excluded
    w.vm.methodEntry(w.main, w.spin);   // included: both lengths first
    for (uint32_t m : {w.spin, w.length, w.length, w.down})
        w.vm.methodExit(w.main, m);
    w.vm.shutDown(w.main);
    auto rs = readTrace(d.file("t.trcxml"));
    std::vector<std::string> want{"ko/tracework/Recurse.down", "java/lang/String.length", "java/lang/String.length",
                                  "ko/tracework/Recurse.spin"};
    EXPECT_EQ(entrySequence(rs), want);
    EXPECT_EQ(select(rs, "methodExit").size(), 4u);
}

// A layer whose instrumentation serves the method events: the excluded
// method (String.length) sends none, and the frames watched for their
// return.
uint32_t g_excluded = 0;
// Depths in the order of the calls. It outlives a test, so the test that uses it clears it first.
std::vector<jint> g_watched;
// Accepts the request without calling the filter function it is handed; which methods send events
// is decided by the next function alone.
jint instrumentAll(jint (*)(const char *, const char *, const char *)) { return JVMPI_SUCCESS; }
// Method ids are compared in their 32-bit form. The excluded id is read at each call, so it has to
// be set before the agent can ask.
jint instrumentedUnlessExcluded(jmethodID m) { return KO_JVMPI_ID32(m) != g_excluded; }
// The receiver pointer may be null and is written when it is not, so a caller that passed one
// doesn't read an unset value. Null says that the frame has no known receiver.
jint watch(JNIEnv *, jint depth, jobjectID *receiver) {
    g_watched.push_back(depth);
    if (receiver) *receiver = nullptr;
    return JVMPI_SUCCESS;
}

// Here the excluded callers send no entry events, so the shadow stack can't hold them in waiting
// as it does above. At the entry of spin the agent compares the VM's stack with its own, writes
// the frames it lacks and watches them, so that their exits are reported.
TEST(Events, ContiguousModeUnderInstrumentationTakesTheMissingCallersFromTheVmStack) {
    ScratchDir d;
    d.write("filters.txt", "java.* * EXCLUDE\n");
    World w;
    g_excluded = w.length;
    g_watched.clear();
    // The three functions are replaced before load, so they are in place from the moment the agent
    // starts.
    w.vm.table()->SetInstrumentation = instrumentAll;
    w.vm.table()->IsInstrumented = instrumentedUnlessExcluded;
    w.vm.table()->WatchFrame = watch;
    ASSERT_EQ(w.load(standalone(d, "mode=noObjectCorrelation")), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    // The stack rebuilt at the first entry keeps the instrumented frames.
    w.vm.setCallTrace(w.main, {{10, KO_JVMPI_MID(w.down)}, {11, KO_JVMPI_MID(w.length)}});
    // Call traces list the innermost frame first, so down was called by length here. That outer
    // length is not instrumented, is left out of the rebuilt stack and gets no record.
    w.vm.methodEntry(w.main, w.down);
    // Two frames of the excluded method between down and spin: only the VM's
    // stack shows them.
    w.vm.setCallTrace(w.main, {{12, KO_JVMPI_MID(w.spin)},
                               {13, KO_JVMPI_MID(w.length)},
                               {14, KO_JVMPI_MID(w.length)},
                               {10, KO_JVMPI_MID(w.down)},
                               {11, KO_JVMPI_MID(w.length)}});
    w.vm.methodEntry(w.main, w.spin);
    // Depth counts from the running method: spin is 0, the two length frames are 1 and 2, and
    // down, already known, is 3. Outermost first gives 2 and then 1; the length at depth 4 lies
    // below a known frame and is not watched.
    EXPECT_EQ(g_watched, (std::vector<jint>{2, 1})) << "the callers are watched, outermost first";
    w.vm.methodExit(w.main, w.spin);
    w.vm.methodExit(w.main, w.length); // the watched frames return
    w.vm.methodExit(w.main, w.length);
    w.vm.methodExit(w.main, w.length); // a watched frame no longer held: ignored
    w.vm.methodExit(w.main, w.down);
    w.vm.shutDown(w.main);
    auto rs = readTrace(d.file("t.trcxml"));
    std::vector<std::string> want{"ko/tracework/Recurse.down", "java/lang/String.length", "java/lang/String.length",
                                  "ko/tracework/Recurse.spin"};
    EXPECT_EQ(entrySequence(rs), want);
    auto names = methodNames(rs);
    std::vector<std::string> exits;
    for (const Record *r : select(rs, "methodExit"))
        exits.push_back(names[(*r)["methodIdRef"]]);
    // The exits mirror the entries innermost first, and the third exit of length adds nothing:
    // four records, not five.
    EXPECT_EQ(exits, (std::vector<std::string>{"ko/tracework/Recurse.spin", "java/lang/String.length",
                                               "java/lang/String.length", "ko/tracework/Recurse.down"}));
}

// Both modes see the same calls: down, length, length, spin. Normal drops both excluded frames.
// Boundary with a depth of 1 writes the first length, one level beyond the recorded down, and
// drops the second, two levels beyond; spin is included and is written either way.
TEST(Events, NormalModeSkipsExcludedMethodsAndBoundaryWritesOneLevel) {
    struct {
        const char *stack;
        std::vector<std::string> want;
    } cases[] = {
        {"normal", {"ko/tracework/Recurse.down", "ko/tracework/Recurse.spin"}},
        {"boundary", {"ko/tracework/Recurse.down", "java/lang/String.length", "ko/tracework/Recurse.spin"}},
    };
    for (auto &c : cases) {
        ScratchDir d;
        d.write("filters.txt", "java.* * EXCLUDE\n");
        d.write("jvmpi.pro", std::string("STACK_INFORMATION=") + c.stack + "\nBOUNDARY_DEPTH=1\n");
        World w;
        ASSERT_EQ(w.load(standalone(d, "mode=noObjectCorrelation")), 0);
        w.vm.threadStart(w.main);
        w.vm.initDone(w.main);
        w.vm.setCallTrace(w.main, {{10, KO_JVMPI_MID(w.down)}});
        w.vm.methodEntry(w.main, w.down);   // included
        w.vm.methodEntry(w.main, w.length); // excluded, called by a recorded method
        w.vm.methodEntry(w.main, w.length); // excluded, one level further
        w.vm.methodEntry(w.main, w.spin);   // included
        for (uint32_t m : {w.spin, w.length, w.length, w.down})
            w.vm.methodExit(w.main, m);
        w.vm.shutDown(w.main);
        auto rs = readTrace(d.file("t.trcxml"));
        EXPECT_EQ(entrySequence(rs), c.want) << c.stack;
        // Each written entry has its exit and each skipped one has none, so the exits number two
        // in normal mode and three in boundary mode.
        EXPECT_EQ(select(rs, "methodExit").size(), c.want.size()) << c.stack;
    }
}

// The limit is inclusive: of five entries the first three are written, and the third turns the
// method events off. The trace itself stays open until shutdown, which still closes it properly.
TEST(Events, InvocationBurstStopsCollectionAtTheThirdEntry) {
    ScratchDir d;
    d.write("jvmpi.pro", "BURST_MODE=invocations\nBURST_INVOCATIONS=3\n");
    World w;
    ASSERT_EQ(w.load(standalone(d, "mode=noObjectCorrelation")), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    w.vm.setCallTrace(w.main, {{10, KO_JVMPI_MID(w.down)}});
    for (int i = 0; i < 5; ++i)
        w.vm.methodEntry(w.main, w.down);
    EXPECT_FALSE(w.vm.isEnabled(JVMPI_EVENT_METHOD_ENTRY));
    w.vm.shutDown(w.main);
    auto rs = readTrace(d.file("t.trcxml"));
    EXPECT_EQ(select(rs, "methodEntry").size(), 3u);
    EXPECT_EQ(rs.back().raw, "</TRACE>");
}

// The end of the burst is noticed when an entry arrives. The event is therefore still enabled
// after initDone although the time is already up, and the first entry disables it without being
// written.
TEST(Events, TimeBurstStopsCollectionOnceItsTimeIsUp) {
    ScratchDir d;
    d.write("jvmpi.pro", "BURST_MODE=seconds\nBURST_SECONDS=0\n");
    World w;
    ASSERT_EQ(w.load(standalone(d, "mode=noObjectCorrelation")), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    EXPECT_TRUE(w.vm.isEnabled(JVMPI_EVENT_METHOD_ENTRY));
    w.vm.setCallTrace(w.main, {{10, KO_JVMPI_MID(w.down)}});
    w.vm.methodEntry(w.main, w.down); // past the end of a zero-second burst
    EXPECT_FALSE(w.vm.isEnabled(JVMPI_EVENT_METHOD_ENTRY));
    w.vm.shutDown(w.main);
    auto rs = readTrace(d.file("t.trcxml"));
    EXPECT_TRUE(select(rs, "methodEntry").empty());
    EXPECT_EQ(rs.back().raw, "</TRACE>");
}

// The number in the trigger line counts the entries let pass: with 2, the third entry of down
// fires. That entry and the fourth are written, along with their two exits, and just the thread
// that fired is traced.
TEST(Events, TriggerStartsTracingAtTheCountedEntry) {
    ScratchDir d;
    d.write("triggers.txt", "down ko.tracework.Recurse 2\n");
    d.write("jvmpi.pro", "TRACE_START_MODE=triggerSingleThreaded\n");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(d.path().c_str()), 0); // the trigger file is read from the working directory
    World w;
    // The result is kept and checked after the working directory is restored; asserting it here
    // could return early and leave later tests running inside the scratch directory.
    int rc = w.load(standalone(d, "mode=noObjectCorrelation"));
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(rc, 0);
    w.vm.threadStart(w.main);
    w.vm.threadStart(w.alpha);
    w.vm.initDone(w.main);
    w.vm.setCallTrace(w.main, {{10, KO_JVMPI_MID(w.down)}});
    w.vm.setCallTrace(w.alpha, {{15, KO_JVMPI_MID(w.spin)}});
    for (int i = 0; i < 4; ++i)
        w.vm.methodEntry(w.main, w.down); // the third entry (two before it) fires
    w.vm.methodEntry(w.alpha, w.spin);    // another thread: dropped
    w.vm.methodExit(w.alpha, w.spin);
    w.vm.methodExit(w.main, w.down);
    // The fourth entry's frame has returned by now, so this exit belongs to the third, the one
    // that fired. The spin entry that follows on the same thread is dropped as well.
    w.vm.methodExit(w.main, w.down); // the trigger frame exits: collection stops
    w.vm.methodEntry(w.main, w.spin);
    w.vm.shutDown(w.main);
    auto rs = readTrace(d.file("t.trcxml"));
    std::vector<std::string> want{"ko/tracework/Recurse.down", "ko/tracework/Recurse.down"};
    EXPECT_EQ(entrySequence(rs), want) << readText(d.file("t.trcxml"));
    EXPECT_EQ(select(rs, "methodExit").size(), 2u);
    EXPECT_FALSE(w.vm.isEnabled(JVMPI_EVENT_METHOD_ENTRY));
}

// The abort happens in a forked child, so it ends that process and not the test run. The scratch
// directory is made before the fork, which gives both sides the same path, and the parent reads
// the trace once the child is gone.
TEST(Events, AbortClosesTheTraceAndStillAborts) {
    ScratchDir d;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore); // the abort leaves no core file behind
        World w;
        // A gtest assertion would not stop the child from carrying on as a second test runner.
        // Leaving by _exit skips the destructors, which would otherwise run on the parent's
        // scratch directory, and the parent then sees a normal exit, not a signal.
        if (w.load(standalone(d, "mode=noObjectCorrelation")) != 0)
            _exit(2);
        w.vm.threadStart(w.main);
        w.vm.initDone(w.main);
        // There is no shutdown before this, so the closing tag can come just from the agent's
        // handling of the abort.
        abort();
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // Closing the trace must not swallow the signal: the parent has to see death by SIGABRT, not
    // an ordinary exit.
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    auto rs = readTrace(d.file("t.trcxml"));
    ASSERT_GE(rs.size(), 3u);
    EXPECT_EQ(rs[0].raw, "<?xml version=\"1.0\"?>");
    EXPECT_EQ(rs[1].raw, "<TRACE>");
    EXPECT_EQ(rs.back().raw, "</TRACE>");
}

} // namespace

namespace {

// The test library keeps counts of what reached it and the block it was initialised with. Reading
// them back shows that the agent passed on its VM, its JVMPI table and the option string, and that
// thread starts and custom commands get through to the library.
TEST(Extension, HandlersRunFirstAndTheHookSeesCommands) {
    ScratchDir d;
    World w;
    ASSERT_EQ(w.load(standalone(d, "mode=noObjectCorrelation,extensionLibrary=" KO_TEST_EXTENSION)), 0);
    // RTLD_NOLOAD succeeds just for a library that is already loaded, so this also proves that the
    // agent loaded it. The handle refers to that same instance and its counters, and takes a
    // reference that dlclose gives back at the end.
    void *lib = dlopen(KO_TEST_EXTENSION, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto counts = reinterpret_cast<int (*)(int *, int *, ExtensionInitBlock *)>(dlsym(lib, "test_extension_counts"));
    ASSERT_NE(counts, nullptr);
    w.vm.threadStart(w.main);
    w.vm.threadStart(w.alpha);
    // The command goes straight to handleCommand, without a server. Zero-initialising it leaves
    // the custom data empty, which is enough for the hook to count it.
    Command c{};
    c.tag = CMD_CUSTOM;
    jtracer::handleCommand(&c);
    int starts = 0, commands = 0;
    ExtensionInitBlock block{};
    counts(&starts, &commands, &block);
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(commands, 1);
    EXPECT_EQ(block.version, 1);
    EXPECT_EQ(block.notEnabled, 1);
    EXPECT_EQ(block.vm, w.vm.javaVm());
    EXPECT_EQ(block.jvmpi, w.vm.table());
    ASSERT_NE(block.options, nullptr);
    EXPECT_NE(std::string(block.options).find("extensionLibrary="), std::string::npos);
    w.vm.shutDown(w.main);
    dlclose(lib);
}

// Two different failures: a path that can't be loaded, and a library that loads but lacks the
// entry point. Each has its own message, and neither may make load fail.
TEST(Extension, MissingLibraryOrEntryIsReportedAndLoadingContinues) {
    struct {
        const char *path, *message;
    } cases[] = {
        {"/nonexistent/libnothing.so", "XPRF5000E: Profiler failed to load agent extension library; continuing.\n"},
        {"libc.so.6", "XPRF5001E: Profiler failed to find agent_extension_init entry point in library; continuing.\n"},
    };
    for (auto &c : cases) {
        ScratchDir d;
        World w;
        testing::internal::CaptureStderr();
        EXPECT_EQ(w.load(standalone(d, std::string("extensionLibrary=") + c.path)), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        w.vm.shutDown(w.main);
    }
}

// Both methods are entered before any filter exists, so the agent has already judged them as
// included. The test shows that APPLYFILTERS revises that judgement for methods it knows, not just
// for those met later.
TEST(Commands, ApplyFiltersReevaluatesKnownClassesAndMethods) {
    ScratchDir d;
    World w;
    ASSERT_EQ(w.load(standalone(d, "mode=noObjectCorrelation")), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    w.vm.setCallTrace(w.main, {{10, KO_JVMPI_MID(w.down)}});
    w.vm.methodEntry(w.main, w.down); // written: no filters yet
    w.vm.methodEntry(w.main, w.spin);
    w.vm.methodExit(w.main, w.spin);
    // Sends one name and value command. The three strings belong to this function: they must live
    // through handleCommand and are destroyed once it returns.
    auto nv = [](const char *type, const char *name, const char *value) {
        Command c{};
        c.tag = CMD_SET_NV_PAIR;
        ko_createKOSTRING(&c.info.set_nv_pair.type, type);
        ko_createKOSTRING(&c.info.set_nv_pair.name, name);
        ko_createKOSTRING(&c.info.set_nv_pair.value, value);
        jtracer::handleCommand(&c);
        ko_destroyKOSTRING(&c.info.set_nv_pair.type);
        ko_destroyKOSTRING(&c.info.set_nv_pair.name);
        ko_destroyKOSTRING(&c.info.set_nv_pair.value);
    };
    nv("SETMETHODFILTER", "ko.tracework.Recurse spin", "EXCLUDE");
    nv("SETOPTION", "HEAP_INFO_FILE_PREFIX", "../escape"); // refused: not a plain file name
    // The option name is accepted in lower case, as heapFilePrefix shows below.
    nv("SETOPTION", "heap_info_file_prefix", "dumps");
    Command apply{};
    apply.tag = CMD_CUSTOM;
    ko_createKOSTRING(&apply.info.custom.data, "APPLYFILTERS");
    jtracer::handleCommand(&apply);
    ko_destroyKOSTRING(&apply.info.custom.data);
    EXPECT_EQ(jtracer::agentOptions().heapFilePrefix, "dumps");
    // The first down is still on the stack. Because spin returns before down is entered again, it
    // is not a caller of that entry, and contiguous mode has no reason to write it late.
    w.vm.methodEntry(w.main, w.spin); // now excluded
    w.vm.methodExit(w.main, w.spin);
    w.vm.methodEntry(w.main, w.down);
    w.vm.methodExit(w.main, w.down);
    w.vm.methodExit(w.main, w.down);
    w.vm.shutDown(w.main);
    auto rs = readTrace(d.file("t.trcxml"));
    std::vector<std::string> want{"ko/tracework/Recurse.down", "ko/tracework/Recurse.spin",
                                  "ko/tracework/Recurse.down"};
    EXPECT_EQ(entrySequence(rs), want);
}

} // namespace

namespace {

// A VM side whose threads take their own traces: the late thread answers
// for three passes at once (it had no processor for two).
void (*g_plainTraces)(JVMPI_CallTrace *, jint, jint) = nullptr;
// The thread that gets the weight 3. It is set before load, together with the saved function,
// because the sampler may call lateTraces once it runs.
JNIEnv *g_lateThread = nullptr;
void JNICALL lateTraces(JVMPI_CallTrace *traces, jint *weights, jint count, jint depth) {
    // Forwarding to the scripted VM's own function fills in the traces and also keeps the call on
    // its list, so weighted passes are still counted as GetCallTraces below.
    g_plainTraces(traces, count, depth);
    for (jint i = 0; i < count; ++i)
        weights[i] = traces[i].env_id == g_lateThread ? 3 : 1;
}

// No method events are enabled in this mode: a sampler takes the stacks of both threads at
// intervals and adds up the frames, and the totals appear as methodCount records. The three kinds
// differ in how the stacks are obtained and must lead to consistent counts.
TEST(Sampling, CountsTheMethodsOnSampledStacksWithoutEntries) {
    // A VM that takes every thread's trace in one call gets one call per
    // pass; one that cannot gets a suspension and a trace per thread; a
    // weighted trace counts as often as its weight says.
    enum Kind { kBatched, kPerThread, kWeighted };
    for (Kind kind : {kBatched, kPerThread, kWeighted}) {
        const bool batched = kind != kPerThread;
        SCOPED_TRACE(kind == kBatched ? "one call per pass" : kind == kWeighted ? "weighted" : "one suspension per thread");
        ScratchDir d;
        d.write("jvmpi.pro", "METHOD_COUNTS=true\n");
        World w;
        if (!batched)
            w.vm.table()->GetCallTraces = nullptr;
        // The original function is saved before the agent starts, for lateTraces to forward to.
        // With main and alpha in one call, the weights come out as 1 and 3.
        if (kind == kWeighted) {
            g_plainTraces = w.vm.table()->GetCallTraces;
            g_lateThread = w.alpha;
            w.vm.table()->GetWeightedCallTraces = lateTraces;
        }
        ASSERT_EQ(w.load(standalone(d, "mode=sampling")), 0);
        w.vm.threadStart(w.main);
        w.vm.threadStart(w.alpha);
        // main sits in spin called by down called by down; alpha in spin
        w.vm.setCallTrace(w.main, {{15, KO_JVMPI_MID(w.spin)}, {10, KO_JVMPI_MID(w.down)}, {11, KO_JVMPI_MID(w.down)}});
        w.vm.setCallTrace(w.alpha, {{15, KO_JVMPI_MID(w.spin)}});
        // The sampler runs three times in this process, so progress is measured from the present
        // count and not from zero.
        const uint64_t before = jtracer::samplingPasses();
        w.vm.initDone(w.main);
        EXPECT_FALSE(w.vm.isEnabled(JVMPI_EVENT_METHOD_ENTRY));
        EXPECT_FALSE(w.vm.isEnabled(JVMPI_EVENT_METHOD_ENTRY2));
        // Waits for five passes, for about five seconds at most (500 sleeps of 10 ms), so a
        // sampler that doesn't run fails the assertion below and doesn't hang the test.
        for (int i = 0; i < 500 && jtracer::samplingPasses() < before + 5; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(jtracer::samplingPasses(), before + 5);
        w.vm.shutDown(w.main);
        // The sampler must have come to rest before the VM's list of calls is read, since a pass
        // still under way could add to it.
        jtracer::stopSampling();
        while (jtracer::samplingActive())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (batched) {
            EXPECT_GE(w.vm.countCalls("GetCallTraces"), 5u);
            EXPECT_EQ(w.vm.countCalls("SuspendThread"), 0u);
            for (const kojvmpi::ScriptedCall &c : w.vm.calls()) {
                if (c.function == "GetCallTraces") {
                    EXPECT_EQ(c.a, 2) << "both threads in each call";
                }
            }
        } else {
            // Five passes over two threads make at least ten suspensions. Each needs its resume,
            // or a thread would stay stopped.
            EXPECT_GE(w.vm.countCalls("SuspendThread"), 10u);
            EXPECT_EQ(w.vm.countCalls("SuspendThread"), w.vm.countCalls("ResumeThread"));
        }
        EXPECT_FALSE(w.vm.suspended(w.main));
        EXPECT_GT(jtracer::samplingMeanPeriodNanos(), 0u);
        auto rs = readTrace(d.file("t.trcxml"));
        EXPECT_TRUE(select(rs, "methodEntry").empty());
        auto names = methodNames(rs);
        // -1 stands for no record found, so a missing count can't be mistaken for a count of zero.
        long down = -1, spin = -1;
        for (const Record *c : select(rs, "methodCount")) {
            if (names[c->at("methodIdRef")] == "ko/tracework/Recurse.down")
                down = c->num("count");
            if (names[c->at("methodIdRef")] == "ko/tracework/Recurse.spin")
                spin = c->num("count");
        }
        // Five passes with spin on both threads give at least 10. In five passes down also reaches
        // 10, from its two frames on main. When weighted, spin gets 1 + 3 = 4 a pass and reaches
        // 20, which is why down is doubled before that comparison.
        ASSERT_GE(spin, 10);
        // per pass: two frames of down (main), spin once on each thread (a
        // pass may race the end), alpha's three times when weighted
        if (kind == kWeighted)
            EXPECT_NEAR(static_cast<double>(down) * 2, static_cast<double>(spin), 8.0);
        else
            EXPECT_NEAR(static_cast<double>(down), static_cast<double>(spin), 4.0);
    }
}

} // namespace

namespace {

// The contended enter event tells the agent the object but not who holds it, so the owner is
// looked up in a monitor dump taken at that moment. The owner written must be a thread id that the
// trace itself defines.
TEST(Monitors, ContendedEnterNamesTheOwnerFromAMonitorDump) {
    ScratchDir d;
    d.write("jvmpi.pro", "MONITOR_MODE=all\n");
    World w;
    ASSERT_EQ(w.load(standalone(d, "mode=noObjectCorrelation")), 0);
    w.vm.threadStart(w.main);
    w.vm.threadStart(w.alpha);
    w.vm.initDone(w.main);
    for (jint t : {JVMPI_EVENT_MONITOR_CONTENDED_ENTER, JVMPI_EVENT_MONITOR_CONTENDED_ENTERED, JVMPI_EVENT_MONITOR_WAIT,
                   JVMPI_EVENT_MONITOR_WAITED})
        EXPECT_TRUE(w.vm.isEnabled(t)) << t;
    // The dump holds two monitors, so the agent has to find the right one: the Widget's is free,
    // while the string's is held once by alpha with main waiting to enter.
    w.vm.setMonitorDump(kojvmpi::MonitorDumpBuilder()
                            .javaMonitor(w.w1, 0, 0)
                            .javaMonitor(w.str, w.vm.threadId(w.alpha), 1, {w.vm.threadId(w.main)})
                            .bytes());
    w.vm.monitorContendedEnter(w.main, w.str);
    w.vm.monitorContendedEntered(w.main, w.str);
    w.vm.monitorWait(w.alpha, w.str, 250);
    w.vm.monitorWaited(w.alpha, 0, 0); // a wait without a monitor object (a sleep)
    w.vm.shutDown(w.main);
    auto rs = readTrace(d.file("t.trcxml"));
    for (const std::string &p : undefinedReferences(rs))
        ADD_FAILURE() << p;
    auto enter = select(rs, "monContendedEnter");
    ASSERT_EQ(enter.size(), 1u);
    // The expected id is taken from alpha's threadStart record, because the trace uses ids of its
    // own and not the VM's thread id.
    std::string alphaId;
    for (const Record *t : select(rs, "threadStart", "threadName", "tracework-alpha"))
        alphaId = t->at("threadId");
    EXPECT_EQ(enter[0]->at("threadOwner"), alphaId);
    EXPECT_EQ(select(rs, "monContendedEntered").size(), 1u);
    auto wait = select(rs, "monWait");
    ASSERT_EQ(wait.size(), 1u);
    EXPECT_EQ(wait[0]->at("timeout"), "250");
    auto waited = select(rs, "monWaited");
    ASSERT_EQ(waited.size(), 1u);
    // With no monitor object there is nothing to refer to, and -1 is written in place of an id, so
    // the undefined reference check above has nothing to report for it.
    EXPECT_EQ(waited[0]->at("objIdRef"), "-1");
}

} // namespace

namespace {

// Four threads enter, allocate and exit at once, which puts the shared definitions and the output
// under contention. Afterwards the trace is checked for torn lines, dangling ids, balanced entries
// and exact totals, since a lost or doubled record would upset one of them.
TEST(Concurrency, ThreadsTracingAtOnceGiveAWholeConsistentTrace) {
    constexpr int kThreads = 4, kCalls = 1500;
    ScratchDir d;
    World w;
    std::vector<JNIEnv *> envs;
    // The objects are added to the VM before a worker starts, so the workers just read these lists
    // and need no lock for them.
    std::vector<std::vector<uint32_t>> objects(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        envs.push_back(w.vm.addThread("worker-" + std::to_string(i)));
        for (int k = 0; k < kCalls; ++k)
            objects[i].push_back(w.vm.addObject(w.widget, 16));
    }
    ASSERT_EQ(w.load(standalone(d, "mode=full")), 0);
    w.vm.threadStart(w.main);
    w.vm.initDone(w.main);
    std::vector<std::thread> workers;
    // The index is captured by value, since the loop changes it while earlier workers are already
    // running.
    for (int i = 0; i < kThreads; ++i)
        workers.emplace_back([&, i] {
            JNIEnv *env = envs[i];
            w.vm.threadStart(env);
            w.vm.setCallTrace(env, {{15, KO_JVMPI_MID(w.spin)}});
            w.vm.methodEntry2(env, w.spin, 0);
            for (int k = 0; k < kCalls; ++k) {
                w.vm.methodEntry2(env, w.down, 0);
                w.vm.objectAlloc(env, objects[i][k]);
                w.vm.methodExit(env, w.down);
            }
            w.vm.methodExit(env, w.spin);
            w.vm.threadEnd(env);
        });
    for (auto &t : workers)
        t.join();
    // The frees wait until the workers are joined, so an object's allocation has been reported
    // before its free. Every second object dies: 750 for each thread.
    w.vm.gcStart();
    for (int i = 0; i < kThreads; ++i)
        for (int k = 0; k < kCalls; k += 2)
            w.vm.objectFree(objects[i][k]);
    w.vm.gcFinish(1, 2, 3);
    w.vm.shutDown(w.main);

    auto rs = readTrace(d.file("t.trcxml"));
    ASSERT_GE(rs.size(), 3u);
    EXPECT_EQ(rs[1].raw, "<TRACE>");
    EXPECT_EQ(rs.back().raw, "</TRACE>");
    // A record without a name is acceptable for the three fixed framing lines. Anything else is a
    // fragment, such as two threads' output run together, and is shown up to 120 characters.
    for (const Record &r : rs)
        if (r.name.empty() && r.raw != "<?xml version=\"1.0\"?>" && r.raw != "<TRACE>" && r.raw != "</TRACE>")
            ADD_FAILURE() << "not a whole record: " << r.raw.substr(0, 120);
    auto problems = undefinedReferences(rs);
    // The message is evaluated just when the check fails, and then the list isn't empty, so
    // front() has an element to return.
    EXPECT_TRUE(problems.empty()) << problems.front();
    // Both maps are keyed by the trace's thread id. An exit lowers the balance that an entry
    // raised, so a complete thread ends at zero however the threads' records are interleaved.
    std::map<std::string, long> balance, entries;
    for (const Record &r : rs) {
        if (r.name == "methodEntry") {
            ++balance[r["threadIdRef"]];
            ++entries[r["threadIdRef"]];
        } else if (r.name == "methodExit") {
            --balance[r["threadIdRef"]];
        }
    }
    // Without this count the loop would pass if it found no workers at all. The main thread has a
    // threadStart too, and the name prefix leaves it out.
    int workersSeen = 0;
    for (const Record *t : select(rs, "threadStart"))
        if (t->at("threadName").rfind("worker-", 0) == 0) {
            ++workersSeen;
            // One entry of spin and 1500 of down make 1501 for each worker.
            EXPECT_EQ(entries[t->at("threadId")], kCalls + 1) << t->raw;
            EXPECT_EQ(balance[t->at("threadId")], 0) << t->raw;
        }
    EXPECT_EQ(workersSeen, kThreads);
    EXPECT_EQ(select(rs, "objAlloc").size(), static_cast<size_t>(kThreads * kCalls));
    EXPECT_EQ(select(rs, "objFree").size(), static_cast<size_t>(kThreads * kCalls / 2));
    // All four workers meet this class and its methods for the first time at nearly the same
    // moment, yet it may be defined just once.
    EXPECT_EQ(select(rs, "classDef", "name", "ko/tracework/Recurse").size(), 1u) << "one definition per class";
    EXPECT_EQ(select(rs, "methodDef", "name", "down").size(), 1u);
}

} // namespace

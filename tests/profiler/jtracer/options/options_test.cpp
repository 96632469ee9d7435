// The agent's option sources: option string, profile file, set-by-key and
// the consistency check, as tables of cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "options.h"

using namespace jtracer;

namespace {

// Captures what a function prints on a FILE.
struct Capture {
    FILE *f = std::tmpfile();
    ~Capture() { std::fclose(f); }
    // Flushes what was written, then reads the file from its start to the end. Each call rewinds
    // first, so a second call returns the whole text again, not just what is new.
    std::string text() {
        std::fflush(f);
        std::rewind(f);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        return s;
    }
};

TEST(OptionString, NoOptionsGivesTheDefaults) {
    // A null pointer and an empty string both mean that no options were given. The cast gives both
    // list elements the same type, which the deduction of the loop's list requires.
    for (const char *s : {(const char *)nullptr, ""}) {
        AgentOptions o;
        Capture err;
        ASSERT_TRUE(parseOptionString(o, s, err.f));
        EXPECT_TRUE(o.enabled);
        EXPECT_FALSE(o.standalone);
        EXPECT_FALSE(o.application);
        EXPECT_EQ(o.traceMode, TraceMode::Full);
        EXPECT_EQ(o.gcKind, GcKind::Frees);
        // Marks the GC kind as not chosen explicitly, so that a later trace mode or ID style may
        // still replace Frees.
        EXPECT_TRUE(o.flag(OPT_GC_DEFAULT));
        EXPECT_EQ(o.idStyle, IdStyle::Static);
        EXPECT_EQ(o.objRefMode, ObjRefMode::FilterOwner);
        EXPECT_EQ(o.stackInfo, StackInfo::Contiguous);
        EXPECT_EQ(o.boundaryDepth, 1);
        EXPECT_EQ(o.heapInfoCount, 2u);
        EXPECT_EQ(o.outputFile, "trace.trcxml");
        EXPECT_EQ(o.filterFile, "filters.txt");
        EXPECT_EQ(o.triggerFile, "triggers.txt");
        EXPECT_EQ(o.profileFile, "jvmpi.pro");
        EXPECT_EQ(o.heapFilePrefix, "optHeap");
        EXPECT_EQ(o.agentName, "Java Profiling Agent");
        EXPECT_EQ(o.agentType, "Profiler");
        // Flags are checked one at a time, and the streamed bit value tells which one failed.
        for (uint32_t on : {OPT_TIMESTAMPS, OPT_FILTERS, OPT_OPTIONS, OPT_OBJ_ALLOC_IS_ARRAY, OPT_TICKET})
            EXPECT_TRUE(o.flag(on)) << on;
        for (uint32_t off : {OPT_UNREFERENCED_SYMBOLS, OPT_EXCEPTION_TRACING, OPT_TRACE_IDREFS, OPT_METHOD_COUNTS,
                             OPT_CLASS_LOAD_DETAILS, OPT_METHOD_DETAILS, OPT_CONTEXT_FLOW, OPT_COLLATION_VALUES,
                             OPT_THREAD_CPU_TIME, OPT_LLDATA_ENABLED})
            EXPECT_FALSE(o.flag(off)) << off;
        EXPECT_EQ(err.text(), "");
    }
}

// One option string with the expected result of the parse and the text it leaves on the error
// stream.
struct ParseCase {
    const char *options;
    bool ok;
    const char *stderrText; // exact, or null for "don't care"
};

TEST(OptionString, AcceptsAndRefusesItems) {
    // Keys and values ignore case. A trailing comma is accepted, but an empty key or value is
    // refused, except in items starting with "ext-", which pass whatever they hold. Repeating
    // mode, file, trackGcEvent or optHeapFilePrefix is an error even when the value is the same.
    // "help" returns false without a message, so false alone does not mean a malformed string. The
    // optHeapCount range message stands alone, without the general "Bad JTracer option" line or a
    // newline.
    const ParseCase cases[] = {
        {"server=standalone,file=/tmp/x.trcxml,mode=noObjectCorrelation", true, ""},
        {"SERVER=Standalone,MODE=FULL", true, ""},
        {"help", false, ""},
        {"mode=heap,mode=heap", false, "Bad JTracer option\n"},
        {"file=a,file=b", false, "Bad JTracer option\n"},
        {"trackGcEvent=none,trackGcEvent=none", false, "Bad JTracer option\n"},
        {"optHeapFilePrefix=a,optHeapFilePrefix=b", false, "Bad JTracer option\n"},
        {"bogus=1", false, "Unknown option \"bogus\"\nBad JTracer option\n"},
        {"mode=fast", false, "Bad JTracer option\n"},
        {"server=remote", false, "Bad JTracer option\n"},
        {"mode", false, "Bad JTracer option\n"},
        {"mode=full,", true, ""},
        {"mode=full,file=", false, "Bad JTracer option\n"},
        {"=full", false, "Bad JTracer option\n"},
        {"optHeapCount=51", false, "optHeapCount=51, it must be between 2 and 50"},
        {"optHeapCount=1", false, "optHeapCount=1, it must be between 2 and 50"},
        {"optHeapCount=x", false, "optHeapCount=x, it must be between 2 and 50"},
        {"optHeapCount=50", true, ""},
        {"debug=hash", true, ""},
        {"debug=other", false, "Bad JTracer option\n"},
        {"ext-mine=anything,ext-other=,mode=full", true, ""},
        {"enableExceptionTracing=maybe", false, "Bad JTracer option\n"},
        {"enableLineCoverage=yes,enableExceptionTracing=no", true, ""},
    };
    for (const ParseCase &c : cases) {
        // Each row starts from new defaults, so neither a value nor a repeated key can carry over
        // from the row before.
        AgentOptions o;
        Capture err;
        EXPECT_EQ(parseOptionString(o, c.options, err.f), c.ok) << c.options;
        if (c.stderrText) {
            EXPECT_EQ(err.text(), c.stderrText) << c.options;
        }
    }
}

// Unlike mode or file, server may be repeated, and each item changes only some of the properties.
// In the last row application sets both enabled and application; controlled then clears enabled
// alone, which gives the same state as applicationControlled.
TEST(OptionString, ServerModesCombine) {
    struct {
        const char *options;
        bool standalone, enabled, application;
    } cases[] = {
        {"server=standalone", true, false, false},
        {"server=enabled", false, true, false},
        {"server=controlled", false, false, false},
        {"server=application", false, true, true},
        {"server=applicationControlled", false, false, true},
        // controlled after application keeps the application property
        {"server=application,server=controlled", false, false, true},
    };
    for (auto &c : cases) {
        AgentOptions o;
        Capture err;
        ASSERT_TRUE(parseOptionString(o, c.options, err.f)) << c.options;
        EXPECT_EQ(o.standalone, c.standalone) << c.options;
        EXPECT_EQ(o.enabled, c.enabled) << c.options;
        EXPECT_EQ(o.application, c.application) << c.options;
        // Controlled mode is what remains when the agent is neither standalone nor enabled. Since
        // enabled is on by default, server=standalone has to turn it off.
        EXPECT_EQ(o.controlledMode(), !c.standalone && !c.enabled) << c.options;
    }
}

// As long as the default marker is set, the mode picks the GC kind: Moves for heap and optHeap,
// Frees for full. An explicit kind clears the marker and wins over the mode. trackGcEvent=default
// keeps the marker, so mode=heap after it still yields Moves.
TEST(OptionString, GcKindFollowsTheMode) {
    struct {
        const char *options;
        GcKind kind;
        bool defaultMarker;
    } cases[] = {
        {"mode=heap", GcKind::Moves, true},
        {"mode=optHeap,server=standalone", GcKind::Moves, true},
        {"mode=full", GcKind::Frees, true},
        {"mode=heap,trackGcEvent=frees", GcKind::Frees, false},
        {"trackGcEvent=movesAndFrees", GcKind::MovesAndFrees, false},
        {"trackGcEvent=default,mode=heap", GcKind::Moves, true},
    };
    for (auto &c : cases) {
        AgentOptions o;
        Capture err;
        ASSERT_TRUE(parseOptionString(o, c.options, err.f)) << c.options;
        EXPECT_EQ(o.gcKind, c.kind) << c.options;
        EXPECT_EQ(o.flag(OPT_GC_DEFAULT), c.defaultMarker) << c.options;
    }
}

TEST(OptionString, WorkDirIsCreatedOrRefused) {
    char tmpl[] = "/tmp/jtracer_opt_XXXXXX";
    // A fresh, unique parent directory ensures that "work" does not exist yet, so the first parse
    // has to create it.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = std::string(tmpl) + "/work";
    AgentOptions o;
    Capture err;
    EXPECT_TRUE(parseOptionString(o, ("workDir=" + dir).c_str(), err.f));
    EXPECT_EQ(o.workDir, dir);
    AgentOptions again; // an existing directory is accepted
    EXPECT_TRUE(parseOptionString(again, ("workDir=" + dir).c_str(), err.f));
    AgentOptions bad;
    Capture err2;
    // Only the last path component is created. Here the directories above it are missing as well,
    // so the parse fails and reports the system's error text.
    EXPECT_FALSE(parseOptionString(bad, ("workDir=" + dir + "/no/such/parent").c_str(), err2.f));
    EXPECT_NE(err2.text().find("No such file or directory"), std::string::npos) << err2.text();
    // rmdir removes only empty directories, so the inner one goes first.
    rmdir(dir.c_str());
    rmdir(tmpl);
}

// Parsing accepts each of these strings, because the items are valid one by one; the conflict
// between them is found only by the separate check. The rules concern optHeap alone, so mode=heap
// with server=enabled passes. server=application fails because it leaves the agent enabled, while
// applicationControlled counts as controlled. Rows without trackGcEvent satisfy the second rule
// because optHeap defaults to Moves.
TEST(Consistency, OptHeapRules) {
    const char *first = "The TraceOptimizedHeap trace-mode can be set either in stand-alone or controlled mode.\n"
                        "Specified options are not consistent\n";
    const char *second = "In TraceOptimizedHeap trace-mode, TrackGcEvent must be either Moves or None\n"
                         "Specified options are not consistent\n";
    struct {
        const char *options;
        bool ok;
        const char *message;
    } cases[] = {
        {"mode=optHeap,server=enabled", false, first},
        {"mode=optHeap,server=application", false, first},
        {"mode=optHeap,server=standalone,trackGcEvent=frees", false, second},
        {"mode=optHeap,server=controlled,trackGcEvent=movesAndFrees", false, second},
        {"mode=optHeap,server=standalone", true, ""},
        {"mode=optHeap,server=controlled,trackGcEvent=none", true, ""},
        {"mode=optHeap,server=applicationControlled", true, ""},
        {"mode=heap,server=enabled", true, ""},
    };
    for (auto &c : cases) {
        AgentOptions o;
        Capture err, out;
        // A failed parse would make the consistency result meaningless, so the test stops here
        // instead of going on.
        ASSERT_TRUE(parseOptionString(o, c.options, err.f)) << c.options;
        EXPECT_EQ(checkOptionConsistency(o, err.f, out.f), c.ok) << c.options;
        EXPECT_EQ(err.text(), c.message) << c.options;
        // The reason goes to the error stream and the usage text to the output stream, which is
        // why two captures are needed.
        if (!c.ok) {
            EXPECT_NE(out.text().find("usage: -Xrunjtracer"), std::string::npos);
        }
    }
}

TEST(Usage, TextNamesTheVersionAndTheOptions) {
    Capture out;
    printUsage(out.f);
    std::string t = out.text();
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // text begins with the banner and the usage line.
    EXPECT_EQ(t.rfind("\n@(#)jtracer version 6.0.0.0\nusage: -Xrunjtracer[:[help]|[<option>=<value>, ...]]\n", 0), 0u);
    EXPECT_NE(t.find("Example: java -Xrunjtracer:file=log.trcxml <classname>\n\n"), std::string::npos);
}

// A profile text applied on top of an option string, the messages expected from the profile, and a
// check of the resulting options. The check is a plain function pointer, so the lambdas in the
// table cannot capture anything.
struct KeyCase {
    const char *profile;   // profile text (after an option string)
    const char *options;   // option string first
    const char *stderrText;
    void (*check)(const AgentOptions &);
};

TEST(ProfileFile, KeysPrecedenceAndInvalidValues) {
    // A value from the option string normally wins over the profile, but ALLOCATION_INFORMATION
    // replaces even an explicit mode: "none" gives NoObjectCorrelation and another value gives
    // Full. Keys and values ignore case and surrounding blanks, and a star starts a comment, also
    // after a value. An unknown key is skipped silently, whereas in the option string it is an
    // error.
    const KeyCase cases[] = {
        {"TRACE_MODE=heap\n", "mode=noObjectCorrelation", "",
         [](const AgentOptions &o) { EXPECT_EQ(o.traceMode, TraceMode::NoObjectCorrelation); }},
        {"TRACE_MODE=heap\n", "", "",
         [](const AgentOptions &o) {
             EXPECT_EQ(o.traceMode, TraceMode::Heap);
             // A mode from the profile moves the default GC kind just as one from the option
             // string does.
             EXPECT_EQ(o.gcKind, GcKind::Moves);
         }},
        {"ALLOCATION_INFORMATION=none\n", "mode=full", "",
         [](const AgentOptions &o) { EXPECT_EQ(o.traceMode, TraceMode::NoObjectCorrelation); }},
        {"ALLOCATION_INFORMATION=whatever\n", "mode=heap", "",
         [](const AgentOptions &o) { EXPECT_EQ(o.traceMode, TraceMode::Full); }},
        {"FILTERS = maybe\n", "", "Invalid FILTERS option value \"maybe\"\n",
         [](const AgentOptions &o) { EXPECT_TRUE(o.flag(OPT_FILTERS)); }},
        {"  filters   =   FALSE   \n", "", "", [](const AgentOptions &o) { EXPECT_FALSE(o.flag(OPT_FILTERS)); }},
        {"ID_STYLE=relocatable\n", "", "",
         [](const AgentOptions &o) {
             EXPECT_EQ(o.idStyle, IdStyle::Relocatable);
             // A relocatable ID style changes the default GC kind from Frees to MovesAndFrees. The
             // next two rows show that an explicit kind, from the profile or from the option
             // string, is kept.
             EXPECT_EQ(o.gcKind, GcKind::MovesAndFrees);
         }},
        {"ID_STYLE=staticAndRelocatable\nGC=frees\n", "", "",
         [](const AgentOptions &o) { EXPECT_EQ(o.gcKind, GcKind::Frees); }},
        {"ID_STYLE=relocatable\n", "trackGcEvent=none", "",
         [](const AgentOptions &o) { EXPECT_EQ(o.gcKind, GcKind::None); }},
        {"GC=deletesAndMoves\n", "", "", [](const AgentOptions &o) { EXPECT_EQ(o.gcKind, GcKind::MovesAndFrees); }},
        {"GC=deletes\n", "trackGcEvent=moves", "", [](const AgentOptions &o) { EXPECT_EQ(o.gcKind, GcKind::Moves); }},
        {"GC=sometimes\n", "", "Invalid GC option value \"sometimes\"\n",
         [](const AgentOptions &o) { EXPECT_EQ(o.gcKind, GcKind::Frees); }},
        {"ID_STYLE=dynamic\nOBJ_REF_MODE=x\nSTACK_INFORMATION=deep\nTRACE_MODE=slow\n", "",
         "Invalid ID_STYLE option value \"dynamic\"\nInvalid OBJ_REF_MODE option value \"x\"\n"
         "Invalid STACK_INFORMATION option value \"deep\"\nInvalid TRACE_MODE option value \"slow\"\n",
         [](const AgentOptions &o) {
             // Each bad value leaves its default in place and adds one message, in the order of
             // the lines; reading goes on after it.
             EXPECT_EQ(o.idStyle, IdStyle::Static);
             EXPECT_EQ(o.objRefMode, ObjRefMode::FilterOwner);
             EXPECT_EQ(o.stackInfo, StackInfo::Contiguous);
             EXPECT_EQ(o.traceMode, TraceMode::Full);
         }},
        {"BURST_MODE=invocations\nBURST_INVOCATIONS=3\nBURST_MODE=forever\n", "", "",
         [](const AgentOptions &o) {
             // An unknown BURST_MODE is ignored without a message, so the earlier valid line still
             // counts. TRACE_START_MODE behaves the same way, but an unknown MONITOR_MODE falls
             // back to Off even after a valid line.
             EXPECT_EQ(o.burstMode, BurstMode::Invocations);
             EXPECT_EQ(o.burstInvocations, 3);
         }},
        {"TRACE_START_MODE=triggerSingleThreaded\nTRACE_START_MODE=later\n", "", "",
         [](const AgentOptions &o) { EXPECT_EQ(o.traceStartMode, TraceStartMode::TriggerSingleThreaded); }},
        {"MONITOR_MODE=all\n", "", "", [](const AgentOptions &o) { EXPECT_EQ(o.monitorMode, MonitorMode::All); }},
        {"MONITOR_MODE=all\nMONITOR_MODE=some\n", "", "",
         [](const AgentOptions &o) { EXPECT_EQ(o.monitorMode, MonitorMode::Off); }},
        {"BOUNDARY_DEPTH=70000\nBOUNDARY_DEPTH=4\n", "", "Invalid BOUNDARY_DEPTH option value \"70000\"\n",
         [](const AgentOptions &o) { EXPECT_EQ(o.boundaryDepth, 4); }},
        {"HEAP_INFO_COUNT=60\n", "", "Invalid HEAP_INFO_COUNT option value \"60\", it must be between 2 and 50\n",
         [](const AgentOptions &o) { EXPECT_EQ(o.heapInfoCount, 2u); }},
        {"HEAP_INFO_COUNT=7\n", "optHeapCount=3", "", [](const AgentOptions &o) { EXPECT_EQ(o.heapInfoCount, 3u); }},
        {"HEAP_INFO_FILE_PREFIX=/tmp/dumps/h\n", "", "",
         [](const AgentOptions &o) { EXPECT_EQ(o.heapFilePrefix, "/tmp/dumps/h"); }},
        {"EXCEPTION_TRACING=true\n", "enableExceptionTracing=yes", "",
         [](const AgentOptions &o) {
             // The two flags are separate: with tracing requested by both sources, only the hook
             // flag is on.
             EXPECT_FALSE(o.flag(OPT_EXCEPTION_TRACING));
             EXPECT_TRUE(o.flag(OPT_EXCEPTION_HOOK));
         }},
        {"* a comment\n\n   \nTIMESTAMPS=false * trailing\nNO_SUCH_KEY=1\n", "", "",
         [](const AgentOptions &o) { EXPECT_FALSE(o.flag(OPT_TIMESTAMPS)); }},
        {"TICKET=false\nno equals sign here\nMETHOD_COUNTS=true\n", "", "Syntax error in profile file\n",
         [](const AgentOptions &o) {
             EXPECT_FALSE(o.flag(OPT_TICKET)); // kept: set before the error
             EXPECT_FALSE(o.flag(OPT_METHOD_COUNTS)); // never reached
         }},
    };
    for (const KeyCase &c : cases) {
        AgentOptions o;
        Capture err;
        // The option string has to be parsed first, because the profile gives way to values that
        // are already set explicitly.
        ASSERT_TRUE(parseOptionString(o, c.options, err.f)) << c.options;
        applyProfileText(o, c.profile, err.f);
        // The comparison is exact, so an empty expectation also proves that an ignored key or
        // value was not reported.
        EXPECT_EQ(err.text(), c.stderrText) << c.profile;
        c.check(o);
    }
}

TEST(ProfileFile, MissingFileKeepsDefaults) {
    AgentOptions o;
    // The path is taken from the options themselves. A missing profile is normal: nothing is
    // reported and the defaults stay.
    o.profileFile = "/nonexistent/jvmpi.pro";
    Capture err;
    readProfileFile(o, err.f);
    EXPECT_EQ(o.gcKind, GcKind::Frees);
    EXPECT_EQ(err.text(), "");
}

// A name sent by the controller must be a bare file name: an empty one, "..", or one with a
// directory part is refused. The source argument decides this, so the same key and value can be
// treated differently when they come from the local user.
TEST(SetOptionByKey, ControllerNamesArePlainFileNames) {
    struct {
        const char *key, *value;
        bool accepted;
    } cases[] = {
        {"HEAP_INFO_FILE_PREFIX", "dump", true},
        {"HEAP_INFO_FILE_PREFIX", "../../etc/cron.d/x", false},
        {"HEAP_INFO_FILE_PREFIX", "/tmp/x", false},
        {"HEAP_INFO_FILE_PREFIX", "..", false},
        {"HEAP_INFO_FILE_PREFIX", "", false},
        {"EXTENSION_LIBRARY", "libext.so", true},
        {"EXTENSION_LIBRARY", "/tmp/evil.so", false},
    };
    for (auto &c : cases) {
        AgentOptions o;
        Capture err;
        // Remembers the default of the field that the key addresses, since a refused value must
        // leave it untouched.
        std::string before = !strcmp(c.key, "EXTENSION_LIBRARY") ? o.extensionLibrary : o.heapFilePrefix;
        setOptionByKey(o, c.key, c.value, OptionSource::Controller, err.f);
        std::string after = !strcmp(c.key, "EXTENSION_LIBRARY") ? o.extensionLibrary : o.heapFilePrefix;
        EXPECT_EQ(after, c.accepted ? std::string(c.value) : before) << c.value;
        // A message appears exactly when the value is refused.
        EXPECT_EQ(err.text().empty(), c.accepted) << c.value;
        // the local user's own sources are not restricted
        AgentOptions local;
        setOptionByKey(local, c.key, c.value, OptionSource::Local, err.f);
    }
}

TEST(SetOptionByKey, ExceptionTracingNotifiesOnChange) {
    // Static storage lets the hook below reach both variables without capturing them. The values
    // survive a repeated run of the test in the same process, hence the explicit reset of the
    // counter.
    static int calls;
    static bool last;
    calls = 0;
    setExceptionTracingHook([](bool on) {
        ++calls;
        last = on;
    });
    AgentOptions o;
    Capture err;
    setOptionByKey(o, "exception_tracing", "TRUE", OptionSource::Controller, err.f);
    // The option is already on, so this call changes nothing and the hook stays silent: the count
    // remains 1 until the value turns false.
    setOptionByKey(o, "EXCEPTION_TRACING", "true", OptionSource::Controller, err.f);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(last);
    setOptionByKey(o, "EXCEPTION_TRACING", "false", OptionSource::Controller, err.f);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(last);
    // The hook is not part of the options object and would otherwise stay installed for later
    // tests.
    setExceptionTracingHook(nullptr);
}

} // namespace

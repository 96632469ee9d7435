// Order of records: the trace head and tail, collation values, and every id
// defined by an earlier record when many threads write at once.
#include "records_fixture.h"

#include <map>
#include <set>
#include <thread>

#include "clock.h"
#include "output.h"
#include "trace_check.h"
#include "trace_reader.h"

using namespace jtracer;

namespace jttest {
namespace {

// Passed to writeTraceHeader as the callback that writes the filters. A leading star means SUFFIX
// and a star at index 3 means PREFIX; for "run" index 3 is the terminating null, so the match is
// None. Patterns added here need at least three characters for that read.
void threeMethodFilters(ThreadRecord *t) {
    for (const char *m : {"get*", "*Set", "run"})
        writeFilter(t, FilterText{"java/util/*", false, FilterMatch::Prefix, m, true,
                                  m[0] == '*' ? FilterMatch::Suffix : m[3] == '*' ? FilterMatch::Prefix
                                                                                   : FilterMatch::None});
    // A null method pattern gives a record without any method attributes, as the check of got[9]
    // expects.
    writeFilter(t, FilterText{"*", true, FilterMatch::None, nullptr, false, FilterMatch::None});
}

TEST_F(RecordsTest, TraceHeadHasItsRecordsInOrderAndTheCollationCounterRestarts) {
    options().setFlag(OPT_COLLATION_VALUES, true);
    // Without time attributes whole records can be compared as fixed text.
    options().setFlag(OPT_TIMESTAMPS, false);
    options().hasOptionString = true;
    // The ampersand is there to show escaping: it must come out as &amp; in agentParameters.
    options().optionString = "server=standalone,file=x&y.trcxml";
    writeTraceHeader(thread, threeMethodFilters);
    // No definition is written by hand. The method entry alone must bring out the thread, classes,
    // class object and method it refers to.
    StackFrame *f = pushFrame(thread);
    f->method = method;
    writeMethodEntry(thread, f, 0);
    std::vector<std::string> got = records();
    std::vector<std::string> names;
    for (const std::string &r : got) names.push_back(elementName(r));
    // Fatal, because the checks below index records 0 to 9 directly.
    ASSERT_GE(got.size(), 10u);
    EXPECT_EQ(got[0], "<?xml version=\"1.0\"?>");
    EXPECT_EQ(got[1], "<TRACE>");
    EXPECT_EQ(names[2], "node");
    EXPECT_EQ(names[3], "processCreate");
    EXPECT_EQ(names[4], "agentCreate");
    EXPECT_EQ(attribute(got[4], "agentParameters"), "server=standalone,file=x&amp;y.trcxml");
    EXPECT_EQ(attribute(got[4], "agentName"), "Java Profiling Agent");
    EXPECT_EQ(attribute(got[4], "version"), "1.000");
    EXPECT_FALSE(attribute(got[2], "ipaddress").empty());
    // traceStart takes value 1, the first of the restarted counter.
    EXPECT_EQ(got[5], "<traceStart traceId=\"" + std::string(traceId()) + "\" agentIdRef=\"\" collationValue=\"1\"/>");
    // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(std::string(traceId()).size(), 36u);
    // One record per method filter, sharing the class pattern, '/' as '.'.
    for (int i = 6; i < 9; ++i) {
        EXPECT_EQ(names[static_cast<size_t>(i)], "filter");
        EXPECT_EQ(attribute(got[static_cast<size_t>(i)], "pattern"), "java.util.*");
        EXPECT_EQ(attribute(got[static_cast<size_t>(i)], "mode"), "EXCLUDE");
        EXPECT_EQ(attribute(got[static_cast<size_t>(i)], "genericPattern"), "PREFIX");
    }
    EXPECT_EQ(got[6], "<filter pattern=\"java.util.*\" mode=\"EXCLUDE\" genericPattern=\"PREFIX\" methodPattern=\"get*\" methodMode=\"INCLUDE\" methodGenericPattern=\"PREFIX\"/>");
    EXPECT_EQ(attribute(got[7], "methodGenericPattern"), "SUFFIX");
    EXPECT_EQ(got[9], "<filter pattern=\"*\" mode=\"INCLUDE\" genericPattern=\"NONE\"/>");
    std::vector<std::string> keys;
    // The options follow the four filters at 6 to 9, so they begin at 10. The loop stops at the
    // first other element, and with the 22 expected keys i ends at 32.
    size_t i = 10;
    for (; i < got.size() && names[i] == "option"; ++i) keys.push_back(attribute(got[i], "key"));
    std::vector<std::string> wantKeys = {"CLASS_LOAD_DETAILS", "METHOD_DETAILS", "COLLATION_VALUES", "CONTEXT_FLOW",
                                         "FILTERS", "TRACK_GC_EVENT_TYPES", "ID_STYLE", "OBJ_REF_MODE",
                                         "METHOD_COUNTS", "OBJ_ALLOC_IS_ARRAY", "OPTIONS", "STACK_INFORMATION",
                                         "TRACE_MODE", "TICKET", "TIMESTAMPS", "TRACE_IDREFS",
                                         "UNREFERENCED_SYMBOLS", "THREAD_CPU_TIME", "LLDATA_ENABLED",
                                         "HEAP_INFO_FILE_PREFIX", "MONITOR_MODE", "EXTENSION_LIBRARY"};
    EXPECT_EQ(keys, wantKeys);
    // An option's record index is 10 plus its place in wantKeys: COLLATION_VALUES has place 2 and
    // so sits at 12. A key inserted in the middle moves the indices below.
    EXPECT_EQ(got[12], "<option key=\"COLLATION_VALUES\" value=\"true\"/>");
    EXPECT_EQ(got[15], "<option key=\"TRACK_GC_EVENT_TYPES\" value=\"frees\"/>");
    EXPECT_EQ(got[22], "<option key=\"TRACE_MODE\" value=\"full\"/>");
    EXPECT_EQ(got[30], "<option key=\"MONITOR_MODE\" value=\"none\"/>");
    EXPECT_EQ(got[31], "<option key=\"EXTENSION_LIBRARY\" value=\"\"/>");
    // After the head: the definitions carry their stored values, the entry
    // the next value of the restarted counter.
    ASSERT_EQ(i + 6, got.size());
    std::vector<std::string> rest(names.begin() + static_cast<long>(i), names.end());
    std::vector<std::string> wantRest = {"threadStart", "classDef", "objAlloc", "classDef", "methodDef", "methodEntry"};
    EXPECT_EQ(rest, wantRest) << "the class object and its class before the class";
    // Record i + 3 is the second classDef, the one for cls; it shows the value stored in the class
    // record instead of drawing a new one.
    EXPECT_EQ(attribute(got[i + 3], "collationValue"), std::to_string(classOf(cls)->collation));
    // traceStart took 1 and the five definitions in between took none from the counter, so the
    // entry gets 2.
    EXPECT_EQ(attribute(got[i + 5], "collationValue"), "2");
    // Reads the whole file, including the closing tag that records() leaves out. It must come
    // after records(), which closes the file.
    EXPECT_EQ(xmlError(readFile(path)), "");
}

TEST_F(RecordsTest, WithoutOptionsAndFiltersTheHeadEndsAfterTraceStart) {
    options().setFlag(OPT_OPTIONS, false);
    options().setFlag(OPT_FILTERS, false);
    options().standalone = false; // no file head either
    writeTraceHeader(thread, threeMethodFilters);
    std::vector<std::string> got = records();
    // Without the XML declaration and the TRACE tag, what remains is node, processCreate,
    // agentCreate and traceStart. The filter callback is still passed, but no filter record may
    // appear.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(elementName(got[3]), "traceStart");
    EXPECT_TRUE(attribute(got[3], "time").size() > 10) << "TIMESTAMPS is on by default";
}

TEST_F(RecordsTest, TraceTailCountsIncludedMethodsAndEndsTheTrace) {
    options().setFlag(OPT_TIMESTAMPS, false);
    options().setFlag(OPT_METHOD_COUNTS, true);
    methodOf(method)->entryCount = 5;
    IdNode *excluded = addMethod(0x210, cls, "hidden", "()V");
    // With its flags cleared the method must get neither a methodCount nor a definition in the
    // tail.
    methodOf(excluded)->flags = 0;
    writeTraceTail(thread);
    std::vector<std::string> got = records();
    std::vector<std::string> names;
    for (const std::string &r : got) names.push_back(elementName(r));
    std::vector<std::string> want = {"runtimeShutdown", "classDef", "objAlloc", "classDef", "methodDef",
                                     "methodCount", "traceEnd", "agentDestroy"};
    // threadStart of the writing thread comes first.
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "threadStart");
    // Only names loses its first element; got keeps threadStart at 0, so methodCount is at place 5
    // in want but at index 6 in got.
    names.erase(names.begin());
    EXPECT_EQ(names, want);
    EXPECT_EQ(got[6], expand("<methodCount methodIdRef=\"{m}\" count=\"5\"/>"));
    EXPECT_EQ(got.back(), "<agentDestroy agentIdRef=\"\"/>");
}

TEST_F(RecordsTest, ManyThreadsWritingAtOnceDefineEveryIdBeforeItsFirstUse) {
    options().setFlag(OPT_TIMESTAMPS, false);
    // This makes 100 methods and 200 objects, few enough that the threads keep meeting the same
    // ids and compete to define them.
    constexpr int kThreads = 6, kClasses = 20, kMethodsPerClass = 5, kObjects = 200;
    std::vector<IdNode *> methods, objects;
    for (int c = 0; c < kClasses; ++c) {
        // A class and its class object share a key; they do not clash because they live in
        // different tables.
        IdNode *k = addClass(0x10000 + c * 16, ("pkg/C" + std::to_string(c)).c_str(), "C.java");
        IdNode *ko = addObject(0x10000 + c * 16, javaLangClass, 96);
        // Set before the workers start, so they find the class graph complete and leave its links
        // alone.
        classOf(k)->classObject = ko;
        for (int m = 0; m < kMethodsPerClass; ++m)
            methods.push_back(addMethod(0x20000 + c * 16 + m, k, ("m" + std::to_string(m)).c_str(), "()V"));
    }
    // Object o gets the class of method o % 100. The class set up by the fixture is only the
    // fallback for a method whose class has no record.
    for (int o = 0; o < kObjects; ++o)
        objects.push_back(addObject(0x30000 + o * 8, classOf(methodOf(methods[o % methods.size()])->classNode)
                                                         ? methodOf(methods[o % methods.size()])->classNode
                                                         : cls,
                                    16));
    std::vector<ThreadRecord *> records_;
    // All thread records are added here, before any worker runs, so each worker only picks up its
    // own pointer.
    for (int w = 0; w < kThreads; ++w) records_.push_back(addThread(0x40000 + w * 8, "worker"));
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w)
        threads.emplace_back([&, w] {
            ThreadRecord *t = records_[static_cast<size_t>(w)];
            for (int i = 0; i < 400; ++i) {
                StackFrame *f = pushFrame(t);
                // 7 shares no factor with 100, so 400 rounds visit every method four times. Each
                // thread starts 13 methods further on, so first uses of an id come from different
                // threads.
                f->method = methods[static_cast<size_t>((i * 7 + w * 13) % methods.size())];
                f->receiver = objects[static_cast<size_t>((i * 11 + w) % objects.size())];
                writeMethodEntry(t, f, 0);
                if (i % 3 == 0) writeMonContendedEntered(t, objects[static_cast<size_t>((i + w) % objects.size())], 0);
                writeMethodExit(t, f, 0);
                // Pops the frame from pushFrame; without it the stack would grow by one frame in
                // every round.
                --t->depth;
            }
        });
    // All writers must have finished before records() closes the file.
    for (auto &t : threads) t.join();
    std::vector<std::string> got = records();
    // Entries and exits alone make 6 * 800 = 4800 records; the definitions and contended monitor
    // records must push the count above that.
    EXPECT_GT(got.size(), static_cast<size_t>(kThreads * 800));
    std::vector<jtracertest::Record> parsed(got.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(jtracertest::parseRecord(got[i], parsed[i])) << got[i];
    std::vector<std::string> undefined = jtracertest::undefinedReferences(parsed);
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(undefined.empty()) << undefined.size() << " undefined, first: " << undefined.front();
    std::map<std::string, int> definitions;
    // The key joins the element name and the id, so a class and an object with equal ids are
    // counted apart. A count of 2 would mean that two threads both wrote the definition.
    for (const auto &r : parsed)
        if (r.name == "classDef" || r.name == "methodDef" || r.name == "objAlloc" || r.name == "threadStart")
            ++definitions[r.name + (r.has("classId") ? r["classId"] : r.has("methodId") ? r["methodId"] : r.has("objId") ? r["objId"] : r["threadId"])];
    for (const auto &[id, n] : definitions) EXPECT_EQ(n, 1) << id << " defined " << n << " times";
}

} // namespace
} // namespace jttest

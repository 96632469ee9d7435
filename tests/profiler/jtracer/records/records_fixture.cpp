// records_fixture.cpp: the world of the record writer tests.
#include "records_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "clock.h"
#include "output.h"
#include "trace_check.h"

using namespace jtracer;

namespace jttest {

// Builds a small fixed world for record tests and compares what the writers put in a file with
// expected patterns. SetUp calibrates the clock, resets options and tables, opens a trace file,
// and then adds a thread, two classes, a class object, a method and an object; classes come first
// because methods and objects point to their class nodes. A test calls writers on these, takes the
// lines from records() and passes them to expectRecords, which fills in ids through expand.
// TearDown closes the file before it destroys the tables, and resets the shared agent state.
void RecordsTest::SetUp() {
    char tmp[] = "/tmp/jtracer-records-XXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    dir = tmp;
    path = dir + "/trace.trcxml";
    clockCalibrate();
    resetAgentOptions();
    options().standalone = true;
    options().enabled = false;
    tablesDestroy();
    tablesCreate();
    AgentState &a = agentState();
    a.suspended = false;
    a.headerWritten = true;
    a.channelOpen = false;
    ASSERT_TRUE(outputOpenFile(path.c_str()));

    thread = addThread(0x1234, "main");
    javaLangClass = addClass(0x50, "java/lang/Class", "Class.java");
    cls = addClass(0x100, "pkg/Foo", "Foo.java");
    // Class and object share the id 0x100 without a clash, because they are kept in separate
    // tables.
    classObject = addObject(0x100, javaLangClass, 96); // the class object has the class's id
    classOf(cls)->classObject = classObject;
    method = addMethod(0x200, cls, "<init>", "()V");
    methodOf(method)->startLine = 10;
    methodOf(method)->endLine = 20;
    object = addObject(0x300, cls, 24);
}

void RecordsTest::TearDown() {
    outputCloseFile();
    tablesDestroy();
    resetAgentOptions();
    agentState().suspended = true;
    agentState().headerWritten = false;
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

std::vector<std::string> RecordsTest::records() {
    // Records can still be held in the output buffer, so the file must be closed before it is
    // read. Anything a test sends to the file after this call is not recorded.
    outputCloseFile();
    std::vector<std::string> lines = splitLines(readFile(path));
    // The closing tag comes from the close, not from a writer under test, so expected lists leave
    // it out.
    if (!lines.empty() && lines.back() == "</TRACE>") lines.pop_back();
    return lines;
}

std::string RecordsTest::expand(const std::string &pattern) const {
    // The braces are part of each key, so {c} cannot match inside {cc} or {co} and the order of
    // replacement does not matter.
    std::map<std::string, std::string> values = {
        {"{t}", std::to_string(thread->staticId)},
        {"{c}", std::to_string(classOf(cls)->staticId)},
        {"{m}", std::to_string(methodOf(method)->staticId)},
        {"{o}", std::to_string(objectOf(object)->staticId)},
        {"{co}", std::to_string(objectOf(classObject)->staticId)},
        {"{jlc}", std::to_string(classOf(javaLangClass)->staticId)},
        {"{tid}", traceId()},
        {"{cc}", std::to_string(classOf(cls)->collation)},
        {"{mc}", std::to_string(methodOf(method)->collation)},
        {"{oc}", std::to_string(objectOf(object)->collation)},
        {"{tc}", std::to_string(thread->collation)},
        {"{jlcc}", std::to_string(classOf(javaLangClass)->collation)},
        {"{coc}", std::to_string(objectOf(classObject)->collation)},
    };
    std::string s = pattern;
    for (const auto &[k, v] : values)
        for (size_t p; (p = s.find(k)) != std::string::npos;) s.replace(p, k.size(), v);
    return s;
}

void RecordsTest::expectRecords(const std::vector<std::string> &got, const std::vector<std::string> &want,
                                const std::string &what) const {
    // Goes up to the longer list, so a missing or surplus record is reported against "(none)"
    // instead of being passed over.
    size_t n = std::max(got.size(), want.size());
    for (size_t i = 0; i < n; ++i) {
        std::string w = i < want.size() ? expand(want[i]) : "(none)";
        std::string g = i < got.size() ? got[i] : "(none)";
        // "*" values match anything up to the closing quote.
        bool same = true;
        size_t gi = 0, wi = 0;
        while (wi < w.size() && same) {
            // Example: for a wanted ticket="*" and a got ticket="17", the wanted side moves 3
            // characters and the got side 4, both ending just past the closing quote. The star
            // must fill the whole value; a star beside other characters is compared literally.
            if (w.compare(wi, 3, "\"*\"") == 0) {
                if (gi >= g.size() || g[gi] != '"') same = false;
                size_t close = g.find('"', gi + 1);
                if (close == std::string::npos) same = false;
                // With no closing quote this sum wraps to 0, but same is already false, so the
                // loop ends before the index is used.
                gi = close + 1;
                wi += 3;
            } else {
                same = gi < g.size() && g[gi] == w[wi];
                ++gi;
                ++wi;
            }
        }
        // The loop stops at the end of the wanted text, so any extra text in the got record must
        // be caught here.
        same = same && gi == g.size();
        EXPECT_TRUE(same) << what << ", record " << i << "\n  got:  " << g << "\n  want: " << w;
    }
}

IdNode *RecordsTest::addClass(uintptr_t id, const char *name, const char *source) {
    ClassRecord *c = newClassRecord();
    c->classId = id;
    c->flags = kClassIncluded;
    setRecordString(&c->name, name);
    setRecordString(&c->sourceName, source);
    return tableInsert(kClassTable, id, c);
}

// The class is given as its table node, so it must have been added before the method.
IdNode *RecordsTest::addMethod(uintptr_t id, IdNode *of, const char *name, const char *signature) {
    MethodRecord *m = newMethodRecord();
    m->methodId = id;
    m->classNode = of;
    m->flags = kMethodIncluded;
    setRecordString(&m->name, name);
    setRecordString(&m->signature, signature);
    return tableInsert(kMethodTable, id, m);
}

IdNode *RecordsTest::addObject(uintptr_t id, IdNode *of, uint32_t size) {
    // An object's id serves only as its table key; unlike class and method records, the record
    // gets no id field set here.
    ObjectRecord *o = newObjectRecord();
    o->classNode = of;
    o->size = size;
    o->flags = kObjectIncluded;
    return tableInsert(kObjectTable, id, o);
}

ThreadRecord *RecordsTest::addThread(uintptr_t env, const char *name) {
    ThreadRecord *t = createThreadRecord(reinterpret_cast<void *>(env));
    // The flag does not stop the thread's threadStart record: the data channel test still expects
    // one ahead of the first method entry.
    t->flags |= kThreadStarted;
    setRecordString(&t->threadName, name);
    setRecordString(&t->groupName, "main");
    setRecordString(&t->parentName, "system");
    return t;
}

} // namespace jttest

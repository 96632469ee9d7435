// Exact record texts for a set of option combinations, and each remaining
// element with its attributes in order.
#include "records_fixture.h"

#include "clock.h"
#include "output.h"
#include "trace_check.h"

using namespace jtracer;

namespace jttest {
namespace {

// The same events in every combination: entry and exit of a method with a
// receiver (full mode), an object free, a collection, a wait without a
// monitor object, a line.
void scenario(RecordsTest &w) {
    // Restarting the collation counter makes the events below come out as 1 to 7 in the
    // relocatable test, whatever ran earlier in the process.
    resetCollation();
    StackFrame *f = pushFrame(w.thread);
    f->method = w.method;
    // Outside full mode the receiver stays null, and the entry and exit records then carry no
    // objIdRef, nor is there an objAlloc for the object ahead of them.
    f->receiver = agentOptions().traceMode == TraceMode::Full ? w.object : nullptr;
    // The value counts ten-millionths of a second: 12345678 / 10000000 is the threadCpuTime
    // "1.2345678" expected for the entry. It shows only where OPT_THREAD_CPU_TIME is set.
    f->cpuTime = 12345678;
    // Besides its own record this first call brings out the definitions it refers to (thread,
    // classes, method, objects), since a reader must meet an id's definition before a reference to
    // it. The calls after it find them defined and add one record at most.
    writeMethodEntry(w.thread, f, clockNow());
    writeMethodExit(w.thread, f, clockNow());
    writeObjFree(w.thread, w.object);
    writeGcStart(w.thread);
    writeGcFinish(w.thread, 1, 2, 3);
    // With no monitor object the reference is written as -1 rather than left out.
    writeMonWait(w.thread, nullptr, 500, 0);
    // Only the low 16 bits of the line number survive: 0x12345 is 74565, and 0x2345 is the 9029 in
    // the expected texts. The method is given as a bare id, so even with static ids it appears as
    // transientMethodIdRef, 0x200 = 512.
    writeLine(w.thread, 0x12345, 0x200);
}

// The definitions form a chain: pkg/Foo's classDef names its class object, whose objAlloc must
// come first, and that in turn needs java/lang/Class. The classDef of java/lang/Class has no
// objIdRef, which ends the chain.
TEST_F(RecordsTest, StaticIdsWithoutTimestamps) {
    // Without timestamps the time and overhead attributes vanish altogether, so these texts need
    // no "*" for them.
    options().setFlag(OPT_TIMESTAMPS, false);
    scenario(*this);
    expectRecords(records(), {
        "<threadStart threadId=\"{t}\" threadName=\"main\" groupName=\"main\" parentName=\"system\" objIdRef=\"0\"/>",
        "<classDef threadIdRef=\"{t}\" name=\"java/lang/Class\" sourceName=\"Class.java\" classId=\"{jlc}\"/>",
        "<objAlloc threadIdRef=\"{t}\" objId=\"{co}\" classIdRef=\"{jlc}\" isArray=\"0\" size=\"96\"/>",
        "<classDef threadIdRef=\"{t}\" name=\"pkg/Foo\" sourceName=\"Foo.java\" classId=\"{c}\" objIdRef=\"{co}\"/>",
        "<methodDef name=\"-init-\" signature=\"()V\" startLineNumber=\"10\" endLineNumber=\"20\" methodId=\"{m}\" classIdRef=\"{c}\"/>",
        "<objAlloc threadIdRef=\"{t}\" objId=\"{o}\" classIdRef=\"{c}\" isArray=\"0\" size=\"24\"/>",
        "<methodEntry threadIdRef=\"{t}\" methodIdRef=\"{m}\" objIdRef=\"{o}\" classIdRef=\"{c}\" ticket=\"1\" stackDepth=\"1\"/>",
        "<methodExit threadIdRef=\"{t}\" methodIdRef=\"{m}\" objIdRef=\"{o}\" classIdRef=\"{c}\" ticket=\"1\"/>",
        "<objFree threadIdRef=\"{t}\" objIdRef=\"{o}\"/>",
        "<gcStart threadIdRef=\"{t}\"/>",
        "<gcFinish threadIdRef=\"{t}\" usedObjects=\"1\" usedObjSpace=\"2\" totalObjSpace=\"3\"/>",
        "<monWait threadIdRef=\"{t}\" objIdRef=\"-1\" timeout=\"500\"/>",
        "<line threadIdRef=\"{t}\" line_number=\"9029\" transientMethodIdRef=\"512\"/>",
    }, "static");
}

// Relocatable ids are the plain keys in decimal: thread 0x1234 is 4660, method 0x200 is 512, the
// object 0x300 is 768. The number 256 occurs both as an object id and as a class id; the attribute
// name alone tells them apart.
TEST_F(RecordsTest, RelocatableIdsWithCollationValuesAndTraceIdRefs) {
    options().setFlag(OPT_TIMESTAMPS, false);
    // Dropping the ticket leaves stackDepth in place on the entry. The collation values 1 and 2
    // then give the order of entry and exit.
    options().setFlag(OPT_TICKET, false);
    // Definitions carry collation values too, but theirs are compared through placeholders such as
    // {tc}, while the events have the literal numbers 1 to 7.
    options().setFlag(OPT_COLLATION_VALUES, true);
    options().setFlag(OPT_TRACE_IDREFS, true);
    options().idStyle = IdStyle::Relocatable;
    scenario(*this);
    // traceIdRef is the last attribute of every record here, behind the collation value, so one
    // tail can also close the element.
    const std::string tail = " traceIdRef=\"{tid}\"/>";
    expectRecords(records(), {
        "<threadStart transientThreadId=\"4660\" threadName=\"main\" groupName=\"main\" parentName=\"system\" transientObjIdRef=\"0\" collationValue=\"{tc}\"" + tail,
        "<classDef transientThreadIdRef=\"4660\" name=\"java/lang/Class\" sourceName=\"Class.java\" transientClassId=\"80\" collationValue=\"{jlcc}\"" + tail,
        "<objAlloc transientThreadIdRef=\"4660\" transientObjId=\"256\" transientClassIdRef=\"80\" isArray=\"0\" size=\"96\" collationValue=\"{coc}\"" + tail,
        "<classDef transientThreadIdRef=\"4660\" name=\"pkg/Foo\" sourceName=\"Foo.java\" transientClassId=\"256\" collationValue=\"{cc}\"" + tail,
        "<methodDef name=\"-init-\" signature=\"()V\" startLineNumber=\"10\" endLineNumber=\"20\" transientMethodId=\"512\" transientClassIdRef=\"256\" collationValue=\"{mc}\"" + tail,
        "<objAlloc transientThreadIdRef=\"4660\" transientObjId=\"768\" transientClassIdRef=\"256\" isArray=\"0\" size=\"24\" collationValue=\"{oc}\"" + tail,
        "<methodEntry transientThreadIdRef=\"4660\" transientMethodIdRef=\"512\" transientObjIdRef=\"768\" transientClassIdRef=\"256\" stackDepth=\"1\" collationValue=\"1\"" + tail,
        "<methodExit transientThreadIdRef=\"4660\" transientMethodIdRef=\"512\" transientObjIdRef=\"768\" transientClassIdRef=\"256\" collationValue=\"2\"" + tail,
        "<objFree transientThreadIdRef=\"4660\" transientObjIdRef=\"768\" collationValue=\"3\"" + tail,
        "<gcStart transientThreadIdRef=\"4660\" collationValue=\"4\"" + tail,
        "<gcFinish transientThreadIdRef=\"4660\" usedObjects=\"1\" usedObjSpace=\"2\" totalObjSpace=\"3\" collationValue=\"5\"" + tail,
        "<monWait transientThreadIdRef=\"4660\" transientObjIdRef=\"-1\" timeout=\"500\" collationValue=\"6\"" + tail,
        "<line transientThreadIdRef=\"4660\" line_number=\"9029\" transientMethodIdRef=\"512\" collationValue=\"7\"" + tail,
    }, "relocatable");
}

// The order of a static and transient pair differs by record and is pinned as it stands: classDef
// writes transientClassId before classId, methodDef writes methodId before transientMethodId.
// Making the writers uniform would break this test and change the trace text.
TEST_F(RecordsTest, BothIdsNoObjectCorrelationContextFlowCpuTimeAndNoGcEvents) {
    options().setFlag(OPT_TIMESTAMPS, false);
    // Context flow adds its two attributes to classDef, methodEntry and methodExit; threadStart,
    // methodDef, monWait and line stay without them.
    options().setFlag(OPT_CONTEXT_FLOW, true);
    options().setFlag(OPT_THREAD_CPU_TIME, true);
    options().idStyle = IdStyle::StaticAndRelocatable;
    // In this mode no objAlloc is written, and the classDef of java/lang/Class, which the class
    // object's record needed, goes with it. The classDef of pkg/Foo still gives its objIdRef.
    options().traceMode = TraceMode::NoObjectCorrelation;
    // The scenario still calls the writers for the object free and the collection, so their
    // absence from the seven expected records shows that the writers themselves drop them.
    options().gcKind = GcKind::None;
    scenario(*this);
    const std::string flow = " sequenceCounter=\"0\" contextData=\"##not implemented yet##\"";
    expectRecords(records(), {
        "<threadStart threadId=\"{t}\" transientThreadId=\"4660\" threadName=\"main\" groupName=\"main\" parentName=\"system\" transientObjIdRef=\"0\" objIdRef=\"0\"/>",
        "<classDef threadIdRef=\"{t}\" transientThreadIdRef=\"4660\" name=\"pkg/Foo\" sourceName=\"Foo.java\" transientClassId=\"256\" classId=\"{c}\" objIdRef=\"{co}\"" + flow + "/>",
        "<methodDef name=\"-init-\" signature=\"()V\" startLineNumber=\"10\" endLineNumber=\"20\" methodId=\"{m}\" transientMethodId=\"512\" transientClassIdRef=\"256\" classIdRef=\"{c}\"/>",
        "<methodEntry threadIdRef=\"{t}\" transientThreadIdRef=\"4660\" methodIdRef=\"{m}\" transientMethodIdRef=\"512\" classIdRef=\"{c}\" threadCpuTime=\"1.2345678\" ticket=\"1\" stackDepth=\"1\"" + flow + "/>",
        "<methodExit threadIdRef=\"{t}\" transientThreadIdRef=\"4660\" methodIdRef=\"{m}\" transientMethodIdRef=\"512\" classIdRef=\"{c}\" threadCpuTime=\"*\" ticket=\"1\"" + flow + "/>",
        "<monWait threadIdRef=\"{t}\" transientThreadIdRef=\"4660\" objIdRef=\"-1\" transientObjIdRef=\"-1\" timeout=\"500\"/>",
        "<line threadIdRef=\"{t}\" transientThreadIdRef=\"4660\" line_number=\"9029\" transientMethodIdRef=\"512\"/>",
    }, "staticAndRelocatable");
}

// Checks the optional class, field and method attributes, and the place of the time attribute:
// directly after the thread in most events, but near the end in classDef and methodExit.
TEST_F(RecordsTest, ClassAndMethodDetailsWithTimestamps) {
    options().setFlag(OPT_CLASS_LOAD_DETAILS, true);
    options().setFlag(OPT_METHOD_DETAILS, true);
    // This removes isArray from both objAlloc records; size then follows classIdRef directly.
    options().setFlag(OPT_OBJ_ALLOC_IS_ARRAY, false);
    // The details go into the records before the scenario runs, because a definition is written
    // once, at the first reference, and later changes would not show in the trace.
    ClassRecord *c = classOf(cls);
    setRecordString(&c->classLoader, "app");
    setRecordString(&c->superclass, "java.lang.Object");
    setRecordString(&c->interfaceNames, "java.lang.Runnable");
    c->numInterfaces = 1;
    c->numMethods = 1;
    c->numStaticFields = 1;
    c->numInstanceFields = 1;
    // One zeroed element, to match numStaticFields. Its fieldId is left at 0 and is written as
    // "0", whereas the instance field below gets 1.
    c->staticFields = static_cast<FieldInfo *>(zeroAlloc(1, sizeof(FieldInfo)));
    setRecordString(&c->staticFields[0].name, "COUNT");
    setRecordString(&c->staticFields[0].signature, "I");
    c->instanceFields = static_cast<FieldInfo *>(zeroAlloc(1, sizeof(FieldInfo)));
    setRecordString(&c->instanceFields[0].name, "name");
    setRecordString(&c->instanceFields[0].signature, "Ljava/lang/String;");
    c->instanceFields[0].fieldId = 1;
    MethodRecord *m = methodOf(method);
    // The public and static bits give visibility="public" and isStatic="true"; native, abstract
    // and synchronized are not set here and come out as "false".
    m->flags |= kMethodPublic | kMethodStatic | kMethodDetailsKnown;
    setRecordString(&m->exceptions, "java.io.IOException");
    scenario(*this);
    // Kept in a variable because the comparison masks the times with "*", and they are checked by
    // themselves further down.
    std::vector<std::string> got = records();
    expectRecords(got, {
        "<threadStart threadId=\"{t}\" time=\"*\" threadName=\"main\" groupName=\"main\" parentName=\"system\" objIdRef=\"0\"/>",
        "<classDef threadIdRef=\"{t}\" name=\"java/lang/Class\" sourceName=\"Class.java\" numInterfaces=\"0\" numMethods=\"0\" numStaticFields=\"0\" numInstanceFields=\"0\" classId=\"{jlc}\" time=\"*\"/>",
        "<objAlloc threadIdRef=\"{t}\" time=\"*\" objId=\"{co}\" classIdRef=\"{jlc}\" size=\"96\"/>",
        "<classDef threadIdRef=\"{t}\" name=\"pkg/Foo\" sourceName=\"Foo.java\" classLoader=\"app\" superclass=\"java.lang.Object\" numInterfaces=\"1\" interfaceNames=\"java.lang.Runnable\" numMethods=\"1\" numStaticFields=\"1\" numInstanceFields=\"1\" classId=\"{c}\" objIdRef=\"{co}\" time=\"*\"/>",
        "<staticField name=\"COUNT\" signature=\"I\" fieldId=\"0\"/>",
        "<instanceField name=\"name\" signature=\"Ljava/lang/String;\" fieldId=\"1\"/>",
        "<methodDef name=\"-init-\" signature=\"()V\" visibility=\"public\" isNative=\"false\" isAbstract=\"false\" isStatic=\"true\" isSynchronized=\"false\" exceptions=\"java.io.IOException\" startLineNumber=\"10\" endLineNumber=\"20\" methodId=\"{m}\" classIdRef=\"{c}\"/>",
        "<objAlloc threadIdRef=\"{t}\" time=\"*\" objId=\"{o}\" classIdRef=\"{c}\" size=\"24\"/>",
        "<methodEntry threadIdRef=\"{t}\" time=\"*\" methodIdRef=\"{m}\" objIdRef=\"{o}\" classIdRef=\"{c}\" ticket=\"1\" stackDepth=\"1\"/>",
        "<methodExit threadIdRef=\"{t}\" methodIdRef=\"{m}\" objIdRef=\"{o}\" classIdRef=\"{c}\" ticket=\"1\" time=\"*\" overhead=\"*\"/>",
        "<objFree threadIdRef=\"{t}\" time=\"*\" objIdRef=\"{o}\"/>",
        "<gcStart threadIdRef=\"{t}\" time=\"*\"/>",
        "<gcFinish threadIdRef=\"{t}\" time=\"*\" usedObjects=\"1\" usedObjSpace=\"2\" totalObjSpace=\"3\"/>",
        "<monWait threadIdRef=\"{t}\" time=\"*\" objIdRef=\"-1\" timeout=\"500\"/>",
        "<line threadIdRef=\"{t}\" time=\"*\" line_number=\"9029\" transientMethodIdRef=\"512\"/>",
    }, "details");
    // Times are seconds since 1970 with nine decimals; the overhead is a span.
    ASSERT_GE(got.size(), 10u);
    // The indexes follow the expected list above: 8 is the methodEntry, 9 the methodExit. Another
    // definition or field record ahead of them would shift both.
    std::string entryTime = attribute(got[8], "time"), overhead = attribute(got[9], "overhead");
    // The difference counts the dot as well: in "1700000000.123456789" the size is 20 and the dot
    // is at 10, which leaves 10 for the dot and nine decimals.
    EXPECT_EQ(entryTime.size() - entryTime.find('.'), 10u) << entryTime;
    // Five seconds of slack allow for a slow run between writing the entry and reading the clock
    // here, yet a wrong epoch or unit would still fail.
    EXPECT_NEAR(std::stod(entryTime), static_cast<double>(::time(nullptr)), 5.0);
    EXPECT_LT(std::stod(overhead), 1.0);
}

TEST_F(RecordsTest, OtherElementsWithTheirAttributesInOrder) {
    options().setFlag(OPT_TIMESTAMPS, false);
    options().idStyle = IdStyle::StaticAndRelocatable;
    // A second thread, so that the contended enter has an owner to name; threadOwner gives its
    // static id even though both id styles are on.
    ThreadRecord *owner = addThread(0x5678, "holder");
    IdNode *exception = addObject(0x400, cls, 32);
    // Left undefined, these nodes would have their definitions written in front of the first event
    // that names them, and the expected list holds events only. The claim has to succeed, so
    // nothing may have defined a node before this loop.
    for (IdNode *n : {thread->node, owner->node, javaLangClass, cls, classObject, object, exception}) {
        ASSERT_TRUE(claimDefinition(n));
        markDefined(n); // defined earlier in the trace
    }
    writeMonContendedEnter(thread, object, owner, 0);
    writeMonContendedEntered(thread, object, 0);
    writeMonWaited(thread, object, 0, 0);
    writeThrow(thread, exception, 0x400, 77, 0x200, 3);
    // Without an exception node both object references read "-Unavailable-"; the handle, method
    // and ticket are still written.
    writeCatch(thread, nullptr, 0, 78, 0x200, 4);
    // The re-key must come before the move is written: the writer is passed only the old address,
    // 0x300 = 768, and the new one, 0x900 = 2304, comes from the node's key.
    tableRekey(object, 0x900);
    writeObjMove(thread, object, 0x300);
    writeClassUnload(thread, cls, 0x100);
    writeThreadEnd(thread);
    writeRuntimeInitDone(thread);
    writeHeapDumpDef(thread, 3, "default", clockNow());
    // The flag chooses the attribute that holds the id: true writes classIdRef, false writes
    // objIdRef.
    writeGcRoot(thread, true, 11, "STICKY_CLASS");
    writeGcRoot(thread, false, 12, "JNI_GLOBAL");
    // firstSeenIndex keeps only the low byte: 258 - 256 = 2, while the 1 in the next call stays 1.
    writeObjReferenceIndex(thread, 1, 2, 5, 3, 258);
    writeObjReferenceField(thread, 1, 2, 7, 3, 1);
    // The fragment goes into the trace unchanged; 15 is the exact length of its text.
    writeFragment(thread, "<custom a=\"1\"/>", 15);
    // Shared by the event records; heapDumpDef, gcRoot and objReference name no thread at all.
    const std::string both = "threadIdRef=\"{t}\" transientThreadIdRef=\"4660\"";
    expectRecords(records(), {
        "<monContendedEnter " + both + " objIdRef=\"{o}\" transientObjIdRef=\"768\" threadOwner=\"" + std::to_string(owner->staticId) + "\"/>",
        "<monContendedEntered " + both + " objIdRef=\"{o}\" transientObjIdRef=\"768\"/>",
        "<monWaited " + both + " objIdRef=\"{o}\" transientObjIdRef=\"768\" timeout=\"0\"/>",
        "<throw " + both + " transientObjIdRef=\"1024\" objIdRef=\"" + std::to_string(objectOf(exception)->staticId) + "\" objHandle=\"77\" transientMethodIdRef=\"512\" ticket=\"3\"/>",
        "<catch " + both + " transientObjIdRef=\"-Unavailable-\" objIdRef=\"-Unavailable-\" objHandle=\"78\" transientMethodIdRef=\"512\" ticket=\"4\"/>",
        "<objMove " + both + " objIdRef=\"{o}\" transientObjIdRef=\"768\" newObjId=\"2304\"/>",
        "<classUnload " + both + " transientClassIdRef=\"256\" classIdRef=\"{c}\"/>",
        "<threadEnd " + both + "/>",
        "<runtimeInitDone " + both + "/>",
        "<heapDumpDef heapDumpId=\"3\" name=\"default\" basetime=\"*\"/>",
        "<gcRoot classIdRef=\"11\" type=\"STICKY_CLASS\"/>",
        "<gcRoot objIdRef=\"12\" type=\"JNI_GLOBAL\"/>",
        "<objReference ownerObjIdRef=\"1\" targetObjIdRef=\"2\" objArrayIndex=\"5\" heapDumpIdRef=\"3\" firstSeenIndex=\"2\"/>",
        "<objReference ownerObjIdRef=\"1\" targetObjIdRef=\"2\" fieldIdRef=\"7\" heapDumpIdRef=\"3\" firstSeenIndex=\"1\"/>",
        "<custom a=\"1\"/>",
    }, "other elements");
}

TEST_F(RecordsTest, WithTrackGcNoneNoGcRecordIsWritten) {
    options().gcKind = GcKind::None;
    // With everything defined beforehand, no definition can be written either, so the trace must
    // stay completely empty.
    for (IdNode *n : {thread->node, javaLangClass, cls, classObject, object}) {
        ASSERT_TRUE(claimDefinition(n));
        markDefined(n);
    }
    // Five record kinds depend on the collection setting, class unloads and heap roots among them.
    writeObjFree(thread, object);
    writeGcStart(thread);
    writeGcFinish(thread, 1, 2, 3);
    writeClassUnload(thread, cls, 0x100);
    writeGcRoot(thread, false, 1, "UNKNOWN");
    EXPECT_TRUE(records().empty());
}

TEST_F(RecordsTest, LongNamesAreWrittenWholeAndWellFormed) {
    options().setFlag(OPT_TIMESTAMPS, false);
    ThreadRecord *t = addThread(0x9999, "");
    // The name alone is 100000 characters, to press against the limit of one record. The two
    // special characters sit near its start, so they are still there if the end of the name is
    // cut.
    std::string name(100000, 'T');
    name[10] = '<';
    name[20] = '&';
    setRecordString(&t->threadName, name.c_str());
    std::string className(3000, 'c');
    IdNode *big = addClass(0x700, className.c_str(), "Big.java");
    defineClass(t, big);
    std::vector<std::string> got = records();
    // Defining the class also brings out the start of the thread that has not been seen yet, hence
    // two records. The assertion guards the indexing below.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(elementName(got[0]), "threadStart");
    EXPECT_LE(got[0].size(), kMaxRecordLength);
    // Together with the line above this puts the length between kMaxRecordLength - 15 and
    // kMaxRecordLength: the name fills the record almost to its limit.
    EXPECT_GT(got[0].size(), kMaxRecordLength - 16);
    // The attributes behind the name must be complete, so any shortening has to happen inside the
    // name and never at the end of the record.
    EXPECT_TRUE(got[0].ends_with("\" groupName=\"main\" parentName=\"system\" objIdRef=\"0\"/>")) << got[0].substr(got[0].size() - 80);
    // The '<' at index 10 is replaced by '-', whereas the '&' at index 20 is escaped as an entity,
    // which takes five characters in place of one.
    std::string head = "<threadStart threadId=\"" + std::to_string(t->staticId) + "\" threadName=\"TTTTTTTTTT-TTTTTTTTT&amp;TTT";
    EXPECT_EQ(got[0].substr(0, head.size()), head);
    // A name of 3000 characters is written in full. The class has no class object here, so there
    // is neither an objAlloc nor an objIdRef.
    EXPECT_EQ(got[1], "<classDef threadIdRef=\"" + std::to_string(t->staticId) + "\" name=\"" + className +
                          "\" sourceName=\"Big.java\" classId=\"" + std::to_string(classOf(big)->staticId) + "\"/>");
    // An XML document needs a single root element, so the two records are wrapped in one before
    // parsing.
    EXPECT_EQ(xmlError("<TRACE>" + got[0] + got[1] + "</TRACE>"), "");
}

} // namespace
} // namespace jttest

// The Xerces check of the tests never fetches an external DTD: a document
// whose DTD cannot be opened still parses.
TEST(TraceXmlCheck, NeverLoadsAnExternalDtd) {
    // The DTD path does not exist, so an attempt to open it would yield an error text instead of
    // "".
    EXPECT_EQ(jttest::xmlError("<?xml version=\"1.0\"?>\n<!DOCTYPE TRACE SYSTEM \"/nonexistent/ko-trace.dtd\">\n"
                       "<TRACE>\n</TRACE>\n"),
              "");
}

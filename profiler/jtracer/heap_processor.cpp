// heap_processor.cpp: one dump through the writer. Pass 1 walks the dump
// (bounded by its range) and writes a class record per class dump; pass 2
// writes the dump itself.
#include "heap_cursor.h"
#include "heap_writer.h"

namespace jtracer {

namespace {
// Turns one JVM heap dump into writer records and passes VM events to the same writer. processDump
// checks the range and has passOne walk the dump to its end, emitting class records on the way;
// only then does the whole byte range go to writeDump. The event methods turn a thrown
// FillerException into its code, whereas processDump lets it through to its caller.
constexpr const char *kCorrupt = "heap dump that the JVM gave us is corrupt!";
}

// HeapFileWriter buffers the ids, so a failure shows only on the call that finds the buffer full,
// and the code then concerns earlier ids.
int HeapDumpProcessor::objectFreed(uint32_t id) {
    try {
        writer_.addFreed(id);
        return 0;
    } catch (const FillerException &e) {
        return e.code;
    }
}

int HeapDumpProcessor::objectMoved(uint32_t oldId, uint32_t newId) {
    try {
        writer_.addMoved(oldId, newId);
        return 0;
    } catch (const FillerException &e) {
        return e.code;
    }
}

int HeapDumpProcessor::classUnloaded(uint32_t classId) {
    try {
        writer_.writeClassUnload(classId);
        return 0;
    } catch (const FillerException &e) {
        return e.code;
    }
}

bool HeapDumpProcessor::passOne(const char *begin, const char *end) {
    DumpCursor in(begin, end);
    uint32_t id = 0, count = 0, skip32 = 0;
    uint8_t type = 0, u8 = 0;
    auto corrupt = [&] {
        source_.diagnostic(kCorrupt);
        return false;
    };
    while (!in.atEnd()) {
        in.u1(type);
        switch (type) {
        case kDumpRootUnknown:
        case kDumpRootStickyClass:
        case kDumpRootMonitorUsed:
            in.skip(4);
            break;
        case kDumpRootJniGlobal:
        case kDumpRootNativeStack:
        case kDumpRootThreadBlock:
            in.skip(8);
            break;
        case kDumpRootJniLocal:
        case kDumpRootJavaFrame:
            in.skip(12);
            break;
        case kDumpClass: {
            uint32_t classId = 0, size = 0;
            if (!in.id(classId) || classId == 0)
                return corrupt();
            in.skipIds(6); // super, loader, signers, protection domain, name, reserved
            if (!in.u4(size))
                return corrupt();
            DumpClassInfo info;
            // The record gives no counts for its interfaces and reference statics, so both come
            // from the class info; without them the walk could not find the next record.
            if (source_.classInfo(classId, info) != 0)
                return corrupt();
            writer_.writeClass(classId, info.name, info.refStatics, info.interfaces, size);
            in.skipIds(info.interfaces);
            uint16_t entries = 0;
            in.u2(entries);
            // The ok test ends the loop early when the entry count promises more than the range
            // holds.
            for (uint16_t i = 0; i < entries && in.ok(); ++i) {
                uint16_t index = 0;
                in.u2(index);
                in.u1(u8);
                const int width = constantPoolValueWidth(u8);
                if (width < 0)
                    source_.diagnostic("JVMPI bogus class constant pool");
                else
                    in.skip(static_cast<uint64_t>(width));
            }
            in.skipIds(info.refStatics);
            break;
        }
        case kDumpInstance:
            in.skipIds(2);
            if (in.u4(count))
                in.skip(count);
            break;
        case kDumpObjectArray:
            in.id(id);
            if (in.u4(count) && in.id(skip32))
                in.skipIds(count);
            break;
        case kDumpPrimitiveArray:
            in.skip(9);
            break;
        default:
            // An unknown tag has no known length, so the walk cannot resume behind it.
            return corrupt();
        }
        // Catches the reads and skips above whose results the cases ignore.
        if (!in.ok())
            return corrupt();
    }
    return true;
}

bool HeapDumpProcessor::processDump(const char *begin, const char *end) {
    // An empty range passes and gives a dump record of length 0.
    if (!begin || !end || end < begin || !passOne(begin, end))
        return false;
    source_.log("part 1 (milliseconds):", 0);
    writer_.writeDump(begin, static_cast<uint32_t>(end - begin));
    source_.trackEvents(true);
    source_.log("part 2 (milliseconds):", 0);
    return true;
}

} // namespace jtracer

// Builders of heap and monitor dumps in the layout of ko_jvmpi.h.
#include <cstring>

#include "ko_jvmpi_scripted.h"

namespace kojvmpi {

// Builds the bytes of heap and monitor dumps, which a test can hand to ScriptedVm::setHeapDump or
// setMonitorDump for delivery to the profiler. Apart from raw bytes, a record starts with a
// one-byte kind tag; ids follow as four bytes in host order, while counts and sizes go through u4
// and u2 in big-endian order. Appending calls return the builder, so records chain and land in
// call order. No separator or total length is written, so a reader finds the next record only by
// knowing the layout of the current one.
void HeapDumpBuilder::id(uint32_t v) { b_.append(reinterpret_cast<const char *>(&v), 4); }
// The shifts run 24, 16, 8, 0 and each cast keeps the low byte, so 0x01020304 gives 01 02 03 04 on
// every host, unlike id().
void HeapDumpBuilder::u4(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<char>(v >> s));
}
void HeapDumpBuilder::u2(uint16_t v) {
    b_.push_back(static_cast<char>(v >> 8));
    b_.push_back(static_cast<char>(v));
}
void HeapDumpBuilder::u1(uint8_t v) { b_.push_back(static_cast<char>(v)); }

HeapDumpBuilder &HeapDumpBuilder::object(jint kind, uint32_t objectId) {
    u1(static_cast<uint8_t>(kind));
    id(objectId);
    return *this;
}
HeapDumpBuilder &HeapDumpBuilder::rootUnknown(uint32_t o) {
    u1(JVMPI_GC_ROOT_UNKNOWN);
    id(o);
    return *this;
}
HeapDumpBuilder &HeapDumpBuilder::rootJniGlobal(uint32_t o, uint32_t ref) {
    u1(JVMPI_GC_ROOT_JNI_GLOBAL);
    id(o);
    id(ref);
    return *this;
}
// Thirteen bytes: the tag, two ids and the depth. The ids are in host order but the depth is
// big-endian.
HeapDumpBuilder &HeapDumpBuilder::rootJniLocal(uint32_t o, uint32_t thread, uint32_t depth) {
    u1(JVMPI_GC_ROOT_JNI_LOCAL);
    id(o);
    id(thread);
    u4(depth);
    return *this;
}
HeapDumpBuilder &HeapDumpBuilder::rootJavaFrame(uint32_t o, uint32_t thread, uint32_t depth) {
    u1(JVMPI_GC_ROOT_JAVA_FRAME);
    id(o);
    id(thread);
    u4(depth);
    return *this;
}
HeapDumpBuilder &HeapDumpBuilder::rootNativeStack(uint32_t o, uint32_t thread) {
    u1(JVMPI_GC_ROOT_NATIVE_STACK);
    id(o);
    id(thread);
    return *this;
}
HeapDumpBuilder &HeapDumpBuilder::rootStickyClass(uint32_t classId) {
    u1(JVMPI_GC_ROOT_STICKY_CLASS);
    id(classId);
    return *this;
}
HeapDumpBuilder &HeapDumpBuilder::rootThreadBlock(uint32_t o, uint32_t thread) {
    u1(JVMPI_GC_ROOT_THREAD_BLOCK);
    id(o);
    id(thread);
    return *this;
}
HeapDumpBuilder &HeapDumpBuilder::rootMonitorUsed(uint32_t o) {
    u1(JVMPI_GC_ROOT_MONITOR_USED);
    id(o);
    return *this;
}

// Neither interfaces nor refStatics is preceded by a count, so a reader has to know both numbers
// beforehand. The fixed part is 33 bytes; one interface, an empty pool and two statics add 4 + 2 +
// 8, giving 47.
HeapDumpBuilder &HeapDumpBuilder::classDump(uint32_t classId, uint32_t super, const std::vector<uint32_t> &interfaces,
                                            const std::vector<uint32_t> &refStatics, uint32_t instanceSize,
                                            const std::vector<PoolEntry> &pool) {
    u1(JVMPI_GC_CLASS_DUMP);
    id(classId);
    id(super);
    for (int i = 0; i < 5; ++i) id(0); // loader, signers, protection domain, name, reserved
    u4(instanceSize);
    for (uint32_t i : interfaces) id(i);
    u2(static_cast<uint16_t>(pool.size()));
    for (const PoolEntry &e : pool) {
        u2(e.index);
        u1(static_cast<uint8_t>(e.type));
        // The value goes in as given, with no length, so the caller must supply exactly the width
        // that the entry's type implies.
        b_ += e.value;
    }
    for (uint32_t s : refStatics) id(s);
    return *this;
}

HeapDumpBuilder &HeapDumpBuilder::instanceDump(uint32_t o, uint32_t classId, const std::vector<uint32_t> &refFields) {
    u1(JVMPI_GC_INSTANCE_DUMP);
    id(o);
    id(classId);
    // This length is in bytes, not fields: three references give 12.
    u4(static_cast<uint32_t>(4 * refFields.size()));
    for (uint32_t f : refFields) id(f);
    return *this;
}

HeapDumpBuilder &HeapDumpBuilder::objArrayDump(uint32_t o, uint32_t elementClass,
                                               const std::vector<uint32_t> &elements) {
    u1(JVMPI_GC_OBJ_ARRAY_DUMP);
    id(o);
    // Here the number is a count of elements, not bytes, and it comes before the element class.
    u4(static_cast<uint32_t>(elements.size()));
    id(elementClass);
    for (uint32_t e : elements) id(e);
    return *this;
}

// Only the header is written, without element data, so the record is ten bytes whatever the count.
HeapDumpBuilder &HeapDumpBuilder::primArrayDump(uint32_t o, uint32_t count, jint type) {
    u1(JVMPI_GC_PRIM_ARRAY_DUMP);
    id(o);
    u4(count);
    u1(static_cast<uint8_t>(type));
    return *this;
}

HeapDumpBuilder &HeapDumpBuilder::raw(const std::string &bytes) {
    b_ += bytes;
    return *this;
}

// An empty list still writes its four-byte zero count; without it a reader could not tell where
// the next field starts.
void MonitorDumpBuilder::list(const std::vector<uint32_t> &ids) {
    uint32_t n = static_cast<uint32_t>(ids.size());
    for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<char>(n >> s));
    for (uint32_t v : ids) b_.append(reinterpret_cast<const char *>(&v), 4);
}

// The two lists must stay in this order, since only position tells them apart. One waiter and no
// notify waiters give 13 + 8 + 4 = 25 bytes.
MonitorDumpBuilder &MonitorDumpBuilder::javaMonitor(uint32_t object, uint32_t owner, uint32_t entryCount,
                                                    const std::vector<uint32_t> &waiters,
                                                    const std::vector<uint32_t> &notifyWaiters) {
    b_.push_back(static_cast<char>(JVMPI_MONITOR_JAVA));
    b_.append(reinterpret_cast<const char *>(&object), 4);
    b_.append(reinterpret_cast<const char *>(&owner), 4);
    for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<char>(entryCount >> s));
    list(waiters);
    list(notifyWaiters);
    return *this;
}

// Differs from a Java monitor by a leading name, which is a four-byte id and not text, so the part
// before the lists is 17 bytes.
MonitorDumpBuilder &MonitorDumpBuilder::rawMonitor(uint32_t name, uint32_t monitorId, uint32_t owner,
                                                   uint32_t entryCount, const std::vector<uint32_t> &waiters,
                                                   const std::vector<uint32_t> &notifyWaiters) {
    b_.push_back(static_cast<char>(JVMPI_MONITOR_RAW));
    b_.append(reinterpret_cast<const char *>(&name), 4);
    b_.append(reinterpret_cast<const char *>(&monitorId), 4);
    b_.append(reinterpret_cast<const char *>(&owner), 4);
    for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<char>(entryCount >> s));
    list(waiters);
    list(notifyWaiters);
    return *this;
}

} // namespace kojvmpi

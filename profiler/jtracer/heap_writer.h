// heap_writer.h: optimized heap dump files. In optHeap mode each level-1
// dump is written nearly raw into a file of its own (extension ".trchoh"),
// preceded by one class record per class dump that a reader needs to decode
// it; between dumps an event file collects the moves and frees the VM
// reports. The files of one cycle (a fixed number of dumps) share a stem:
//
//   <dir>/<prefix>.<yyyymmdd>.<hhmmss>.<pid, 10 digits>.<cycle>.<file>.trchoh
//
// File 00 holds the 45-byte header, odd files the dumps, even files from
// 02 on the events between two dumps. Integers the writer produces are
// little-endian; the dump bytes keep the VM's layout.
//
// The writer has no lock: dumps arrive on the requesting thread, and the
// VM reports moves and frees while no dump is being written. Events that
// arrive while no file is open to take them (its creation failed) are
// dropped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace jtracer {

// File record tags.
inline constexpr uint8_t kTagClass = 'Q';
inline constexpr uint8_t kTagDump = 'P';
inline constexpr uint8_t kTagClassUnload = 0x02;
inline constexpr uint8_t kTagMoves = 'R';
inline constexpr uint8_t kTagFrees = 'e';
inline constexpr size_t kHeapFileHeaderSize = 45;

// Thrown by the writer: 1 a write failed (short count or stream error), 2 a
// file could not be opened. The entry points catch it and return the code.
struct FillerException {
    int code;
};

// A buffer of 32-bit ids written out as one record.
class IdBuffer {
public:
    static constexpr uint32_t kCapacity = 1000;
    IdBuffer() : ids_(new uint32_t[kCapacity]) {}
    IdBuffer(const IdBuffer &) = delete;
    IdBuffer &operator=(const IdBuffer &) = delete;
    virtual uint8_t recordTag() const = 0;
    virtual uint32_t recordCount() const = 0;
    virtual uint32_t idCount() const { return count_; }
    virtual ~IdBuffer() { delete[] ids_; }

    bool hasRoom(uint32_t n) const { return count_ + n <= kCapacity; }
    void add(uint32_t id) { ids_[count_++] = id; }
    const uint32_t *ids() const { return ids_; }
    bool empty() const { return count_ == 0; }
    void clear() { count_ = 0; }

private:
    uint32_t *ids_;
    uint32_t count_ = 0;
};

// Pairs of (old id, new id); the record counts pairs.
class MoveBuffer final : public IdBuffer {
public:
    uint8_t recordTag() const override { return kTagMoves; }
    uint32_t recordCount() const override { return idCount() / 2; }
};

// Freed object ids.
class FreeBuffer final : public IdBuffer {
public:
    uint8_t recordTag() const override { return kTagFrees; }
    uint32_t recordCount() const override { return idCount(); }
};

// What the processor needs to know of a class named in a dump.
struct DumpClassInfo {
    std::string name;
    uint32_t interfaces = 0;
    uint32_t refStatics = 0; // static fields whose signature begins with 'L' or '['
};

// The processor's view of the VM.
class DumpSource {
public:
    virtual ~DumpSource() = default;
    // 0 and the class's information, or non-zero when it is not known.
    virtual int classInfo(uint32_t classId, DumpClassInfo &out) = 0;
    virtual bool goOn() { return true; }
    virtual bool verbose() { return true; }
    // Diagnostics (discarded by the agent's source).
    virtual void log(const char *, long) {}
    virtual void diagnostic(const char *) {}
    // Turns the VM's object-move and class-unload events off and on again.
    virtual void trackEvents(bool) {}
};

class HeapDumpWriter {
public:
    virtual ~HeapDumpWriter() = default;
    virtual void addFreed(uint32_t id) = 0;
    virtual void addMoved(uint32_t oldId, uint32_t newId) = 0;
    virtual void writeClass(uint32_t classId, const std::string &name, uint32_t refStatics, uint32_t interfaces,
                            uint32_t instanceSize) = 0;
    virtual void writeClassUnload(uint32_t classId) = 0;
    // The P record with the whole dump, then a flush.
    virtual void writeDump(const char *begin, uint32_t length) = 0;
};

// Drives one dump through the writer: pass 1 writes the class records,
// pass 2 the dump record. Holds the 8-bit generation counter.
class HeapDumpProcessor {
public:
    HeapDumpProcessor(HeapDumpWriter &writer, DumpSource &source) : writer_(writer), source_(source) {}
    virtual ~HeapDumpProcessor() = default;
    void newGeneration() {
        source_.log("marking new generation, number", generation_);
        ++generation_;
    }
    uint8_t generation() const { return generation_; }
    void resetGeneration() { generation_ = 0; }
    void suspendTracking() { source_.trackEvents(false); }
    // Event entry points: 0 or the FillerException code.
    int objectFreed(uint32_t id);
    int objectMoved(uint32_t oldId, uint32_t newId);
    int classUnloaded(uint32_t classId);
    // Pass 1 and, when it succeeded, pass 2. False when pass 1 failed (no
    // dump record written). Throws FillerException.
    bool processDump(const char *begin, const char *end);

private:
    bool passOne(const char *begin, const char *end);
    HeapDumpWriter &writer_;
    DumpSource &source_;
    uint8_t generation_ = 0;
};

struct HeapFileSettings {
    std::string directory = ".";
    std::string prefix = "optHeap";
    int dumpsPerCycle = 2;
    uint32_t processId = 0;
    uint32_t mhz = 0;
    // Called with the dump file's name (no directory) once it is open.
    void (*dumpFileOpened)(const char *name) = nullptr;
    // Called with the path of a file that cannot be created, the reason
    // (an errno value) and whether it is the event file after a dump.
    void (*openFailed)(const char *path, int error, bool eventFile) = nullptr;
};

class HeapFileWriter final : public HeapDumpWriter {
public:
    explicit HeapFileWriter(HeapFileSettings settings) : s_(std::move(settings)) {}
    ~HeapFileWriter() override;

    // Writes one level-1 dump (file naming, event file rotation, cycle
    // end): 0, or the failure code.
    int dump(HeapDumpProcessor &processor, const char *begin, const char *end);
    // Ends the cycle: a pending event file is written out, closed and
    // deleted (no dump follows it). 0 or the failure code.
    int finish(HeapDumpProcessor &processor);

    void addFreed(uint32_t id) override;
    void addMoved(uint32_t oldId, uint32_t newId) override;
    void writeClass(uint32_t classId, const std::string &name, uint32_t refStatics, uint32_t interfaces,
                    uint32_t instanceSize) override;
    void writeClassUnload(uint32_t classId) override;
    void writeDump(const char *begin, uint32_t length) override;

    int state() const { return state_; }
    int fileNumber() const { return fileNumber_; }
    int cycle() const { return cycle_; }
    const std::string &currentFileName() const { return fileName_; }
    void setSettings(const HeapFileSettings &s) { s_ = s; }
    const HeapFileSettings &settings() const { return s_; }

    enum : int { kIdle = 0, kBetweenDumps = 1, kWritingDump = 2 };

private:
    // The path of the current file number (takes a new stamp in state 0).
    // A name longer than a file name may be fails as an open would.
    std::string nameFile(bool eventFile = false);
    void open(const std::string &path, bool eventFile = false);
    [[noreturn]] void cannotOpen(const std::string &path, int error, bool eventFile);
    void close();
    void put(const void *bytes, size_t n);
    void putU4(uint32_t v);
    void flushBuffer(IdBuffer &b);

    HeapFileSettings s_;
    FILE *file_ = nullptr;
    std::string fileName_;  // without directory
    std::string eventPath_; // full path of the open event file
    MoveBuffer moves_;
    FreeBuffer frees_;
    int state_ = kIdle;
    int fileNumber_ = 0;
    int cycle_ = 0;
    char stamp_[40] = {}; // yyyymmdd.hhmmss (17 characters; room for any year)
};

} // namespace jtracer

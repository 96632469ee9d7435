// heap_file.h: one optimized heap dump file (.trchoh) read into memory: the
// header of file 00, the class, dump, class-unload, move and free records,
// and the decoded level-1 dump (roots, class dumps, instances, arrays).
// Every read is bounded by the file's size; a file that ends inside a
// record or holds a tag the format does not have gives an error text and
// keeps what was read before it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kotraceheap {

struct FileName {
    std::string stem; // prefix.date.time.pid
    int cycle = -1;
    int file = -1;
};
// Splits "<stem>.<cycle>.<file>.trchoh"; false for other names.
bool parseFileName(const std::string &name, FileName &out);

struct ClassRecord {
    uint32_t classId = 0;
    std::string name;
    uint32_t refStatics = 0, interfaces = 0, instanceSize = 0;
};

struct Root {
    uint8_t kind = 0;
    uint32_t id = 0; // object id, or class id for a sticky class
};

// One object of the dump; references in dump order (field slot or element
// index, target id). A class object's references are its reference-typed
// statics (slot = static number), its superclass (slot UINT32_MAX) and the
// entries of its constant pool that are heap objects (slot =
// kConstantPoolSlot | index).
inline constexpr uint32_t kConstantPoolSlot = 0x80000000u;
struct Object {
    enum Kind : uint8_t { Instance, ClassObject, ObjectArray, PrimitiveArray } kind = Instance;
    uint32_t id = 0;
    uint32_t classId = 0; // instance: its class; object array: element class; class object: the class itself
    uint32_t length = 0;  // arrays
    uint8_t primitiveType = 0;
    std::vector<std::pair<uint32_t, uint32_t>> references;
};

struct Dump {
    std::vector<Root> roots;
    std::vector<Object> objects;
};

struct HeapFile {
    bool hasHeader = false;
    uint32_t mhz = 0;
    uint32_t headerTime = 0;
    std::vector<ClassRecord> classes;
    std::vector<uint32_t> unloadedClasses;
    std::vector<std::pair<uint32_t, uint32_t>> moves;
    std::vector<uint32_t> frees;
    uint32_t moveRecords = 0, freeRecords = 0;
    bool hasDump = false;
    std::string dumpBytes;
    Dump dump;
    std::string error; // empty when the whole file was read
};

// Reads a file; header = true for file 00 of a cycle (a 45-byte header).
HeapFile readHeapFile(const std::string &path, bool header);
// Decodes a level-1 dump with the class records that describe it; error
// text, or empty.
std::string decodeDump(const std::string &bytes, const std::vector<ClassRecord> &classes, Dump &out);

// Name of a root kind ("JAVA_FRAME", ...) and of a primitive type code.
const char *rootKindName(uint8_t kind);
const char *primitiveTypeName(uint8_t type);

} // namespace kotraceheap

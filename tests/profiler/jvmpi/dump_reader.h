// Reader of the JVMPI heap-dump layouts (level 0 and level 1) for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kojvmpitest {

struct DumpRoot {
    int type;
    uint32_t id, thread, depth;
};
// A constant pool entry that names a heap object (a class or a string).
struct DumpPoolEntry {
    uint32_t index;
    int type; // JVMPI_CLASS or JVMPI_NORMAL_OBJECT
    uint32_t id;
};
struct DumpClass {
    uint32_t super, loader, signers, domain, instanceSize;
    std::vector<uint32_t> interfaces, statics;
    std::vector<DumpPoolEntry> pool;
};
struct DumpInstance {
    uint32_t classId;
    std::vector<uint32_t> values;
};
struct DumpObjArray {
    uint32_t elementClass;
    std::vector<uint32_t> elements;
};
struct DumpPrimArray {
    uint32_t count;
    int type;
};

struct Level1 {
    std::vector<DumpRoot> roots;
    std::map<uint32_t, DumpClass> classes;
    std::map<uint32_t, DumpInstance> instances;
    std::map<uint32_t, DumpObjArray> objArrays;
    std::map<uint32_t, DumpPrimArray> primArrays;
};

// Answers (number of interfaces, number of reference-typed static fields)
// of a class id; false when the class is unknown.
using ClassShape = std::function<bool(uint32_t classId, uint32_t &interfaces, uint32_t &refStatics)>;

// Parses a level-1 dump; false (with a reason in *error) on malformed input.
bool parseLevel1(const std::string &bytes, const ClassShape &shape, Level1 &out, std::string *error);
// Parses a level-0 dump into (kind, id) pairs; false on a truncated entry.
bool parseLevel0(const std::string &bytes, std::vector<std::pair<int, uint32_t>> &out);

} // namespace kojvmpitest

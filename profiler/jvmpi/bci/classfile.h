// A class file held as parsed structure: the constant pool parsed, members
// and attributes kept as raw bytes except what the instrumentation rewrites.
#pragma once

#include <string>
#include <vector>

#include "constant_pool.h"

namespace kobci {

enum : uint16_t {
    ACC_STATIC = 0x0008, ACC_SYNCHRONIZED = 0x0020, ACC_NATIVE = 0x0100, ACC_INTERFACE = 0x0200,
    ACC_ABSTRACT = 0x0400, ACC_MODULE = 0x8000
};

struct Attribute {
    uint16_t name = 0;
    Bytes data;
};

struct Member {
    uint16_t access = 0, name = 0, desc = 0;
    std::vector<Attribute> attrs;
};

struct ClassFile {
    uint16_t minor = 0, major = 0;
    ConstantPool cp;
    uint16_t access = 0, thisClass = 0, superClass = 0;
    std::vector<uint16_t> interfaces;
    std::vector<Member> fields, methods;
    std::vector<Attribute> attrs;
};

// Parses a whole class file; false on any structural error or trailing bytes.
bool readClass(const uint8_t *data, size_t len, ClassFile &cf);
void writeClass(const ClassFile &cf, Bytes &out);

} // namespace kobci

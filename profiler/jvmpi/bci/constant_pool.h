// The constant pool of a class file: parsed entries, lookups and additions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"

namespace kobci {

enum CpTag : uint8_t {
    CP_UTF8 = 1, CP_INTEGER = 3, CP_FLOAT = 4, CP_LONG = 5, CP_DOUBLE = 6, CP_CLASS = 7, CP_STRING = 8,
    CP_FIELDREF = 9, CP_METHODREF = 10, CP_IMETHODREF = 11, CP_NAME_AND_TYPE = 12, CP_METHOD_HANDLE = 15,
    CP_METHOD_TYPE = 16, CP_DYNAMIC = 17, CP_INVOKE_DYNAMIC = 18, CP_MODULE = 19, CP_PACKAGE = 20
};

struct CpEntry {
    uint8_t tag = 0;    // 0 for the unusable slot after a long or double
    uint16_t a = 0, b = 0; // the entry's indices (or the low 16 bits of nothing)
    uint32_t value = 0;    // CONSTANT_Integer
    std::string utf8;      // CONSTANT_Utf8, modified UTF-8 bytes as they stand
    Bytes raw;             // the entry's encoded form, tag included
};

class ConstantPool {
public:
    bool parse(Reader &r);
    void write(Bytes &out) const;
    uint16_t count() const { return static_cast<uint16_t>(entries_.size()); }
    const CpEntry *at(unsigned index) const {
        return index > 0 && index < entries_.size() && entries_[index].tag ? &entries_[index] : nullptr;
    }
    // Text of a Utf8 entry ("" when the index is not one).
    std::string_view utf8(unsigned index) const;
    // Name of a Class entry.
    std::string_view className(unsigned index) const;
    // Name and descriptor of a Fieldref/Methodref/InterfaceMethodref/(Invoke)Dynamic.
    bool memberRef(unsigned index, std::string_view &name, std::string_view &desc) const;
    std::string_view memberClass(unsigned index) const;
    // Find-or-add; 0 when the pool would exceed 65535 entries.
    uint16_t addUtf8(std::string_view s);
    uint16_t addClass(std::string_view name);
    uint16_t addInteger(uint32_t v);
    uint16_t addMethodref(std::string_view owner, std::string_view name, std::string_view desc);
    bool full() const { return full_; }

private:
    uint16_t append(CpEntry e);
    std::vector<CpEntry> entries_{1};
    bool full_ = false;
};

} // namespace kobci

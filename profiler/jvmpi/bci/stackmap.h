// StackMapTable frames decoded to absolute offsets and full type lists, and
// encoded back in the compact forms where they apply.
#pragma once

#include <string_view>
#include <vector>

#include "constant_pool.h"

namespace kobci {

enum VTag : uint8_t {
    VT_TOP = 0, VT_INTEGER = 1, VT_FLOAT = 2, VT_DOUBLE = 3, VT_LONG = 4, VT_NULL = 5, VT_UNINIT_THIS = 6,
    VT_OBJECT = 7, VT_UNINIT = 8
};

struct VType {
    uint8_t tag = VT_TOP;
    uint16_t data = 0; // class index for VT_OBJECT, offset of the `new` for VT_UNINIT
    bool operator==(const VType &o) const { return tag == o.tag && data == o.data; }
    bool wide() const { return tag == VT_LONG || tag == VT_DOUBLE; }
};

// Locals and stack as the table lists them: a long or double is one entry.
struct Frame {
    uint32_t pc = 0;
    std::vector<VType> locals, stack;
};

// Locals on entry of a method (this, then the arguments).
bool initialLocals(ConstantPool &cp, std::string_view thisClass, std::string_view desc, bool isStatic,
                   bool uninitThis, std::vector<VType> &out);
bool decodeStackMap(const Bytes &data, const std::vector<VType> &initial, std::vector<Frame> &out);
// Frames must be sorted by pc with distinct pcs.
void encodeStackMap(const std::vector<Frame> &frames, const std::vector<VType> &initial, Bytes &out);

} // namespace kobci

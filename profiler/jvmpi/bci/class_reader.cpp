// Class-file reader: header, constant pool, members and attributes.
#include "classfile.h"

namespace kobci {

namespace {

// Parses a class file in one forward pass, with a single Reader carried from header to final
// attributes. readClass reads the fixed parts itself and uses readMembers for fields and methods,
// which calls readAttributes for each member. A short read makes the reader fail for good, which
// ends the loops. On false, the output may be partly filled and must not be used.
bool readAttributes(Reader &r, std::vector<Attribute> &out) {
    unsigned n = r.u2();
    out.clear();
    // The count comes from two bytes, so this reserves at most 65535 entries.
    out.reserve(n);
    for (unsigned i = 0; i < n && r.ok; ++i) {
        Attribute a;
        a.name = r.u2();
        uint32_t len = r.u4();
        const uint8_t *p = r.take(len);
        // Checked before the copy, so a length beyond the input never reaches assign.
        if (!p) return false;
        a.data.assign(p, p + len);
        out.push_back(std::move(a));
    }
    return r.ok;
}

bool readMembers(Reader &r, std::vector<Member> &out) {
    unsigned n = r.u2();
    out.clear();
    out.reserve(n);
    for (unsigned i = 0; i < n && r.ok; ++i) {
        Member m;
        m.access = r.u2();
        m.name = r.u2();
        m.desc = r.u2();
        if (!readAttributes(r, m.attrs)) return false;
        out.push_back(std::move(m));
    }
    return r.ok;
}

} // namespace

bool readClass(const uint8_t *data, size_t len, ClassFile &cf) {
    Reader r(data, len);
    if (r.u4() != 0xCAFEBABE) return false;
    cf.minor = r.u2();
    cf.major = r.u2();
    if (!r.ok || !cf.cp.parse(r)) return false;
    cf.access = r.u2();
    cf.thisClass = r.u2();
    cf.superClass = r.u2();
    unsigned ni = r.u2();
    cf.interfaces.clear();
    for (unsigned i = 0; i < ni && r.ok; ++i) cf.interfaces.push_back(r.u2());
    if (!readMembers(r, cf.fields) || !readMembers(r, cf.methods) || !readAttributes(r, cf.attrs)) return false;
    return r.ok && r.pos == len;
}

} // namespace kobci

// Class-file writer: the inverse of readClass.
#include "classfile.h"

namespace kobci {

namespace {

// Serialises a ClassFile in the exact field order that readClass consumes, so the two must change
// together. Counts and lengths are taken from the containers at write time, so edited lists need
// no separate bookkeeping.
void writeAttributes(Bytes &out, const std::vector<Attribute> &attrs) {
    // put2 keeps the low 16 bits, so a list may hold at most 65535 entries.
    put2(out, static_cast<unsigned>(attrs.size()));
    for (const Attribute &a : attrs) {
        put2(out, a.name);
        put4(out, static_cast<uint32_t>(a.data.size()));
        putBytes(out, a.data.data(), a.data.size());
    }
}

void writeMembers(Bytes &out, const std::vector<Member> &members) {
    put2(out, static_cast<unsigned>(members.size()));
    for (const Member &m : members) {
        put2(out, m.access);
        put2(out, m.name);
        put2(out, m.desc);
        writeAttributes(out, m.attrs);
    }
}

} // namespace

void writeClass(const ClassFile &cf, Bytes &out) {
    // Earlier contents of out are dropped.
    out.clear();
    put4(out, 0xCAFEBABE);
    put2(out, cf.minor);
    put2(out, cf.major);
    cf.cp.write(out);
    put2(out, cf.access);
    put2(out, cf.thisClass);
    put2(out, cf.superClass);
    put2(out, static_cast<unsigned>(cf.interfaces.size()));
    for (uint16_t i : cf.interfaces) put2(out, i);
    writeMembers(out, cf.fields);
    writeMembers(out, cf.methods);
    writeAttributes(out, cf.attrs);
}

} // namespace kobci

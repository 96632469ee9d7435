// Constant-pool parsing, writing, lookups and find-or-add of new entries.
#include "constant_pool.h"

namespace kobci {

// Reads a constant pool into indexed slots and keeps each entry's encoded bytes beside the few
// decoded fields, so parsed and added entries are written out the same way. Slot 0 and the slot
// after a long or double are blanks with tag 0, which the lookups refuse. The find-or-add methods
// scan for an equal entry first and otherwise append at the end, so indices already in use keep
// their meaning. Index 0 is their failure value, and a refused append also sets a flag that stays
// set.
bool ConstantPool::parse(Reader &r) {
    unsigned n = r.u2();
    if (!r.ok || n == 0) return false;
    entries_.assign(1, CpEntry{});
    entries_.reserve(n + 16);
    for (unsigned i = 1; i < n; ++i) {
        size_t start = r.pos;
        CpEntry e;
        e.tag = r.u1();
        switch (e.tag) {
        case CP_UTF8: {
            unsigned len = r.u2();
            const uint8_t *p = r.take(len);
            if (p) e.utf8.assign(reinterpret_cast<const char *>(p), len);
            break;
        }
        case CP_INTEGER: e.value = r.u4(); break;
        case CP_FLOAT: r.u4(); break;
        case CP_LONG:
        case CP_DOUBLE: r.u4(); r.u4(); break;
        case CP_CLASS: case CP_STRING: case CP_METHOD_TYPE: case CP_MODULE: case CP_PACKAGE: e.a = r.u2(); break;
        case CP_FIELDREF: case CP_METHODREF: case CP_IMETHODREF: case CP_NAME_AND_TYPE: case CP_DYNAMIC:
        case CP_INVOKE_DYNAMIC:
            e.a = r.u2();
            e.b = r.u2();
            break;
        case CP_METHOD_HANDLE: e.a = r.u1(); e.b = r.u2(); break;
        default: return false;
        }
        if (!r.ok) return false;
        // Floats, longs and doubles are not decoded, so these bytes are the one place where their
        // values survive until write.
        e.raw.assign(r.p + start, r.p + r.pos);
        bool wide = e.tag == CP_LONG || e.tag == CP_DOUBLE;
        entries_.push_back(std::move(e));
        if (wide) {
            // The blank keeps later indices right: after a long at index 4 the next entry is 6. It
            // has no raw bytes, so write puts out nothing for it.
            entries_.emplace_back();
            ++i;
        }
    }
    // A long or double in the last slot adds a blank too many: with n = 5 and a long at index 4
    // the size is 6, and the pool is refused.
    return entries_.size() == n;
}

void ConstantPool::write(Bytes &out) const {
    put2(out, count());
    for (const CpEntry &e : entries_) putBytes(out, e.raw.data(), e.raw.size());
}

// The view borrows the entry's own string, so it holds while the entry stays where it is; growing
// the vector may move it.
std::string_view ConstantPool::utf8(unsigned index) const {
    const CpEntry *e = at(index);
    return e && e->tag == CP_UTF8 ? std::string_view(e->utf8) : std::string_view();
}

std::string_view ConstantPool::className(unsigned index) const {
    const CpEntry *e = at(index);
    return e && e->tag == CP_CLASS ? utf8(e->a) : std::string_view();
}

// One path serves all five tags because each keeps its NameAndType index in b. An unresolved name
// comes back empty without failing the call, while an empty descriptor makes it false.
bool ConstantPool::memberRef(unsigned index, std::string_view &name, std::string_view &desc) const {
    const CpEntry *e = at(index);
    if (!e) return false;
    if (e->tag != CP_FIELDREF && e->tag != CP_METHODREF && e->tag != CP_IMETHODREF && e->tag != CP_DYNAMIC &&
        e->tag != CP_INVOKE_DYNAMIC)
        return false;
    const CpEntry *nt = at(e->b);
    if (!nt || nt->tag != CP_NAME_AND_TYPE) return false;
    name = utf8(nt->a);
    desc = utf8(nt->b);
    return !desc.empty();
}

// The two dynamic tags are left out: their first index is a bootstrap method number, not a Class
// entry.
std::string_view ConstantPool::memberClass(unsigned index) const {
    const CpEntry *e = at(index);
    return e && (e->tag == CP_METHODREF || e->tag == CP_IMETHODREF || e->tag == CP_FIELDREF) ? className(e->a)
                                                                                            : std::string_view();
}

uint16_t ConstantPool::append(CpEntry e) {
    // The count is written in 16 bits, so 65535 slots is the limit and 65534 the last index given
    // out.
    if (entries_.size() >= 65535) {
        full_ = true;
        return 0;
    }
    entries_.push_back(std::move(e));
    return static_cast<uint16_t>(entries_.size() - 1);
}

uint16_t ConstantPool::addUtf8(std::string_view s) {
    for (size_t i = 1; i < entries_.size(); ++i)
        if (entries_[i].tag == CP_UTF8 && entries_[i].utf8 == s) return static_cast<uint16_t>(i);
    CpEntry e;
    e.tag = CP_UTF8;
    e.utf8 = std::string(s);
    put1(e.raw, CP_UTF8);
    put2(e.raw, static_cast<unsigned>(s.size()));
    putBytes(e.raw, reinterpret_cast<const uint8_t *>(s.data()), s.size());
    return append(std::move(e));
}

uint16_t ConstantPool::addClass(std::string_view name) {
    // Compares the name's text rather than its index, so a class is found even if the pool holds
    // that text twice.
    for (size_t i = 1; i < entries_.size(); ++i)
        if (entries_[i].tag == CP_CLASS && utf8(entries_[i].a) == name) return static_cast<uint16_t>(i);
    uint16_t u = addUtf8(name);
    if (!u) return 0;
    CpEntry e;
    e.tag = CP_CLASS;
    e.a = u;
    put1(e.raw, CP_CLASS);
    put2(e.raw, u);
    return append(std::move(e));
}

uint16_t ConstantPool::addInteger(uint32_t v) {
    for (size_t i = 1; i < entries_.size(); ++i)
        if (entries_[i].tag == CP_INTEGER && entries_[i].value == v) return static_cast<uint16_t>(i);
    CpEntry e;
    e.tag = CP_INTEGER;
    e.value = v;
    put1(e.raw, CP_INTEGER);
    put4(e.raw, v);
    return append(std::move(e));
}

// Builds from the leaves up, since each entry stores the indices of its parts. If a later part
// does not fit, those already added stay in the pool unused.
uint16_t ConstantPool::addMethodref(std::string_view owner, std::string_view name, std::string_view desc) {
    uint16_t cls = addClass(owner), n = addUtf8(name), d = addUtf8(desc);
    if (!cls || !n || !d) return 0;
    uint16_t nt = 0;
    for (size_t i = 1; i < entries_.size() && !nt; ++i)
        if (entries_[i].tag == CP_NAME_AND_TYPE && entries_[i].a == n && entries_[i].b == d)
            nt = static_cast<uint16_t>(i);
    if (!nt) {
        CpEntry e;
        e.tag = CP_NAME_AND_TYPE;
        e.a = n;
        e.b = d;
        put1(e.raw, CP_NAME_AND_TYPE);
        put2(e.raw, n);
        put2(e.raw, d);
        if (!(nt = append(std::move(e)))) return 0;
    }
    for (size_t i = 1; i < entries_.size(); ++i)
        if (entries_[i].tag == CP_METHODREF && entries_[i].a == cls && entries_[i].b == nt)
            return static_cast<uint16_t>(i);
    CpEntry e;
    e.tag = CP_METHODREF;
    e.a = cls;
    e.b = nt;
    put1(e.raw, CP_METHODREF);
    put2(e.raw, cls);
    put2(e.raw, nt);
    return append(std::move(e));
}

} // namespace kobci

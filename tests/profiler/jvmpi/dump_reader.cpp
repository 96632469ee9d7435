// Reader of the JVMPI heap-dump layouts (level 0 and level 1) for tests.
#include "dump_reader.h"

#include <cstring>

#include "ko_jvmpi.h"

namespace kojvmpitest {

namespace {
// Reads a dump from front to back. A failure sticks: once a read finds too few bytes, ok stays
// false, and later reads return 0 without moving pos. Callers can therefore read several fields in
// a row and check ok once, before they trust the values. pos does not pass the end, so the
// subtraction in need cannot wrap.
struct Cursor {
    const std::string &b;
    size_t pos = 0;
    bool ok = true;
    bool need(size_t n) {
        if (b.size() - pos < n) ok = false;
        return ok;
    }
    // Ids are copied in the byte order of the host, unlike u4 and u2, which are big-endian. On a
    // little-endian machine the bytes 00 00 01 02 give 258 through u4, but 0x02010000 here.
    uint32_t id() {
        if (!need(4)) return 0;
        uint32_t v;
        std::memcpy(&v, b.data() + pos, 4);
        pos += 4;
        return v;
    }
    uint32_t u4() {
        if (!need(4)) return 0;
        const auto *u = reinterpret_cast<const unsigned char *>(b.data() + pos);
        pos += 4;
        return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
    }
    uint32_t u2() {
        if (!need(2)) return 0;
        const auto *u = reinterpret_cast<const unsigned char *>(b.data() + pos);
        pos += 2;
        return (uint32_t{u[0]} << 8) | u[1];
    }
    int u1() {
        if (!need(1)) return 0;
        return static_cast<unsigned char>(b[pos++]);
    }
};
} // namespace

// An entry takes 5 bytes, a kind and an id: 10 bytes give two pairs, while 7 bytes give one pair
// and then false. Pairs read before the cut stay in `out`.
bool parseLevel0(const std::string &bytes, std::vector<std::pair<int, uint32_t>> &out) {
    Cursor c{bytes};
    while (c.pos < bytes.size()) {
        int kind = c.u1();
        uint32_t id = c.id();
        if (!c.ok) return false;
        out.emplace_back(kind, id);
    }
    return true;
}

// Dispatches on the type byte of each record. Records carry no overall length, so every field has
// to be consumed, even an unused one, or the next type byte is read from the wrong place. On
// failure `out` keeps what was stored so far, so it should be used only after true. A repeated id
// replaces the earlier object.
bool parseLevel1(const std::string &bytes, const ClassShape &shape, Level1 &out, std::string *error) {
    Cursor c{bytes};
    auto fail = [&](const std::string &why) {
        if (error) *error = why + " at offset " + std::to_string(c.pos);
        return false;
    };
    while (c.pos < bytes.size()) {
        int type = c.u1();
        switch (type) {
        case 0xff: case 0x07: out.roots.push_back({type, c.id(), 0, 0}); break;
        case 0x05: out.roots.push_back({type, c.id(), 0, 0}); break;
        // The second id is read only to move past it.
        case 0x01: { uint32_t id = c.id(); c.id(); out.roots.push_back({type, id, 0, 0}); break; }
        case 0x02: case 0x03: {
            uint32_t id = c.id(), thread = c.id(), depth = c.u4();
            out.roots.push_back({type, id, thread, depth});
            break;
        }
        case 0x04: case 0x06: { uint32_t id = c.id(), thread = c.id(); out.roots.push_back({type, id, thread, 0}); break; }
        case 0x20: {
            uint32_t id = c.id();
            DumpClass k{};
            k.super = c.id();
            k.loader = c.id();
            k.signers = c.id();
            k.domain = c.id();
            // Two more ids are skipped here, so that the instance size is read from the right
            // offset.
            c.id();
            c.id();
            k.instanceSize = c.u4();
            uint32_t ifaces = 0, statics = 0;
            if (!c.ok) return fail("truncated class dump");
            // The record does not hold its number of interfaces or reference statics. Without the
            // caller's answer neither the constant pool nor the next record could be found. The
            // check of ok comes first, so shape is not asked about an id from a cut-off record.
            if (!shape(id, ifaces, statics)) return fail("unknown class " + std::to_string(id));
            for (uint32_t i = 0; i < ifaces; ++i) k.interfaces.push_back(c.id());
            uint32_t pool = c.u2();
            for (uint32_t i = 0; i < pool && c.ok; ++i) {
                uint32_t index = c.u2();
                int t = c.u1();
                // Widths by the JVMPI type codes (ko_jvmpi.h).
                if (t == JVMPI_NORMAL_OBJECT || t == JVMPI_CLASS) {
                    uint32_t v = c.id();
                    k.pool.push_back({index, t, v});
                    continue;
                }
                size_t w = (t == JVMPI_FLOAT || t == JVMPI_INT) ? 4 : (t == JVMPI_BOOLEAN || t == JVMPI_BYTE) ? 1
                           : (t == JVMPI_CHAR || t == JVMPI_SHORT) ? 2 : (t == JVMPI_DOUBLE || t == JVMPI_LONG) ? 8 : 0;
                if (w == 0) return fail("constant pool entry of unknown type " + std::to_string(t));
                // Primitive constants are stepped over and not stored: a long takes 2 bytes of
                // index, 1 of type and 8 of value.
                if (c.need(w)) c.pos += w;
            }
            for (uint32_t i = 0; i < statics; ++i) k.statics.push_back(c.id());
            out.classes[id] = k;
            break;
        }
        case 0x21: {
            uint32_t id = c.id();
            DumpInstance in{};
            in.classId = c.id();
            uint32_t n = c.u4();
            // n counts bytes, not fields: 8 means two values. Checking need(n) first keeps a huge
            // length from driving the loop.
            if (!c.ok || n % 4 || !c.need(n)) return fail("bad instance dump");
            for (uint32_t i = 0; i < n / 4; ++i) in.values.push_back(c.id());
            out.instances[id] = in;
            break;
        }
        case 0x22: {
            uint32_t id = c.id(), n = c.u4();
            DumpObjArray a{};
            a.elementClass = c.id();
            // The count is widened before the multiplication; in 32 bits 0x40000000 * 4 would wrap
            // to 0 and pass the check.
            if (!c.ok || !c.need(size_t{n} * 4)) return fail("bad object array dump");
            for (uint32_t i = 0; i < n; ++i) a.elements.push_back(c.id());
            out.objArrays[id] = a;
            break;
        }
        case 0x23: {
            uint32_t id = c.id(), n = c.u4();
            int t = c.u1();
            out.primArrays[id] = {n, t};
            break;
        }
        default: return fail("unknown record type " + std::to_string(type));
        }
        // Catches the records that did not check ok themselves, such as roots and primitive
        // arrays.
        if (!c.ok) return fail("truncated record");
    }
    return true;
}

} // namespace kojvmpitest

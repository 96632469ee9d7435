// heap_file.cpp: reading optimized heap dump files and decoding the
// level-1 dump they carry.
#include "heap_file.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_map>

namespace kotraceheap {

namespace {

// A bounded reader; le = little-endian (the file's own integers), be =
// big-endian (counts inside the dump), id = 4 bytes in the writer's host
// order (little-endian on this platform).
class Reader {
public:
    // The reader keeps a reference, not a copy, so the string must outlive it. The start position
    // must not lie past the end, because left() subtracts unsigned values.
    Reader(const std::string &s, size_t from = 0) : s_(s), p_(from) {}
    bool more() const { return p_ < s_.size(); }
    size_t pos() const { return p_; }
    size_t left() const { return s_.size() - p_; }
    bool u1(uint8_t &v) {
        if (left() < 1) return false;
        v = static_cast<uint8_t>(s_[p_++]);
        return true;
    }
    bool le(uint32_t &v, int n = 4) {
        if (left() < static_cast<size_t>(n)) return false;
        v = 0;
        // Walks from the last byte down, so the byte at the lowest address ends up least
        // significant: with n = 2, the bytes 34 12 (hex) give 0x1234, where be() gives 0x3412. The
        // size check above comes first, so a failed read consumes nothing and leaves v as it was.
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s_[p_ + static_cast<size_t>(i)]);
        p_ += static_cast<size_t>(n);
        return true;
    }
    bool be(uint32_t &v, int n = 4) {
        if (left() < static_cast<size_t>(n)) return false;
        v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s_[p_ + static_cast<size_t>(i)]);
        p_ += static_cast<size_t>(n);
        return true;
    }
    bool id(uint32_t &v) { return le(v); }
    bool skip(uint64_t n) {
        // The comparison is made in 64 bits before n is narrowed to size_t, so a large count taken
        // from the file is refused rather than wrapped.
        if (left() < n) return false;
        p_ += static_cast<size_t>(n);
        return true;
    }
    bool bytes(size_t n, std::string &out) {
        if (left() < n) return false;
        out.assign(s_, p_, n);
        p_ += n;
        return true;
    }

private:
    const std::string &s_;
    size_t p_;
};

constexpr uint8_t kPoolObject = 0, kPoolClass = 2; // the entry types that hold an id

// Gives the byte width of a value by its type code, or -1 for other codes. Callers must test for
// -1 before using the result as a length, since it would turn into a huge unsigned number.
int poolWidth(uint8_t type) {
    switch (type) {
    case 0: case 2: case 6: case 10: return 4;
    case 4: case 8: return 1;
    case 5: case 9: return 2;
    case 7: case 11: return 8;
    default: return -1;
    }
}

std::string at(const char *what, size_t pos) { return std::string(what) + " at offset " + std::to_string(pos); }

} // namespace

bool parseFileName(const std::string &name, FileName &out) {
    const std::string ext = ".trchoh";
    if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
    std::string rest = name.substr(0, name.size() - ext.size());
    size_t f = rest.rfind('.');
    if (f == std::string::npos) return false;
    // The name is split from the right, so the stem may itself hold dots: "a.b.3.01.trchoh" gives
    // stem "a.b", cycle 3 and file 1. A dot at position 0 is refused because the stem would be
    // empty.
    size_t c = rest.rfind('.', f - 1);
    if (c == std::string::npos || c == 0) return false;
    const std::string cycle = rest.substr(c + 1, f - c - 1), file = rest.substr(f + 1);
    // At most eight digits pass, so the value stays at or below 99999999 and std::stoi cannot
    // overflow a 32-bit int.
    auto digits = [](const std::string &s) { return !s.empty() && s.size() < 9 && s.find_first_not_of("0123456789") == std::string::npos; };
    if (!digits(cycle) || !digits(file)) return false;
    out.stem = rest.substr(0, c);
    out.cycle = std::stoi(cycle);
    out.file = std::stoi(file);
    return true;
}

const char *rootKindName(uint8_t kind) {
    switch (kind) {
    case 0xff: return "UNKNOWN";
    case 0x01: return "JNI_GLOBAL";
    case 0x02: return "JNI_LOCAL";
    case 0x03: return "JAVA_FRAME";
    case 0x04: return "NATIVE_STACK";
    case 0x05: return "STICKY_CLASS";
    case 0x06: return "THREAD_BLOCK";
    case 0x07: return "MONITOR_USED";
    default: return "?";
    }
}

const char *primitiveTypeName(uint8_t type) {
    static const char *const names[] = {"boolean", "char", "float", "double", "byte", "short", "int", "long"};
    return type >= 4 && type <= 11 ? names[type - 4] : "?";
}

std::string decodeDump(const std::string &bytes, const std::vector<ClassRecord> &classes, Dump &out) {
    std::unordered_map<uint32_t, const ClassRecord *> byId;
    // These pointers lead into the caller's vector, which does not change during this call. If a
    // class id occurs twice, the later record wins.
    for (const ClassRecord &c : classes) byId[c.classId] = &c;
    Reader r(bytes);
    while (r.more()) {
        const size_t start = r.pos();
        uint8_t type = 0;
        r.u1(type);
        uint32_t id = 0, x = 0, count = 0;
        bool ok = true;
        switch (type) {
        case 0xff: case 0x05: case 0x07:
            ok = r.id(id);
            if (ok) out.roots.push_back({type, id});
            break;
        case 0x01: case 0x04: case 0x06:
            ok = r.id(id) && r.id(x);
            if (ok) out.roots.push_back({type, id});
            break;
        case 0x02: case 0x03:
            ok = r.id(id) && r.id(x) && r.be(x);
            if (ok) out.roots.push_back({type, id});
            break;
        case 0x20: {
            Object o;
            o.kind = Object::ClassObject;
            uint32_t super = 0;
            ok = r.id(o.id) && r.id(super) && r.skip(4 * 5) && r.be(x);
            if (!ok) break;
            o.classId = o.id;
            auto it = byId.find(o.id);
            // The layout of a class dump depends on its class record, which gives the number of
            // interfaces and of reference statics. Without it the start of the next dump record
            // cannot be found, so decoding stops.
            if (it == byId.end()) return at("class dump of a class without class record", start);
            if (super) o.references.emplace_back(UINT32_MAX, super); // the superclass, as a reference of its own
            ok = r.skip(uint64_t(it->second->interfaces) * 4) && r.be(count, 2);
            for (uint32_t i = 0; ok && i < count; ++i) {
                uint8_t t = 0;
                uint32_t index = 0;
                ok = r.be(index, 2) && r.u1(t);
                const int w = ok ? poolWidth(t) : 0;
                // An unknown type has no known width, so the entries after it could not be
                // located. The offset reported here is the one just past the type byte, not the
                // start of the record.
                if (ok && w < 0) return at("constant pool entry of unknown type", r.pos());
                if (ok && (t == kPoolObject || t == kPoolClass)) {
                    // A resolved class or string: the class holds it alive.
                    ok = r.id(x);
                    if (ok && x) o.references.emplace_back(kConstantPoolSlot | index, x);
                } else {
                    ok = ok && r.skip(static_cast<uint64_t>(w));
                }
            }
            // Null statics are left out but still advance the number, so a slot stays the static's
            // position: the values 0, 7 give the single reference (1, 7).
            for (uint32_t i = 0; ok && i < it->second->refStatics; ++i) {
                ok = r.id(x);
                if (ok && x) o.references.emplace_back(i, x);
            }
            if (ok) out.objects.push_back(std::move(o));
            break;
        }
        case 0x21: {
            Object o;
            // count is a byte length with four bytes per slot, so 12 means three slots. Because
            // the remaining size is checked here, the loop can ignore the result of r.id.
            ok = r.id(o.id) && r.id(o.classId) && r.be(count) && count % 4 == 0 && r.left() >= count;
            for (uint32_t i = 0; ok && i < count / 4; ++i) {
                r.id(x);
                if (x) o.references.emplace_back(i, x);
            }
            if (ok) out.objects.push_back(std::move(o));
            break;
        }
        case 0x22: {
            Object o;
            o.kind = Object::ObjectArray;
            // Here length counts elements, not bytes. Dividing what is left by 4 avoids the
            // overflow that multiplying a large length in 32 bits would bring.
            ok = r.id(o.id) && r.be(o.length) && r.id(o.classId) && r.left() / 4 >= o.length;
            for (uint32_t i = 0; ok && i < o.length; ++i) {
                r.id(x);
                if (x) o.references.emplace_back(i, x);
            }
            if (ok) out.objects.push_back(std::move(o));
            break;
        }
        case 0x23: {
            Object o;
            o.kind = Object::PrimitiveArray;
            // Only id, length and element type are read; the next record is expected directly
            // after them, with no element values in between.
            ok = r.id(o.id) && r.be(o.length) && r.u1(o.primitiveType);
            if (ok) out.objects.push_back(std::move(o));
            break;
        }
        default:
            return at(("unknown dump record type " + std::to_string(type)).c_str(), start);
        }
        if (!ok) return at("dump record cut short", start);
    }
    return "";
}

HeapFile readHeapFile(const std::string &path, bool header) {
    HeapFile f;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        f.error = "cannot open " + path;
        return f;
    }
    const std::string s((std::istreambuf_iterator<char>(in)), {});
    Reader r(s);
    if (header) {
        // The size test comes first so that the fixed positions read below (21 to 24 and 37 to 40)
        // lie inside the string. The separate readers h and t leave r at 0, and r then passes the
        // whole header in one step.
        if (s.size() < 45 || static_cast<uint8_t>(s[0]) != 0x6f || s[1] != 0x0b || s[5] != 0x0b) {
            f.error = "not a heap file header";
            return f;
        }
        f.hasHeader = true;
        Reader h(s, 21);
        h.le(f.mhz);
        Reader t(s, 37);
        t.le(f.headerTime);
        r.skip(45);
    }
    while (r.more()) {
        const size_t start = r.pos();
        uint8_t tag = 0;
        r.u1(tag);
        uint32_t a = 0, b = 0, n = 0;
        bool ok = true;
        switch (tag) {
        case 'Q': {
            ClassRecord c;
            ok = r.le(c.classId) && r.le(n, 2) && r.bytes(n, c.name) && r.le(c.refStatics) && r.le(c.interfaces) &&
                 r.le(c.instanceSize);
            if (ok) f.classes.push_back(std::move(c));
            break;
        }
        case 'P': {
            uint32_t lo = 0, hi = 0, four = 0;
            ok = r.le(lo) && r.le(hi) && r.le(four) && r.le(n) && r.bytes(n, f.dumpBytes);
            if (ok) {
                f.hasDump = true;
                // Class records must come before the dump record in the file, because decoding
                // uses only those collected so far. On an error, the roots and objects decoded up
                // to that point remain in f.dump.
                f.error = decodeDump(f.dumpBytes, f.classes, f.dump);
                if (!f.error.empty()) return f;
            }
            break;
        }
        case 0x02:
            ok = r.le(a);
            if (ok) f.unloadedClasses.push_back(a);
            break;
        case 'R':
            // A move takes eight bytes, so the count is checked against the space left before the
            // loop starts, and a refused record adds no moves at all.
            ok = r.le(n) && r.left() / 8 >= n;
            for (uint32_t i = 0; ok && i < n; ++i) {
                r.le(a);
                r.le(b);
                f.moves.emplace_back(a, b);
            }
            f.moveRecords += ok;
            break;
        case 'e':
            ok = r.le(n) && r.left() / 4 >= n;
            for (uint32_t i = 0; ok && i < n; ++i) {
                r.le(a);
                f.frees.push_back(a);
            }
            f.freeRecords += ok;
            break;
        default:
            f.error = at(("unknown record tag " + std::to_string(tag)).c_str(), start);
            return f;
        }
        if (!ok) {
            f.error = at("record cut short", start);
            return f;
        }
    }
    return f;
}

} // namespace kotraceheap

// StackMapTable decoding and encoding.
#include "stackmap.h"

#include <string>

namespace kobci {

namespace {

// Reads one type entry: a tag byte, then a u2 only for the two tags that carry one. For the other
// tags data keeps what the caller had, so callers pass a fresh VType whose data is 0; operator==
// compares data too. Tags above VT_UNINIT and truncated input both give false.
bool readType(Reader &r, VType &t) {
    t.tag = r.u1();
    if (t.tag > VT_UNINIT) return false;
    if (t.tag == VT_OBJECT || t.tag == VT_UNINIT) t.data = r.u2();
    return r.ok;
}

void writeType(Bytes &b, const VType &t) {
    put1(b, t.tag);
    if (t.tag == VT_OBJECT || t.tag == VT_UNINIT) put2(b, t.data);
}

} // namespace

// Walks the argument part of desc one type at a time. For an instance method with "(I[JLa/B;)V",
// out becomes this, VT_INTEGER, VT_OBJECT "[J", VT_OBJECT "a/B". On false, out may already hold
// some entries and must not be used.
bool initialLocals(ConstantPool &cp, std::string_view thisClass, std::string_view desc, bool isStatic,
                   bool uninitThis, std::vector<VType> &out) {
    out.clear();
    if (!isStatic) {
        if (uninitThis)
            out.push_back({VT_UNINIT_THIS, 0});
        else
            out.push_back({VT_OBJECT, cp.addClass(thisClass)});
    }
    if (desc.empty() || desc[0] != '(') return false;
    size_t i = 1;
    while (i < desc.size() && desc[i] != ')') {
        char c = desc[i];
        switch (c) {
        // The types narrower than int share VT_INTEGER, as the verifier does not tell them apart.
        case 'B': case 'C': case 'I': case 'S': case 'Z': out.push_back({VT_INTEGER, 0}); ++i; break;
        case 'F': out.push_back({VT_FLOAT, 0}); ++i; break;
        case 'J': out.push_back({VT_LONG, 0}); ++i; break;
        case 'D': out.push_back({VT_DOUBLE, 0}); ++i; break;
        case 'L': {
            size_t e = desc.find(';', i);
            if (e == std::string_view::npos) return false;
            // A plain class is added by its bare name, without the leading 'L' and the closing
            // ';'.
            out.push_back({VT_OBJECT, cp.addClass(desc.substr(i + 1, e - i - 1))});
            i = e + 1;
            break;
        }
        case '[': {
            size_t s = i;
            while (i < desc.size() && desc[i] == '[') ++i;
            if (i >= desc.size()) return false;
            if (desc[i] == 'L') {
                size_t e = desc.find(';', i);
                if (e == std::string_view::npos) return false;
                i = e + 1;
            } else {
                ++i;
            }
            // An array class is named by its whole descriptor, brackets included, so the substring
            // starts at s, the first '['.
            out.push_back({VT_OBJECT, cp.addClass(desc.substr(s, i - s))});
            break;
        }
        default: return false;
        }
    }
    // The loop also stops when desc runs out, so i must still point at ')'. A full constant pool
    // fails the call as well.
    return i < desc.size() && !cp.full();
}

// Each frame is coded as a change to the one before it, so locals carries over from frame to
// frame, starting from initial. On false, out may hold the frames decoded so far.
bool decodeStackMap(const Bytes &data, const std::vector<VType> &initial, std::vector<Frame> &out) {
    Reader r(data.data(), data.size());
    unsigned n = r.u2();
    out.clear();
    std::vector<VType> locals = initial;
    // Negative means no frame has been read yet; 64 bits leave room for that beside every offset.
    int64_t pc = -1;
    for (unsigned i = 0; i < n && r.ok; ++i) {
        Frame f;
        uint8_t type = r.u1();
        unsigned delta;
        if (type < 64) {
            delta = type;
        } else if (type < 128) {
            delta = type - 64u;
            f.stack.resize(1);
            if (!readType(r, f.stack[0])) return false;
        } else if (type < 247) {
            return false; // reserved
        } else if (type == 247) {
            delta = r.u2();
            f.stack.resize(1);
            if (!readType(r, f.stack[0])) return false;
        } else if (type < 251) {
            delta = r.u2();
            // 250 drops one local, 249 two and 248 three, from the end of the list.
            unsigned k = 251u - type;
            if (k > locals.size()) return false;
            locals.resize(locals.size() - k);
        } else if (type == 251) {
            delta = r.u2();
        } else if (type < 255) {
            delta = r.u2();
            // 252 appends one local, 253 two and 254 three.
            for (unsigned k = 0; k < type - 251u; ++k) {
                VType t;
                if (!readType(r, t)) return false;
                locals.push_back(t);
            }
        } else {
            delta = r.u2();
            unsigned nl = r.u2();
            locals.clear();
            for (unsigned k = 0; k < nl && r.ok; ++k) {
                VType t;
                if (!readType(r, t)) return false;
                locals.push_back(t);
            }
            unsigned ns = r.u2();
            for (unsigned k = 0; k < ns && r.ok; ++k) {
                VType t;
                if (!readType(r, t)) return false;
                f.stack.push_back(t);
            }
        }
        // The first delta is the offset itself, later ones are one less than the distance: deltas
        // 10 and 4 give pcs 10 and 15.
        pc = pc < 0 ? delta : pc + delta + 1;
        f.pc = static_cast<uint32_t>(pc);
        f.locals = locals;
        out.push_back(std::move(f));
    }
    // Bytes left after the last frame make the table invalid too.
    return r.ok && r.pos == data.size();
}

// Writes the same or one-stack-item forms when the locals match the previous frame, and a full
// frame otherwise, even where dropping or appending locals would be shorter. Decoding with the
// same initial list gives the frames back.
void encodeStackMap(const std::vector<Frame> &frames, const std::vector<VType> &initial, Bytes &out) {
    out.clear();
    put2(out, static_cast<unsigned>(frames.size()));
    const std::vector<VType> *prev = &initial;
    int64_t prevPc = -1;
    for (const Frame &f : frames) {
        // Inverse of the sum in decodeStackMap: pcs 10 and 15 give 10 and 4. Equal or descending
        // pcs would wrap around here.
        unsigned delta = static_cast<unsigned>(prevPc < 0 ? f.pc : f.pc - prevPc - 1);
        bool sameLocals = f.locals == *prev;
        if (sameLocals && f.stack.empty()) {
            if (delta < 64) {
                put1(out, delta);
            } else {
                put1(out, 251);
                put2(out, delta);
            }
        } else if (sameLocals && f.stack.size() == 1) {
            if (delta < 64) {
                put1(out, 64 + delta);
            } else {
                put1(out, 247);
                put2(out, delta);
            }
            writeType(out, f.stack[0]);
        } else {
            put1(out, 255);
            put2(out, delta);
            put2(out, static_cast<unsigned>(f.locals.size()));
            for (const VType &t : f.locals) writeType(out, t);
            put2(out, static_cast<unsigned>(f.stack.size()));
            for (const VType &t : f.stack) writeType(out, t);
        }
        // Points into the caller's vector, which stays unchanged during the loop, so no copy of
        // the locals is needed.
        prev = &f.locals;
        prevPc = f.pc;
    }
}

} // namespace kobci

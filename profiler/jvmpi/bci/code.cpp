// Code attribute parsing and writing, and the instruction decoder.
#include "code.h"

namespace kobci {

// Converts a Code attribute between bytes and CodeAttr, and splits its code array into
// instructions. parseCode and writeCode handle the same fields in the same order and must stay in
// step. decodeInstructions walks from pc 0, taking each length from fixedLength or, for wide and
// switches, from the bytes themselves; a wrong length would misplace everything after it. Branch
// offsets come out as absolute pcs. When a parse or decode returns false, its output may be partly
// filled.
bool parseCode(const Bytes &data, CodeAttr &c) {
    Reader r(data.data(), data.size());
    c.maxStack = r.u2();
    c.maxLocals = r.u2();
    uint32_t len = r.u4();
    const uint8_t *p = r.take(len);
    // An empty take can succeed, so a zero code length needs its own test.
    if (!p || len == 0) return false;
    c.code.assign(p, p + len);
    unsigned n = r.u2();
    c.handlers.clear();
    for (unsigned i = 0; i < n && r.ok; ++i) {
        ExceptionEntry e;
        e.start = r.u2();
        e.end = r.u2();
        e.handler = r.u2();
        e.catchType = r.u2();
        c.handlers.push_back(e);
    }
    unsigned na = r.u2();
    c.attrs.clear();
    for (unsigned i = 0; i < na && r.ok; ++i) {
        Attribute a;
        a.name = r.u2();
        uint32_t alen = r.u4();
        const uint8_t *ap = r.take(alen);
        if (!ap) return false;
        a.data.assign(ap, ap + alen);
        c.attrs.push_back(std::move(a));
    }
    // Leftover bytes fail the parse as well as missing ones.
    return r.ok && r.pos == data.size();
}

void writeCode(const CodeAttr &c, Bytes &out) {
    out.clear();
    put2(out, c.maxStack);
    put2(out, c.maxLocals);
    put4(out, static_cast<uint32_t>(c.code.size()));
    putBytes(out, c.code.data(), c.code.size());
    put2(out, static_cast<unsigned>(c.handlers.size()));
    for (const ExceptionEntry &e : c.handlers) {
        // Positions are held in 32 bits but written in 16, so start, end and handler must be at
        // most 65535 here.
        put2(out, e.start);
        put2(out, e.end);
        put2(out, e.handler);
        put2(out, e.catchType);
    }
    put2(out, static_cast<unsigned>(c.attrs.size()));
    for (const Attribute &a : c.attrs) {
        put2(out, a.name);
        put4(out, static_cast<uint32_t>(a.data.size()));
        putBytes(out, a.data.data(), a.data.size());
    }
}

namespace {

// Length of fixed-size instructions; 0 for variable-size or unknown ones.
int fixedLength(uint8_t op) {
    if (op <= 0x0f) return 1;                 // nop .. dconst_1
    if (op == 0x10) return 2;                 // bipush
    if (op == 0x11) return 3;                 // sipush
    if (op == 0x12) return 2;                 // ldc
    if (op == 0x13 || op == 0x14) return 3;   // ldc_w, ldc2_w
    if (op >= 0x15 && op <= 0x19) return 2;   // loads with index
    if (op >= 0x1a && op <= 0x35) return 1;   // load_n, array loads
    if (op >= 0x36 && op <= 0x3a) return 2;   // stores with index
    if (op >= 0x3b && op <= 0x83) return 1;   // store_n .. lxor
    if (op == 0x84) return 3;                 // iinc
    if (op >= 0x85 && op <= 0x98) return 1;   // conversions, compares
    if (op >= 0x99 && op <= 0xa8) return 3;   // branches, goto, jsr
    if (op == 0xa9) return 2;                 // ret
    if (op >= 0xac && op <= 0xb1) return 1;   // returns
    if (op >= 0xb2 && op <= 0xb8) return 3;   // field access, invokes
    if (op == 0xb9 || op == 0xba) return 5;   // invokeinterface, invokedynamic
    if (op == 0xbb) return 3;                 // new
    if (op == 0xbc) return 2;                 // newarray
    if (op == 0xbd) return 3;                 // anewarray
    if (op >= 0xbe && op <= 0xbf) return 1;   // arraylength, athrow
    if (op == 0xc0 || op == 0xc1) return 3;   // checkcast, instanceof
    if (op == 0xc2 || op == 0xc3) return 1;   // monitorenter, monitorexit
    if (op == 0xc5) return 4;                 // multianewarray
    if (op == 0xc6 || op == 0xc7) return 3;   // ifnull, ifnonnull
    if (op == 0xc8 || op == 0xc9) return 5;   // goto_w, jsr_w
    // Reached by 0xaa, 0xab and 0xc4, which decodeInstructions handles before calling, and by 0xca
    // and above, which it rejects.
    return 0;
}

} // namespace

bool decodeInstructions(const Bytes &code, std::vector<Insn> &out) {
    out.clear();
    const size_t n = code.size();
    const uint8_t *c = code.data();
    uint32_t pc = 0;
    while (pc < n) {
        Insn in;
        in.pc = pc;
        in.op = c[pc];
        // Offsets count from the opcode's own pc, not from the operand: at pc 10 an offset of -4
        // gives target 6. The sum is done in 64 bits so it can't wrap. Only the range is checked,
        // so a stored target need not be the start of an instruction.
        auto target = [&](int64_t rel) {
            int64_t t = int64_t(pc) + rel;
            if (t < 0 || t >= int64_t(n)) return false;
            in.targets.push_back(static_cast<uint32_t>(t));
            return true;
        };
        if (in.op == OP_WIDE) {
            if (pc + 1 >= n) return false;
            // A wide iinc has a two-byte index and a two-byte constant, 6 bytes in all; other wide
            // forms have just the index, 4 bytes. The check after the branches catches a truncated
            // one.
            in.len = c[pc + 1] == 0x84 ? 6 : 4;
        } else if (in.op == OP_TABLESWITCH || in.op == OP_LOOKUPSWITCH) {
            // Switch operands start at the next multiple of 4 after the opcode: pc 5 and pc 7 both
            // give 8, and pc 8 gives 12.
            uint32_t at = (pc + 4) & ~3u;
            // Both switch forms have at least 8 bytes here, the default offset and one more word.
            if (at + 8 > n) return false;
            int32_t def = get4s(c + at);
            if (in.op == OP_TABLESWITCH) {
                if (at + 12 > n) return false;
                int32_t lo = get4s(c + at + 4), hi = get4s(c + at + 8);
                if (hi < lo) return false;
                // Widened to 64 bits because the full int range gives 2^32 cases, too many for 32
                // bits. The size test below then bounds the loop.
                uint64_t count = uint64_t(int64_t(hi) - lo + 1);
                if (at + 12 + count * 4 > n) return false;
                in.kind = InsnKind::TableSwitch;
                in.keys = {lo, hi};
                if (!target(def)) return false;
                for (uint64_t i = 0; i < count; ++i)
                    if (!target(get4s(c + at + 12 + i * 4))) return false;
                // The length includes the padding: at pc 5 with 3 cases, at is 8 and the length is
                // 8 + 12 + 12 - 5 = 27.
                in.len = static_cast<uint32_t>(at + 12 + count * 4 - pc);
            } else {
                int32_t pairs = get4s(c + at + 4);
                // The sign is tested first because the unsigned product would wrap: -1 pairs would
                // make the sum equal at and pass the size test.
                if (pairs < 0 || at + 8 + uint64_t(pairs) * 8 > n) return false;
                in.kind = InsnKind::LookupSwitch;
                if (!target(def)) return false;
                for (int32_t i = 0; i < pairs; ++i) {
                    // Each pair is a key followed by its offset, 8 bytes in all. As the default is
                    // targets[0], keys[i] belongs to targets[i + 1].
                    in.keys.push_back(get4s(c + at + 8 + i * 8));
                    if (!target(get4s(c + at + 12 + i * 8))) return false;
                }
                in.len = static_cast<uint32_t>(at + 8 + uint64_t(pairs) * 8 - pc);
            }
        } else {
            int len = fixedLength(in.op);
            if (len == 0 || pc + len > n) return false;
            in.len = static_cast<uint32_t>(len);
            if ((in.op >= 0x99 && in.op <= 0xa8) || in.op == OP_IFNULL || in.op == OP_IFNONNULL) {
                in.kind = InsnKind::Branch;
                // The int16_t cast keeps the sign, so FF FA is -6, a backward branch.
                if (!target(static_cast<int16_t>(get2(c + pc + 1)))) return false;
            } else if (in.op == OP_GOTO_W || in.op == OP_JSR_W) {
                in.kind = InsnKind::BranchWide;
                if (!target(get4s(c + pc + 1))) return false;
            }
        }
        // Needed for wide, whose full length hasn't been checked yet. Every accepted length is at
        // least 1, so the walk always moves forward.
        if (pc + in.len > n) return false;
        pc += in.len;
        out.push_back(std::move(in));
    }
    return true;
}

} // namespace kobci

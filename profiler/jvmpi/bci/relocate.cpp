// Code relocation with switch padding and wide branches.
#include "relocate.h"

namespace kobci {

namespace {

// Lays out a method's instructions with inserted code between them and rewrites each branch for
// its new distance. relocate assigns positions, gives branches that no longer reach a longer form
// and starts over until nothing changes, then emits bytes at exactly those positions. A form
// leaves F_SAME at most once and does not go back, which bounds the rounds. The Layout lookups
// translate old offsets through the same position tables, both during relocation and afterwards
// for the caller's tables.
enum Form : uint8_t { F_SAME, F_WIDE, F_ISLAND, F_INVERTED };

// The null tests need their own cases: ifnull is 198, an odd 45 above ifeq at 153, so flipping the
// low bit would give 197, which is no branch at all. For ifge, 3 above ifeq, it gives 2, iflt.
uint8_t invert(uint8_t op) {
    if (op == OP_IFNULL) return OP_IFNONNULL;
    if (op == OP_IFNONNULL) return OP_IFNULL;
    // ifeq/ifne, iflt/ifge, ifgt/ifle, and the two-operand pairs alternate.
    return static_cast<uint8_t>(((op - OP_IFEQ) ^ 1) + OP_IFEQ);
}

uint32_t sizeOf(const Insn &in, Form f, uint32_t pos) {
    if (in.kind == InsnKind::TableSwitch || in.kind == InsnKind::LookupSwitch) {
        // Switch operands start at a multiple of 4 from the start of the code, so the size depends
        // on the position. Moved from 1 to 6, a switch goes from 2 padding bytes to 1 and shrinks
        // by one.
        uint32_t pad = (4 - (pos + 1) % 4) % 4;
        uint32_t oldPad = (4 - (in.pc + 1) % 4) % 4;
        return in.len - oldPad + pad;
    }
    if (in.kind == InsnKind::Branch) {
        if (f == F_WIDE) return 5;
        // Three bytes for the inverted branch and five for the goto_w it jumps over.
        if (f == F_INVERTED) return 8;
    }
    return in.len;
}

bool fits16(int64_t v) { return v >= -32768 && v <= 32767; }

} // namespace

// An old offset inside an instruction also gives codeEnd, so valid has to be asked first where
// that matters. With 5 skipped and 5 targeted bytes in a block at 20, block gives 20, target 25
// and insn 30.
uint32_t Layout::target(uint32_t oldPc) const {
    int i = oldPc < indexOf.size() ? indexOf[oldPc] : -1;
    return i >= 0 ? targetPos[i] : codeEnd;
}
uint32_t Layout::insn(uint32_t oldPc) const {
    int i = oldPc < indexOf.size() ? indexOf[oldPc] : -1;
    return i >= 0 ? insnPos[i] : codeEnd;
}
uint32_t Layout::block(uint32_t oldPc) const {
    int i = oldPc < indexOf.size() ? indexOf[oldPc] : -1;
    return i >= 0 ? blockStart[i] : codeEnd;
}

bool relocate(const Bytes &oldCode, const std::vector<Insn> &insns, const std::vector<Insertion> &ins,
              const Bytes &tail, bool hasFrames, Layout &L) {
    const size_t n = insns.size();
    // The extra slot stands for the end of the old code. It stays -1, and valid accepts it by its
    // position.
    L.indexOf.assign(oldCode.size() + 1, -1);
    for (size_t i = 0; i < n; ++i) L.indexOf[insns[i].pc] = static_cast<int>(i);
    std::vector<Form> form(n, F_SAME);
    L.blockStart.resize(n);
    L.targetPos.resize(n);
    L.insnPos.resize(n);
    for (;;) {
        uint32_t pos = 0;
        for (size_t i = 0; i < n; ++i) {
            L.blockStart[i] = pos;
            pos += static_cast<uint32_t>(ins[i].skipped.size());
            L.targetPos[i] = pos;
            pos += static_cast<uint32_t>(ins[i].targeted.size());
            L.insnPos[i] = pos;
            pos += sizeOf(insns[i], form[i], pos);
        }
        L.codeEnd = pos;
        L.tailPos = pos;
        pos += static_cast<uint32_t>(tail.size());
        L.islands.clear();
        std::vector<uint32_t> islandOf(n, 0);
        // Islands are listed in instruction order, and the emit loop relies on that to pair each
        // one with its branch by counting.
        for (size_t i = 0; i < n; ++i)
            if (form[i] == F_ISLAND) {
                islandOf[i] = pos;
                L.islands.emplace_back(pos, insns[i].targets[0]);
                pos += 5;
            }
        // The class file format limits a method's code to 65535 bytes, tail and islands included.
        if (pos > 65535) return false;
        bool changed = false;
        for (size_t i = 0; i < n; ++i) {
            if (insns[i].kind != InsnKind::Branch) continue;
            // Branch offsets count from the branch opcode, so hook code in front of it is not part
            // of the distance.
            int64_t off = int64_t(form[i] == F_ISLAND ? islandOf[i] : L.target(insns[i].targets[0])) - L.insnPos[i];
            if (fits16(off) || form[i] == F_WIDE || form[i] == F_INVERTED) continue;
            // Islands lie behind all the code, so an early branch may not reach its own: from 1000
            // to 40000 is 39000, over the 32767 limit.
            if (form[i] == F_ISLAND) return false;
            // An inverted branch makes the next instruction a branch target, which would need a
            // frame the old map may not have. An island avoids that, as its frame is a copy of the
            // target's.
            form[i] = !isConditional(insns[i].op) ? F_WIDE : hasFrames ? F_ISLAND : F_INVERTED;
            changed = true;
        }
        if (!changed) break;
    }
    // Emit.
    Bytes &out = L.code;
    out.clear();
    out.reserve(L.codeEnd + tail.size() + 5 * L.islands.size());
    size_t island = 0;
    for (size_t i = 0; i < n; ++i) {
        const Insn &in = insns[i];
        putBytes(out, ins[i].skipped.data(), ins[i].skipped.size());
        putBytes(out, ins[i].targeted.data(), ins[i].targeted.size());
        uint32_t at = static_cast<uint32_t>(out.size());
        const uint8_t *src = oldCode.data() + in.pc;
        switch (in.kind) {
        case InsnKind::Plain: putBytes(out, src, in.len); break;
        case InsnKind::Branch: {
            uint32_t t = L.target(in.targets[0]);
            if (form[i] == F_SAME) {
                put1(out, in.op);
                put2(out, static_cast<uint16_t>(static_cast<int16_t>(int64_t(t) - at)));
            } else if (form[i] == F_WIDE) {
                put1(out, in.op == OP_GOTO ? OP_GOTO_W : OP_JSR_W);
                put4(out, static_cast<uint32_t>(int64_t(t) - at));
            } else if (form[i] == F_INVERTED) {
                put1(out, invert(in.op));
                // Lands 8 bytes on, at the start of the next instruction's block, so code inserted
                // there runs as it does on falling through.
                put2(out, 8);
                put1(out, OP_GOTO_W);
                // The goto_w opcode sits 3 bytes after the inverted branch, and its offset counts
                // from there.
                put4(out, static_cast<uint32_t>(int64_t(t) - (at + 3)));
            } else {
                uint32_t ipos = L.islands[island++].first;
                put1(out, in.op);
                put2(out, static_cast<uint16_t>(static_cast<int16_t>(int64_t(ipos) - at)));
            }
            break;
        }
        case InsnKind::BranchWide:
            put1(out, in.op);
            put4(out, static_cast<uint32_t>(int64_t(L.target(in.targets[0])) - at));
            break;
        case InsnKind::TableSwitch:
        case InsnKind::LookupSwitch: {
            // The output starts at code offset 0, so its size is the current offset and the
            // padding can be taken from it directly.
            put1(out, in.op);
            while (out.size() % 4) put1(out, 0);
            // targets[0] is the default. The case targets follow it, which is why keys[k] goes
            // with targets[k + 1] below.
            put4(out, static_cast<uint32_t>(int64_t(L.target(in.targets[0])) - at));
            if (in.kind == InsnKind::TableSwitch) {
                put4(out, static_cast<uint32_t>(in.keys[0]));
                put4(out, static_cast<uint32_t>(in.keys[1]));
                for (size_t k = 1; k < in.targets.size(); ++k)
                    put4(out, static_cast<uint32_t>(int64_t(L.target(in.targets[k])) - at));
            } else {
                put4(out, static_cast<uint32_t>(in.keys.size()));
                for (size_t k = 0; k < in.keys.size(); ++k) {
                    put4(out, static_cast<uint32_t>(in.keys[k]));
                    put4(out, static_cast<uint32_t>(int64_t(L.target(in.targets[k + 1])) - at));
                }
            }
            break;
        }
        }
        // Every offset was computed from the planned sizes, so one instruction of another length
        // would shift all that follow; the result is refused instead.
        if (out.size() != at + sizeOf(in, form[i], at)) return false;
    }
    putBytes(out, tail.data(), tail.size());
    for (const auto &isl : L.islands) {
        uint32_t at = static_cast<uint32_t>(out.size());
        put1(out, OP_GOTO_W);
        put4(out, static_cast<uint32_t>(int64_t(L.target(isl.second)) - at));
    }
    return true;
}

} // namespace kobci

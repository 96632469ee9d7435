// Inserting code between instructions: the new layout with switch padding
// recomputed, branches widened where an offset leaves 16 bits, and the maps
// from old offsets to new ones.
#pragma once

#include <vector>

#include "code.h"

namespace kobci {

// What goes before an instruction. `skipped` code runs only when control
// falls into the instruction (branches to it land after it); `targeted`
// code runs on every way into it.
struct Insertion {
    Bytes skipped, targeted;
};

struct Layout {
    Bytes code;
    std::vector<uint32_t> blockStart, targetPos, insnPos; // per instruction
    uint32_t codeEnd = 0; // end of the relocated original code
    uint32_t tailPos = 0; // the appended tail
    // Conditional branches that reach their target through a goto_w placed
    // after the tail: (island offset, old target).
    std::vector<std::pair<uint32_t, uint32_t>> islands;
    std::vector<int> indexOf; // old pc -> instruction index, -1 elsewhere
    // New offset of a branch to the old pc (code end maps to codeEnd).
    uint32_t target(uint32_t oldPc) const;
    // New offset of the instruction itself (for uninitialized(offset) types).
    uint32_t insn(uint32_t oldPc) const;
    // Start of everything inserted before the old pc (for line and variable tables).
    uint32_t block(uint32_t oldPc) const;
    bool valid(uint32_t oldPc) const { return oldPc <= indexOf.size() - 1 && (oldPc == indexOf.size() - 1 || indexOf[oldPc] >= 0); }
};

// Lays the instructions out with the insertions and the tail appended. With
// frames, an overflowing conditional branch goes through an island (whose
// frame is the target's); without, it is inverted over a goto_w. False when
// the code does not fit (64 KiB, or an island out of reach).
bool relocate(const Bytes &oldCode, const std::vector<Insn> &insns, const std::vector<Insertion> &ins,
              const Bytes &tail, bool hasFrames, Layout &out);

} // namespace kobci

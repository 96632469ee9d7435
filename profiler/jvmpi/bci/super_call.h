// The call in a constructor that initialises `this` (super(...) or this(...)).
#pragma once

#include <vector>

#include "code.h"
#include "stackmap.h"

namespace kobci {

// Index of the instruction, or -1 when none is found. Frames at old offsets.
int findSuperCall(const ConstantPool &cp, const Bytes &code, const std::vector<Insn> &insns,
                  const std::vector<Frame> &frames);

} // namespace kobci

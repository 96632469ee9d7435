// The Code attribute and a walker over its instructions.
#pragma once

#include <vector>

#include "classfile.h"

namespace kobci {

struct ExceptionEntry {
    uint32_t start, end, handler;
    uint16_t catchType;
};

struct CodeAttr {
    uint16_t maxStack = 0, maxLocals = 0;
    Bytes code;
    std::vector<ExceptionEntry> handlers;
    std::vector<Attribute> attrs;
};

bool parseCode(const Bytes &data, CodeAttr &code);
void writeCode(const CodeAttr &code, Bytes &out);

enum class InsnKind : uint8_t { Plain, Branch, BranchWide, TableSwitch, LookupSwitch };

// Opcodes the instrumentation handles by name.
enum : uint8_t {
    OP_ALOAD_0 = 0x2a, OP_IFEQ = 0x99, OP_IF_ACMPNE = 0xa6, OP_GOTO = 0xa7, OP_JSR = 0xa8, OP_TABLESWITCH = 0xaa,
    OP_LOOKUPSWITCH = 0xab, OP_IRETURN = 0xac, OP_RETURN = 0xb1, OP_INVOKESPECIAL = 0xb7, OP_INVOKESTATIC = 0xb8,
    OP_ATHROW = 0xbf, OP_WIDE = 0xc4, OP_IFNULL = 0xc6, OP_IFNONNULL = 0xc7, OP_GOTO_W = 0xc8, OP_JSR_W = 0xc9,
    OP_LDC = 0x12, OP_LDC_W = 0x13
};

struct Insn {
    uint32_t pc = 0, len = 0;
    uint8_t op = 0;
    InsnKind kind = InsnKind::Plain;
    std::vector<uint32_t> targets; // absolute pcs; for switches the default first
    std::vector<int32_t> keys;     // lookupswitch keys; tableswitch low and high
};

// Decodes every instruction; false on an unknown opcode, a truncated
// instruction or a branch outside the code.
bool decodeInstructions(const Bytes &code, std::vector<Insn> &out);
inline bool isReturn(uint8_t op) { return op >= OP_IRETURN && op <= OP_RETURN; }
inline bool isConditional(uint8_t op) { return (op >= OP_IFEQ && op <= OP_IF_ACMPNE) || op == OP_IFNULL || op == OP_IFNONNULL; }

} // namespace kobci

// Finding, in a constructor, the invokespecial that initialises `this`:
// a walk over the instructions that tracks the operand stack slot by slot,
// restarting from the declared frame wherever the code has one.
#include "super_call.h"

#include <string_view>

namespace kobci {

namespace {

// A long or double fills two slots, void none, and everything else one, references and arrays
// included.
int typeSlots(char c) { return c == 'J' || c == 'D' ? 2 : c == 'V' ? 0 : 1; }

// Slots of the arguments and of the result of a method descriptor.
bool descSlots(std::string_view d, int &args, int &ret) {
    // args leaves the receiver out; the caller adds it. "(J[DLa/B;)I" gives args 4 (2 + 1 + 1) and
    // ret 1.
    args = 0;
    if (d.empty() || d[0] != '(') return false;
    size_t i = 1;
    while (i < d.size() && d[i] != ')') {
        if (d[i] == 'L') {
            size_t e = d.find(';', i);
            if (e == std::string_view::npos) return false;
            i = e + 1;
            ++args;
        } else if (d[i] == '[') {
            while (i < d.size() && d[i] == '[') ++i;
            if (i < d.size() && d[i] == 'L') {
                size_t e = d.find(';', i);
                if (e == std::string_view::npos) return false;
                // Stops on the ';' so that the shared increment below steps past it, just as it
                // steps past the single letter of a primitive element type.
                i = e;
            }
            ++i;
            ++args;
        } else {
            args += typeSlots(d[i]);
            ++i;
        }
    }
    // At least one character must follow the ')', as the result type is read from there.
    if (i + 1 >= d.size()) return false;
    ret = typeSlots(d[i + 1]);
    return true;
}

// Operand-stack effect in slots of the instructions with a fixed one.
bool fixedEffect(uint8_t op, int &pop, int &push) {
    // Ranges of opcodes with slots popped and pushed. Opcodes whose effect depends on operands or
    // the constant pool, and the dup family, are absent because findSuperCall handles them itself.
    // A long shift such as 0x79 pops 3: two slots of value and one of int shift count.
    static const struct { uint8_t lo, hi; int8_t pop, push; } table[] = {
        {0x00, 0x00, 0, 0}, {0x01, 0x08, 0, 1}, {0x09, 0x0a, 0, 2}, {0x0b, 0x0d, 0, 1}, {0x0e, 0x0f, 0, 2},
        {0x10, 0x11, 0, 1}, {0x14, 0x14, 0, 2}, {0x15, 0x15, 0, 1}, {0x16, 0x16, 0, 2}, {0x17, 0x17, 0, 1},
        {0x18, 0x18, 0, 2}, {0x19, 0x19, 0, 1}, {0x1a, 0x1d, 0, 1}, {0x1e, 0x21, 0, 2}, {0x22, 0x25, 0, 1},
        {0x26, 0x29, 0, 2}, {0x2a, 0x2d, 0, 1}, {0x2e, 0x2e, 2, 1}, {0x2f, 0x2f, 2, 2}, {0x30, 0x30, 2, 1},
        {0x31, 0x31, 2, 2}, {0x32, 0x35, 2, 1}, {0x36, 0x36, 1, 0}, {0x37, 0x37, 2, 0}, {0x38, 0x38, 1, 0},
        {0x39, 0x39, 2, 0}, {0x3a, 0x3a, 1, 0}, {0x3b, 0x3e, 1, 0}, {0x3f, 0x42, 2, 0}, {0x43, 0x46, 1, 0},
        {0x47, 0x4a, 2, 0}, {0x4b, 0x4e, 1, 0}, {0x4f, 0x4f, 3, 0}, {0x50, 0x50, 4, 0}, {0x51, 0x51, 3, 0},
        {0x52, 0x52, 4, 0}, {0x53, 0x56, 3, 0}, {0x57, 0x57, 1, 0}, {0x58, 0x58, 2, 0},
        {0x74, 0x74, 1, 1}, {0x75, 0x75, 2, 2}, {0x76, 0x76, 1, 1}, {0x77, 0x77, 2, 2},
        {0x78, 0x78, 2, 1}, {0x79, 0x79, 3, 2}, {0x7a, 0x7a, 2, 1}, {0x7b, 0x7b, 3, 2}, {0x7c, 0x7c, 2, 1},
        {0x7d, 0x7d, 3, 2}, {0x7e, 0x7e, 2, 1}, {0x7f, 0x7f, 4, 2}, {0x80, 0x80, 2, 1}, {0x81, 0x81, 4, 2},
        {0x82, 0x82, 2, 1}, {0x83, 0x83, 4, 2}, {0x84, 0x84, 0, 0}, {0x85, 0x85, 1, 2}, {0x86, 0x86, 1, 1},
        {0x87, 0x87, 1, 2}, {0x88, 0x88, 2, 1}, {0x89, 0x89, 2, 1}, {0x8a, 0x8a, 2, 2}, {0x8b, 0x8b, 1, 1},
        {0x8c, 0x8d, 1, 2}, {0x8e, 0x8e, 2, 1}, {0x8f, 0x8f, 2, 2}, {0x90, 0x90, 2, 1}, {0x91, 0x93, 1, 1},
        {0x94, 0x94, 4, 1}, {0x95, 0x96, 2, 1}, {0x97, 0x98, 4, 1}, {0x99, 0x9e, 1, 0}, {0x9f, 0xa6, 2, 0},
        {0xa7, 0xa7, 0, 0}, {0xa8, 0xa8, 0, 1}, {0xa9, 0xa9, 0, 0}, {0xaa, 0xab, 1, 0}, {0xac, 0xac, 1, 0},
        {0xad, 0xad, 2, 0}, {0xae, 0xae, 1, 0}, {0xaf, 0xaf, 2, 0}, {0xb0, 0xb0, 1, 0}, {0xb1, 0xb1, 0, 0},
        {0xbb, 0xbb, 0, 1}, {0xbc, 0xbe, 1, 1}, {0xbf, 0xbf, 1, 0}, {0xc0, 0xc1, 1, 1}, {0xc2, 0xc3, 1, 0},
        {0xc6, 0xc7, 1, 0}, {0xc8, 0xc8, 0, 0}, {0xc9, 0xc9, 0, 1},
    };
    if (op >= 0x60 && op <= 0x73) { // add, sub, mul, div, rem in int, long, float, double
        // The opcodes cycle through int, long, float, double, so odd distances from 0x60 are the
        // two-slot types: 0x61 (long add) pops 4 and pushes 2.
        bool wide = (op - 0x60) % 2 == 1;
        pop = wide ? 4 : 2;
        push = wide ? 2 : 1;
        return true;
    }
    for (const auto &e : table)
        if (op >= e.lo && op <= e.hi) {
            pop = e.pop;
            push = e.push;
            return true;
        }
    return false;
}

} // namespace

// Marks which stack slots hold the uninitialised this and returns the first <init> call whose
// receiver slot is marked. For super(new A()) the stack goes T, Tx, Txx; A's <init> finds 'x' as
// its receiver and leaves Tx, then the super call with one argument finds 'T' below it.
// Instructions and frames must both ascend by pc, since nextFrame only moves forward. Gives up
// with -1 as soon as the stack can't be followed.
int findSuperCall(const ConstantPool &cp, const Bytes &code, const std::vector<Insn> &insns,
                  const std::vector<Frame> &frames) {
    std::vector<char> st; // one entry per slot: 'T' for uninitialised this
    size_t nextFrame = 0;
    for (size_t i = 0; i < insns.size(); ++i) {
        const Insn &in = insns[i];
        while (nextFrame < frames.size() && frames[nextFrame].pc < in.pc) ++nextFrame;
        // After a goto, return or throw, the stack left by the preceding instruction says nothing
        // about this one, so a declared frame replaces the tracked state entirely.
        if (nextFrame < frames.size() && frames[nextFrame].pc == in.pc) {
            st.clear();
            for (const VType &t : frames[nextFrame].stack) {
                st.push_back(t.tag == VT_UNINIT_THIS ? 'T' : 'x');
                // Frames list a long or double once, while st counts slots, so the second half is
                // added here.
                if (t.wide()) st.push_back('x');
            }
        }
        const uint8_t *p = code.data() + in.pc;
        uint8_t op = in.op;
        // Reports underflow instead of shrinking past empty; the walk then ends with -1.
        auto pop = [&](int k) {
            if (static_cast<int>(st.size()) < k) return false;
            st.resize(st.size() - k);
            return true;
        };
        int npop = 0, npush = 0;
        switch (op) {
        case 0x12: case 0x13: { // ldc, ldc_w
            // The two-slot form, 0x14, is in the fixedEffect table.
            npush = 1;
            break;
        }
        case 0x59: case 0x5a: case 0x5b: case 0x5c: case 0x5d: case 0x5e: case 0x5f: {
            // dup, dup_x1, dup_x2, dup2, dup2_x1, dup2_x2, swap on slots
            static const int8_t take[] = {1, 2, 3, 2, 3, 4, 2};
            // Number of top slots the instruction rearranges. They are lifted off, with top[0] the
            // deepest, and put back in the new order, so a 'T' mark moves and is duplicated with
            // its slot. For dup_x1 on a, b the result is b, a, b.
            size_t k = static_cast<size_t>(take[op - 0x59]);
            if (st.size() < k) return -1;
            std::vector<char> top(st.end() - k, st.end());
            st.resize(st.size() - k);
            std::vector<char> r;
            switch (op) {
            case 0x59: r = {top[0], top[0]}; break;
            case 0x5a: r = {top[1], top[0], top[1]}; break;
            case 0x5b: r = {top[2], top[0], top[1], top[2]}; break;
            case 0x5c: r = {top[0], top[1], top[0], top[1]}; break;
            case 0x5d: r = {top[1], top[2], top[0], top[1], top[2]}; break;
            case 0x5e: r = {top[2], top[3], top[0], top[1], top[2], top[3]}; break;
            default: r = {top[1], top[0]}; break;
            }
            st.insert(st.end(), r.begin(), r.end());
            // The stack is already up to date, so the common pop and push at the end of the loop
            // must be skipped.
            continue;
        }
        case 0x19: // aload
            st.push_back(p[1] == 0 ? 'T' : 'x');
            continue;
        case OP_ALOAD_0:
            st.push_back('T');
            continue;
        case OP_WIDE: {
            // The opcode being widened follows the prefix. Apart from 0x84 (iinc) and 0xa9 (ret),
            // which leave the stack alone, it has the same stack effect as its narrow form.
            uint8_t w = p[1];
            if (w == 0x84 || w == 0xa9) continue;
            if (!fixedEffect(w, npop, npush)) return -1;
            // The widened local index takes two bytes after the opcode. Local 0 needs the 'T' mark
            // here as well, which the plain push below would lose.
            if (w == 0x19 && get2(p + 2) == 0) {
                st.push_back('T');
                continue;
            }
            break;
        }
        case 0xb2: case 0xb3: case 0xb4: case 0xb5: { // get/put static/field
            std::string_view name, desc;
            if (!cp.memberRef(get2(p + 1), name, desc)) return -1;
            int size = typeSlots(desc[0]);
            // The object reference costs one slot on top of the value: putfield of a long pops 3,
            // putstatic of a long pops 2.
            npop = op == 0xb2 ? 0 : op == 0xb3 ? size : op == 0xb4 ? 1 : 1 + size;
            npush = op == 0xb2 || op == 0xb4 ? size : 0;
            break;
        }
        case 0xb6: case 0xb7: case 0xb8: case 0xb9: case 0xba: {
            std::string_view name, desc;
            int args = 0, ret = 0;
            if (!cp.memberRef(get2(p + 1), name, desc) || !descSlots(desc, args, ret)) return -1;
            // invokestatic and invokedynamic have no receiver on the stack.
            int recv = op == 0xb8 || op == 0xba ? 0 : 1;
            // Checked before the receiver is looked up, so that the index below stays inside st.
            if (static_cast<int>(st.size()) < args + recv) return -1;
            // The receiver lies just under the arguments: with 5 slots and args 2 it is st[2]. The
            // mark separates the call on this from constructor calls on objects made with new,
            // which are also invokespecial of <init>.
            if (op == OP_INVOKESPECIAL && name == "<init>" && st[st.size() - args - 1] == 'T')
                return static_cast<int>(i);
            npop = args + recv;
            npush = ret;
            break;
        }
        case 0xc5: // multianewarray
            // The byte after the two-byte class index is the number of dimensions, and each has an
            // int length on the stack.
            npop = p[3];
            npush = 1;
            break;
        default:
            // An opcode with no known effect ends the search, as later slot positions would be
            // guesses.
            if (!fixedEffect(op, npop, npush)) return -1;
        }
        if (!pop(npop)) return -1;
        // Results pushed here are never the uninitialised this; that mark comes only from loads of
        // local 0, the dup family and declared frames.
        for (int k = 0; k < npush; ++k) st.push_back('x');
    }
    return -1;
}

} // namespace kobci

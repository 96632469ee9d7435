// The instrumenting pass: entry, exit and catch-all hooks per method.
#include <algorithm>

#include "classfile.h"
#include "code.h"
#include "relocate.h"
#include "rewriter.h"
#include "stackmap.h"
#include "super_call.h"

namespace kobci {

namespace {

// Adds hook calls to the chosen methods of a class and writes the class out again. instrumentClass
// picks methods by id, puts the hook references into the pool once and hands them to
// instrumentMethod for each method. There the inserted bytes are gathered per instruction,
// relocate lays the code out, and the resulting Layout moves exception ranges, frames, line
// numbers and variable ranges to the new offsets. A method that fails keeps its old code and the
// others go on. They share one pool, so entries added for a failed method remain.
struct Hooks {
    uint16_t enter, enterThis, enterCtor, ctorThis, exit;
    uint16_t throwable;
    uint16_t newArray = 0, newArrays = 0; // 0: arrays are not reported
};

constexpr uint8_t OP_NEWARRAY = 0xbc, OP_ANEWARRAY = 0xbd, OP_MULTIANEWARRAY = 0xc5, OP_DUP = 0x59;

// ldc has a one-byte index: 255 still takes the two-byte instruction, 256 needs the three-byte
// ldc_w. The handler's length therefore depends on where the id landed in the pool.
void emitLdc(Bytes &b, uint16_t index) {
    if (index <= 255) {
        put1(b, OP_LDC);
        put1(b, index);
    } else {
        put1(b, OP_LDC_W);
        put2(b, index);
    }
}

void emitCall(Bytes &b, uint16_t method) {
    put1(b, OP_INVOKESTATIC);
    put2(b, method);
}

bool remapLineTable(const Bytes &in, const Layout &L, Bytes &out) {
    Reader r(in.data(), in.size());
    unsigned n = r.u2();
    out.clear();
    put2(out, n);
    for (unsigned i = 0; i < n; ++i) {
        uint32_t pc = r.u2();
        unsigned line = r.u2();
        if (!r.ok || !L.valid(pc)) return false;
        // Maps to the start of the inserted block, so hook code placed before an instruction
        // counts towards that instruction's line.
        put2(out, pc == 0 ? 0 : L.block(pc));
        put2(out, line);
    }
    return r.ok && r.pos == in.size();
}

bool remapVariableTable(const Bytes &in, const Layout &L, Bytes &out) {
    Reader r(in.data(), in.size());
    unsigned n = r.u2();
    out.clear();
    put2(out, n);
    for (unsigned i = 0; i < n; ++i) {
        uint32_t start = r.u2(), len = r.u2();
        const uint8_t *rest = r.take(6);
        // start + len may equal the old code length, which valid accepts and block maps to
        // codeEnd. A variable live to the end of the method stays so, without reaching into the
        // appended handler.
        if (!r.ok || !L.valid(start) || !L.valid(start + len)) return false;
        uint32_t ns = L.block(start), ne = L.block(start + len);
        put2(out, ns);
        put2(out, ne - ns);
        putBytes(out, rest, 6);
    }
    return r.ok && r.pos == in.size();
}

// Instruments one method's Code attribute in place; false leaves it unchanged.
bool instrumentMethod(ClassFile &cf, Member &m, Attribute &codeAttr, uint32_t id, const Hooks &h,
                      std::string &error) {
    CodeAttr code;
    std::vector<Insn> insns;
    if (!parseCode(codeAttr.data, code) || !decodeInstructions(code.code, insns)) {
        error = "unreadable code";
        return false;
    }
    ConstantPool &cp = cf.cp;
    std::string_view name = cp.utf8(m.name), desc = cp.utf8(m.desc);
    std::string_view thisName = cp.className(cf.thisClass);
    bool isStatic = (m.access & ACC_STATIC) != 0;
    bool isCtor = name == "<init>" && thisName != "java/lang/Object";
    bool useFrames = cf.major >= 50;

    int mapIndex = -1;
    std::vector<Frame> frames;
    std::vector<VType> initial;
    if (!initialLocals(cp, thisName, desc, isStatic, isCtor, initial)) {
        error = "bad descriptor";
        return false;
    }
    for (size_t i = 0; i < code.attrs.size(); ++i)
        if (cp.utf8(code.attrs[i].name) == "StackMapTable") mapIndex = static_cast<int>(i);
    if (mapIndex >= 0 && !decodeStackMap(code.attrs[mapIndex].data, initial, frames)) {
        error = "bad stack map";
        return false;
    }
    // From version 51 on, a method without a map keeps useFrames set: it had no branch targets to
    // describe, but the appended handler now needs a frame.
    if (mapIndex < 0 && cf.major >= 50 && cf.major < 51) useFrames = false; // the old verifier checks it

    int superIdx = -1;
    if (isCtor) {
        superIdx = findSuperCall(cp, code.code, insns, frames);
        // The ctorThis call is inserted in front of the instruction after the initialising call,
        // so there has to be one.
        if (superIdx < 0 || superIdx + 1 >= static_cast<int>(insns.size())) {
            error = "no initialising call in constructor";
            return false;
        }
    }
    uint16_t idConst = cp.addInteger(id);
    if (!idConst) {
        error = "constant pool full";
        return false;
    }

    std::vector<Insertion> ins(insns.size());
    // Using `skipped` makes the entry hook run once per call: if the method opens with a loop, the
    // backward branch to old offset 0 lands after the prologue.
    Bytes &pro = ins[0].skipped;
    if (isCtor) {
        emitLdc(pro, idConst);
        // Passes the id alone, because the verifier does not let an uninitialised `this` be given
        // to a method.
        emitCall(pro, h.enterCtor);
        Bytes &post = ins[superIdx + 1].skipped;
        put1(post, OP_ALOAD_0);
        emitLdc(post, idConst);
        emitCall(post, h.ctorThis);
    } else if (isStatic) {
        emitLdc(pro, idConst);
        emitCall(pro, h.enter);
    } else {
        put1(pro, OP_ALOAD_0);
        emitLdc(pro, idConst);
        emitCall(pro, h.enterThis);
    }
    // An array made here is handed to the array hook right after the
    // instruction (the next one always follows: code cannot end on it).
    if (h.newArray)
        for (size_t i = 0; i + 1 < insns.size(); ++i) {
            const uint8_t op = insns[i].op;
            if (op != OP_NEWARRAY && op != OP_ANEWARRAY && op != OP_MULTIANEWARRAY) continue;
            Bytes &after = ins[i + 1].skipped;
            // The call consumes the copy, so the stack is as it was and the next instruction's
            // frame still fits. A branch straight to that instruction made no array and lands
            // after the hook.
            put1(after, OP_DUP);
            emitCall(after, op == OP_MULTIANEWARRAY ? h.newArrays : h.newArray);
        }
    for (size_t i = 0; i < insns.size(); ++i)
        if (isReturn(insns[i].op)) {
            // `targeted` code also runs for branches that jump to the return. It follows the
            // skipped bytes, so in a newarray directly before areturn the array is reported first
            // and the exit second.
            emitLdc(ins[i].targeted, idConst);
            emitCall(ins[i].targeted, h.exit);
        }
    // The thrown object stays on the stack beneath the id, ready for athrow. The code has no
    // branches or offsets, so it can be copied anywhere as it is.
    Bytes handler;
    emitLdc(handler, idConst);
    emitCall(handler, h.exit);
    put1(handler, OP_ATHROW);
    Bytes tail = handler;
    // A constructor gets two identical handlers because each needs a frame of its own: one for
    // before `this` is initialised and one for after.
    if (isCtor) tail.insert(tail.end(), handler.begin(), handler.end());

    Layout L;
    if (!relocate(code.code, insns, ins, tail, useFrames, L)) {
        error = "code too large";
        return false;
    }

    // Exception table: the original entries first, so they keep priority.
    std::vector<ExceptionEntry> handlers;
    for (const ExceptionEntry &e : code.handlers) {
        if (!L.valid(e.start) || !L.valid(e.end) || !L.valid(e.handler)) {
            error = "bad exception table";
            return false;
        }
        // An end offset maps past the skipped code in front of the end instruction, so an array
        // hook behind the last covered instruction stays inside the range.
        handlers.push_back({L.target(e.start), L.target(e.end), L.target(e.handler), e.catchType});
    }
    auto addCatchAll = [&](uint32_t start, uint32_t end, uint32_t at) {
        // The class file format does not allow an empty range, so none is recorded. Catch type 0
        // matches every throwable.
        if (start < end) handlers.push_back({start, end, at, 0});
    };
    // Coverage starts after the prologue, so an exception thrown out of the entry hook does not
    // run the exit hook.
    uint32_t afterPrologue = L.targetPos[0];
    if (isCtor) {
        // The initialising call itself stays outside: no frame can describe
        // both `this` before it and after it.
        uint32_t next = static_cast<uint32_t>(superIdx + 1);
        addCatchAll(afterPrologue, L.blockStart[superIdx], L.tailPos);
        // Starts after the ctorThis call and uses the second handler copy: with a tail at 100 and
        // a 6-byte handler, that is offset 106.
        addCatchAll(L.targetPos[next], L.codeEnd, L.tailPos + static_cast<uint32_t>(handler.size()));
    } else {
        addCatchAll(afterPrologue, L.codeEnd, L.tailPos);
    }

    // Frames at their new offsets, the islands' and the handlers'.
    std::vector<Frame> newFrames;
    if (useFrames) {
        for (Frame f : frames) {
            if (!L.valid(f.pc)) {
                error = "bad stack map offset";
                return false;
            }
            // A frame has to sit where branches land, which is after the skipped code and before
            // the targeted code.
            f.pc = L.target(f.pc);
            for (auto *list : {&f.locals, &f.stack})
                for (VType &t : *list)
                    if (t.tag == VT_UNINIT) {
                        if (!L.valid(t.data)) {
                            error = "bad uninitialized offset";
                            return false;
                        }
                        // This type names the `new` instruction itself, so it needs the
                        // instruction's own offset and not the branch target, which may have hook
                        // code in between.
                        t.data = static_cast<uint16_t>(L.insn(t.data));
                    }
            newFrames.push_back(std::move(f));
        }
        for (const auto &isl : L.islands) {
            // An island holds just a jump to its target, so the state on arrival is the same and
            // the target's frame can be reused.
            uint32_t t = L.target(isl.second);
            auto it = std::find_if(newFrames.begin(), newFrames.end(), [&](const Frame &f) { return f.pc == t; });
            if (it == newFrames.end()) {
                error = "branch target without frame";
                return false;
            }
            // Copied before the push, which may reallocate the vector and leave the iterator
            // dangling.
            Frame f = *it;
            f.pc = isl.first;
            newFrames.push_back(std::move(f));
        }
        Frame hf;
        hf.pc = L.tailPos;
        // The locals stay empty, which the verifier reads as unusable slots. Any state in the
        // covered range fits that, and the handler reads no locals.
        hf.stack.push_back({VT_OBJECT, h.throwable});
        if (isCtor) {
            Frame pre = hf;
            // While `this` is uninitialised the handler's frame has to say so. After the
            // initialising call local 0 no longer has this type, hence the separate second frame.
            pre.locals.push_back({VT_UNINIT_THIS, 0});
            newFrames.push_back(pre);
            hf.pc = L.tailPos + static_cast<uint32_t>(handler.size());
        }
        newFrames.push_back(hf);
        std::sort(newFrames.begin(), newFrames.end(), [](const Frame &a, const Frame &b) { return a.pc < b.pc; });
        // The map stores each offset as the distance from the previous frame less one, so equal
        // offsets cannot be encoded. An old frame at the code end would cause this, as codeEnd and
        // the handler share an offset.
        for (size_t i = 1; i < newFrames.size(); ++i)
            if (newFrames[i].pc == newFrames[i - 1].pc) {
                error = "two frames at one offset";
                return false;
            }
    }

    // Attributes of the code: offsets remapped; those with offsets this
    // pass does not know (type annotations on code) are dropped.
    std::vector<Attribute> attrs;
    for (const Attribute &a : code.attrs) {
        std::string_view an = cp.utf8(a.name);
        Attribute na;
        na.name = a.name;
        // The old map is left out in every case; its remapped form is added below when frames are
        // in use.
        if (an == "StackMapTable") continue;
        if (an == "LineNumberTable") {
            if (!remapLineTable(a.data, L, na.data)) {
                error = "bad line table";
                return false;
            }
        } else if (an == "LocalVariableTable" || an == "LocalVariableTypeTable") {
            if (!remapVariableTable(a.data, L, na.data)) {
                error = "bad variable table";
                return false;
            }
        } else {
            continue;
        }
        attrs.push_back(std::move(na));
    }
    if (useFrames) {
        Attribute sm;
        sm.name = cp.addUtf8("StackMapTable");
        if (!sm.name) {
            error = "constant pool full";
            return false;
        }
        std::vector<VType> initialNow;
        initialLocals(cp, thisName, desc, isStatic, isCtor, initialNow);
        encodeStackMap(newFrames, initialNow, sm.data);
        attrs.push_back(std::move(sm));
    }
    // The flag stays set once an entry has been refused, so from then on every later method of the
    // class fails here or earlier.
    if (cp.full()) {
        error = "constant pool full";
        return false;
    }
    // The method's attribute is first touched from here on, after the last check that can fail.
    code.code = std::move(L.code);
    code.handlers = std::move(handlers);
    code.attrs = std::move(attrs);
    // The ctorThis call pushes the most, two values on top of what is there. The floor of 3 leaves
    // room for the handler's throwable and id: an old limit of 0 gives 3, and 4 gives 6.
    code.maxStack = static_cast<uint16_t>(std::min<unsigned>(65535u, std::max<unsigned>(code.maxStack + 2u, 3u)));
    writeCode(code, codeAttr.data);
    return true;
}

} // namespace

std::string classNameOf(const uint8_t *data, size_t len) {
    ClassFile cf;
    if (!readClass(data, len, cf)) return {};
    // Returns a copy, since the name is a view into a pool that ends with this function.
    return std::string(cf.cp.className(cf.thisClass));
}

RewriteResult instrumentClass(const uint8_t *data, size_t len, std::string_view hookClass, const MethodIdFn &ids,
                              Bytes &out, RewriteStats *stats, std::string_view arrayHookClass) {
    RewriteStats local;
    RewriteStats &st = stats ? *stats : local;
    // Cleared up front, so the early returns leave it empty even if the caller reuses the buffer.
    out.clear();
    ClassFile cf;
    if (!readClass(data, len, cf)) {
        st.error = "unreadable class file";
        return RewriteResult::Failed;
    }
    if (cf.access & ACC_MODULE) return RewriteResult::Unchanged;
    // Hooks placed in the hook class would call themselves without end.
    if (cf.cp.className(cf.thisClass) == hookClass) return RewriteResult::Unchanged;
    // Pick the methods first: hooks are added to the pool only when needed.
    std::vector<std::pair<size_t, uint32_t>> chosen;
    for (size_t i = 0; i < cf.methods.size(); ++i) {
        const Member &m = cf.methods[i];
        // Asked before the access check, so abstract and native methods get an id too and are
        // counted if it is not 0.
        uint32_t id = ids(cf.cp.utf8(m.name), cf.cp.utf8(m.desc));
        if (!id) continue;
        if (m.access & (ACC_ABSTRACT | ACC_NATIVE)) {
            ++st.noCode;
            continue;
        }
        chosen.emplace_back(i, id);
    }
    if (chosen.empty()) return RewriteResult::Unchanged;
    Hooks h{};
    h.enter = cf.cp.addMethodref(hookClass, "enter", "(I)V");
    h.enterThis = cf.cp.addMethodref(hookClass, "enterThis", "(Ljava/lang/Object;I)V");
    h.enterCtor = cf.cp.addMethodref(hookClass, "enterCtor", "(I)V");
    h.ctorThis = cf.cp.addMethodref(hookClass, "ctorThis", "(Ljava/lang/Object;I)V");
    h.exit = cf.cp.addMethodref(hookClass, "exit", "(I)V");
    h.throwable = cf.cp.addClass("java/lang/Throwable");
    if (!arrayHookClass.empty()) {
        h.newArray = cf.cp.addMethodref(arrayHookClass, "newArray", "(Ljava/lang/Object;)V");
        h.newArrays = cf.cp.addMethodref(arrayHookClass, "newArrays", "(Ljava/lang/Object;)V");
    }
    if (cf.cp.full()) {
        st.error = "constant pool full";
        return RewriteResult::Unchanged;
    }
    for (const auto &[index, id] : chosen) {
        Member &m = cf.methods[index];
        auto it = std::find_if(m.attrs.begin(), m.attrs.end(),
                               [&](const Attribute &a) { return cf.cp.utf8(a.name) == "Code"; });
        if (it == m.attrs.end()) {
            ++st.skipped;
            continue;
        }
        Attribute saved = *it;
        std::string err;
        if (instrumentMethod(cf, m, *it, id, h, err)) {
            ++st.methods;
            st.ids.push_back(id);
        } else {
            *it = std::move(saved);
            ++st.skipped;
            st.leftAlone.emplace_back(std::string(cf.cp.utf8(m.name)) + std::string(cf.cp.utf8(m.desc)), id);
            // Keeps the first failure's reason; later ones appear in leftAlone without theirs.
            if (st.error.empty())
                st.error = std::string(cf.cp.utf8(m.name)) + std::string(cf.cp.utf8(m.desc)) + ": " + err;
        }
    }
    if (st.methods == 0) return RewriteResult::Unchanged;
    writeClass(cf, out);
    return RewriteResult::Rewritten;
}

} // namespace kobci

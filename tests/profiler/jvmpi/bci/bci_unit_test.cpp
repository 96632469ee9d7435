// The rewriter without a JVM: relocation of switches at every padding and of
// branches that need wide offsets, instrumentation of a hand-built class
// read back instruction by instruction, excluded classes left alone, and
// truncated or corrupted class files refused without harm.
#include <gtest/gtest.h>

#include "classfile.h"
#include "code.h"
#include "relocate.h"
#include "rewriter.h"
#include "stackmap.h"

namespace {

using kobci::Bytes;

// tableswitch over keys 0..1 and a lookupswitch with one pair, both to the
// ireturn at the end; iconst_0 before each.
Bytes switchCode() {
    Bytes c = {0x03, kobci::OP_TABLESWITCH};
    while (c.size() % 4) c.push_back(0);
    size_t base = 1;
    auto rel = [&](size_t at, uint32_t target) { kobci::set4(c, at, static_cast<uint32_t>(target - base)); };
    size_t def = c.size();
    c.resize(c.size() + 4 * 5);
    kobci::set4(c, def + 4, 0);
    kobci::set4(c, def + 8, 1);
    c.push_back(0x03);
    size_t lpc = c.size();
    c.push_back(kobci::OP_LOOKUPSWITCH);
    while (c.size() % 4) c.push_back(0);
    size_t ldef = c.size();
    c.resize(c.size() + 16);
    kobci::set4(c, ldef + 4, 1);
    kobci::set4(c, ldef + 8, 7);
    size_t end = c.size();
    c.push_back(0x03);
    c.push_back(kobci::OP_IRETURN);
    rel(def, static_cast<uint32_t>(end));
    rel(def + 12, static_cast<uint32_t>(end));
    rel(def + 16, static_cast<uint32_t>(lpc - 1));
    base = lpc;
    rel(ldef, static_cast<uint32_t>(end));
    rel(ldef + 12, static_cast<uint32_t>(end));
    return c;
}

TEST(BciRelocate, SwitchesKeepTheirTargetsAtEveryPadding) {
    Bytes code = switchCode();
    std::vector<kobci::Insn> insns;
    ASSERT_TRUE(kobci::decodeInstructions(code, insns));
    for (size_t pad = 0; pad < 4; ++pad) {
        std::vector<kobci::Insertion> ins(insns.size());
        ins[0].skipped.assign(pad, 0x00); // nops
        kobci::Layout L;
        ASSERT_TRUE(kobci::relocate(code, insns, ins, {}, true, L));
        std::vector<kobci::Insn> out;
        ASSERT_TRUE(kobci::decodeInstructions(L.code, out)) << pad;
        ASSERT_EQ(out.size(), insns.size() + pad);
        for (size_t i = 0; i < insns.size(); ++i) {
            const kobci::Insn &a = insns[i], &b = out[i + pad];
            ASSERT_EQ(a.op, b.op);
            ASSERT_EQ(a.keys, b.keys);
            ASSERT_EQ(a.targets.size(), b.targets.size());
            for (size_t k = 0; k < a.targets.size(); ++k) EXPECT_EQ(L.target(a.targets[k]), b.targets[k]) << pad;
        }
    }
}

TEST(BciRelocate, BranchesBeyond16BitsBecomeWide) {
    // 0: goto 6; 3: iconst_0; 4: ireturn (target of ifeq); 5: nop... ; then ifeq back to 3 and a return
    Bytes code = {kobci::OP_GOTO, 0, 4, 0x03, kobci::OP_IRETURN, 0x03, kobci::OP_IFEQ, 0xff, 0xfd, 0x03,
                  kobci::OP_IRETURN};
    // (goto 0 -> 4 is "iconst_0 ireturn" at 3? keep it simple: goto +4 lands on 4)
    std::vector<kobci::Insn> insns;
    ASSERT_TRUE(kobci::decodeInstructions(code, insns));
    std::vector<kobci::Insertion> ins(insns.size());
    ins[2].skipped.assign(40000, 0x00); // 40000 bytes the branches to pc 4 jump over
    for (bool frames : {true, false}) {
        kobci::Layout L;
        ASSERT_TRUE(kobci::relocate(code, insns, ins, {}, frames, L));
        std::vector<kobci::Insn> out;
        ASSERT_TRUE(kobci::decodeInstructions(L.code, out));
        EXPECT_EQ(out[0].op, kobci::OP_GOTO_W);
        EXPECT_EQ(out[0].targets[0], L.target(4));
        // the conditional jumps back over the inserted bytes
        bool found = false;
        for (const auto &in : out)
            if (in.op == kobci::OP_IFEQ || in.op == kobci::OP_IFEQ + 1) {
                found = true;
                if (frames) {
                    ASSERT_EQ(L.islands.size(), 1u);
                    EXPECT_EQ(in.targets[0], L.islands[0].first);
                } else {
                    EXPECT_EQ(in.op, kobci::OP_IFEQ + 1); // inverted over a goto_w
                }
            }
        EXPECT_TRUE(found);
    }
}

// A class "T" with one static method m()I: iconst_1; ireturn.
Bytes tinyClass() {
    kobci::ClassFile cf;
    cf.major = 61;
    cf.access = 0x21;
    cf.thisClass = cf.cp.addClass("T");
    cf.superClass = cf.cp.addClass("java/lang/Object");
    kobci::Member m;
    m.access = 0x0009;
    m.name = cf.cp.addUtf8("m");
    m.desc = cf.cp.addUtf8("()I");
    kobci::CodeAttr code;
    code.maxStack = 1;
    code.code = {0x04, kobci::OP_IRETURN};
    kobci::Attribute a;
    a.name = cf.cp.addUtf8("Code");
    kobci::writeCode(code, a.data);
    m.attrs.push_back(a);
    cf.methods.push_back(m);
    Bytes out;
    kobci::writeClass(cf, out);
    return out;
}

TEST(BciInstrument, StaticMethodGetsEntryExitAndCatchAll) {
    Bytes in = tinyClass();
    Bytes out;
    kobci::RewriteStats st;
    ASSERT_EQ(kobci::instrumentClass(in.data(), in.size(), "H", [](auto, auto) { return 7u; }, out, &st),
              kobci::RewriteResult::Rewritten);
    EXPECT_EQ(st.methods, 1u);
    kobci::ClassFile cf;
    ASSERT_TRUE(kobci::readClass(out.data(), out.size(), cf));
    kobci::CodeAttr code;
    ASSERT_TRUE(kobci::parseCode(cf.methods[0].attrs[0].data, code));
    std::vector<kobci::Insn> insns;
    ASSERT_TRUE(kobci::decodeInstructions(code.code, insns));
    std::vector<uint8_t> ops;
    for (auto &i : insns) ops.push_back(i.op);
    // ldc 7; invokestatic enter; iconst_1; ldc 7; invokestatic exit; ireturn; ldc; invokestatic exit; athrow
    EXPECT_EQ(ops, (std::vector<uint8_t>{kobci::OP_LDC, kobci::OP_INVOKESTATIC, 0x04, kobci::OP_LDC,
                                         kobci::OP_INVOKESTATIC, kobci::OP_IRETURN, kobci::OP_LDC,
                                         kobci::OP_INVOKESTATIC, kobci::OP_ATHROW}));
    ASSERT_EQ(code.handlers.size(), 1u);
    EXPECT_EQ(code.handlers[0].start, 5u);
    EXPECT_EQ(code.handlers[0].end, insns[6].pc);
    EXPECT_EQ(code.handlers[0].handler, insns[6].pc);
    EXPECT_EQ(code.handlers[0].catchType, 0);
    EXPECT_GE(code.maxStack, 3);
    std::string_view name, desc;
    ASSERT_TRUE(cf.cp.memberRef(kobci::get2(code.code.data() + insns[1].pc + 1), name, desc));
    EXPECT_EQ(name, "enter");
    EXPECT_EQ(cf.cp.memberClass(kobci::get2(code.code.data() + insns[1].pc + 1)), "H");
    // The handler's frame: empty locals, a Throwable on the stack.
    ASSERT_EQ(code.attrs.size(), 1u);
    std::vector<kobci::VType> initial;
    std::vector<kobci::Frame> frames;
    ASSERT_TRUE(kobci::decodeStackMap(code.attrs[0].data, initial, frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].pc, insns[6].pc);
    ASSERT_EQ(frames[0].stack.size(), 1u);
    EXPECT_EQ(cf.cp.className(frames[0].stack[0].data), "java/lang/Throwable");
}

// A static method making arrays: newarray int, anewarray, multianewarray,
// each followed by pop; return.
Bytes arrayClass() {
    kobci::ClassFile cf;
    cf.major = 61;
    cf.access = 0x21;
    cf.thisClass = cf.cp.addClass("T");
    cf.superClass = cf.cp.addClass("java/lang/Object");
    const uint16_t obj = cf.cp.addClass("java/lang/Object"), grid = cf.cp.addClass("[[J");
    kobci::Member m;
    m.access = 0x0009;
    m.name = cf.cp.addUtf8("m");
    m.desc = cf.cp.addUtf8("()V");
    kobci::CodeAttr code;
    code.maxStack = 2;
    code.code = {0x04, 0xbc, 10, 0x57,                                                    // iconst_1 newarray int pop
                 0x04, 0xbd, static_cast<uint8_t>(obj >> 8), static_cast<uint8_t>(obj), 0x57, // anewarray Object
                 0x04, 0x04, 0xc5, static_cast<uint8_t>(grid >> 8), static_cast<uint8_t>(grid), 2, 0x57,
                 kobci::OP_RETURN};
    kobci::Attribute a;
    a.name = cf.cp.addUtf8("Code");
    kobci::writeCode(code, a.data);
    m.attrs.push_back(a);
    cf.methods.push_back(m);
    Bytes out;
    kobci::writeClass(cf, out);
    return out;
}

TEST(BciInstrument, ArraysGoToTheArrayHookOnlyWhenOneIsGiven) {
    Bytes in = arrayClass();
    for (bool withHook : {false, true}) {
        Bytes out;
        ASSERT_EQ(kobci::instrumentClass(in.data(), in.size(), "H", [](auto, auto) { return 7u; }, out, nullptr,
                                         withHook ? "A" : ""),
                  kobci::RewriteResult::Rewritten);
        kobci::ClassFile cf;
        ASSERT_TRUE(kobci::readClass(out.data(), out.size(), cf));
        kobci::CodeAttr code;
        ASSERT_TRUE(kobci::parseCode(cf.methods[0].attrs[0].data, code));
        std::vector<kobci::Insn> insns;
        ASSERT_TRUE(kobci::decodeInstructions(code.code, insns));
        // After each array instruction: dup; invokestatic A.newArray (or
        // newArrays after multianewarray), then the method's own pop.
        std::vector<std::string> after;
        for (size_t i = 0; i + 2 < insns.size(); ++i) {
            const uint8_t op = insns[i].op;
            if (op != 0xbc && op != 0xbd && op != 0xc5) continue;
            std::string seen;
            if (insns[i + 1].op == 0x59 && insns[i + 2].op == kobci::OP_INVOKESTATIC) {
                std::string_view name, desc;
                const uint16_t ref = kobci::get2(code.code.data() + insns[i + 2].pc + 1);
                ASSERT_TRUE(cf.cp.memberRef(ref, name, desc));
                seen = std::string(cf.cp.memberClass(ref)) + "." + std::string(name) + std::string(desc);
                EXPECT_EQ(insns[i + 3].op, 0x57);
            }
            after.push_back(seen);
        }
        if (withHook)
            EXPECT_EQ(after, (std::vector<std::string>{"A.newArray(Ljava/lang/Object;)V", "A.newArray(Ljava/lang/Object;)V",
                                                       "A.newArrays(Ljava/lang/Object;)V"}));
        else
            EXPECT_EQ(after, (std::vector<std::string>{"", "", ""}));
        EXPECT_GE(code.maxStack, 3);
    }
}

TEST(BciInstrument, ExcludedClassesAndBrokenFilesAreLeftAlone) {
    Bytes in = tinyClass();
    Bytes out;
    EXPECT_EQ(kobci::instrumentClass(in.data(), in.size(), "H", [](auto, auto) { return 0u; }, out),
              kobci::RewriteResult::Unchanged);
    EXPECT_TRUE(out.empty());
    // Every truncation, and every single corrupted byte, is refused or
    // rewritten without reading out of bounds (the sanitizers watch).
    for (size_t len = 0; len < in.size(); ++len)
        EXPECT_EQ(kobci::instrumentClass(in.data(), len, "H", [](auto, auto) { return 1u; }, out),
                  kobci::RewriteResult::Failed) << len;
    for (size_t i = 0; i < in.size(); ++i)
        for (uint8_t v : {0x00, 0xff, 0x7f}) {
            Bytes bad = in;
            bad[i] = v;
            kobci::instrumentClass(bad.data(), bad.size(), "H", [](auto, auto) { return 1u; }, out);
        }
}

} // namespace

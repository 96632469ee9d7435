// Whole traces of the scripted program, under each ID_STYLE and with the
// option flags on and off, compared with golden files after normalising
// (ids become symbols by order of definition; times and UUIDs are masked).
// KO_UPDATE_GOLDEN=1 rewrites the golden files from the current output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "scripted_run.h"

using namespace jtracertest;

namespace {

// The name is both the test's suffix and the golden file's base name, so it must be unique and a
// valid gtest name. An empty profile writes an empty jvmpi.pro, which leaves the agent at its
// defaults.
struct GoldenCase {
    const char *name;
    const char *mode;
    const char *profile;
};

// gtest finds this by argument lookup. Without it a failing case would be printed as raw bytes,
// which are pointers here.
void PrintTo(const GoldenCase &c, std::ostream *os) { *os << c.name; }

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, TraceMatches) {
    const GoldenCase &c = GetParam();
    ScratchDir d;
    d.write("filters.txt", "java.* * EXCLUDE\nko.tracework.Widget <init> EXCLUDE\n");
    d.write("jvmpi.pro", c.profile);
    World w;
    ASSERT_EQ(w.load("server=standalone,file=" + d.file("t.trcxml") + ",filters=" + d.file("filters.txt") +
                     ",profile=" + d.file("jvmpi.pro") + "," + c.mode),
              0);
    // The comparison is with the whole string: a mode with a further option appended would run the
    // program with false.
    w.runProgram(std::string(c.mode) == "mode=full");
    auto rs = readTrace(d.file("t.trcxml"));
    // The header, the opening tag and the closing tag make three, so the indexing below stays in
    // range.
    ASSERT_GE(rs.size(), 3u);
    EXPECT_EQ(rs[0].raw, "<?xml version=\"1.0\"?>");
    EXPECT_EQ(rs[1].raw, "<TRACE>");
    EXPECT_EQ(rs.back().raw, "</TRACE>");
    for (const std::string &p : undefinedReferences(rs))
        ADD_FAILURE() << p;
    const std::string got = normalise(rs);
    const std::string path = std::string(KO_GOLDEN_DIR) + "/" + c.name + ".trcxml";
    // Being set is enough, whatever the value, even an empty one. The checks above have already
    // run, so a rewrite still reports a bad frame or an undefined reference; just the comparison
    // is skipped.
    if (std::getenv("KO_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << got;
        return;
    }
    EXPECT_EQ(got, readText(path)) << "golden " << path << " (KO_UPDATE_GOLDEN=1 rewrites it)";
}

const GoldenCase kCases[] = {
    {"full_static", "mode=full", ""},
    {"full_relocatable", "mode=full", "ID_STYLE=relocatable\n"},
    {"full_static_and_relocatable", "mode=full", "ID_STYLE=staticAndRelocatable\n"},
    {"noobj_static", "mode=noObjectCorrelation", ""},
    {"noobj_flags_flipped", "mode=noObjectCorrelation",
     "TIMESTAMPS=false\nTICKET=false\nCOLLATION_VALUES=true\nTRACE_IDREFS=true\nTHREAD_CPU_TIME=true\n"
     "OBJ_ALLOC_IS_ARRAY=false\nOPTIONS=false\nFILTERS=false\nCONTEXT_FLOW=true\n"},
    {"full_flags_flipped", "mode=full",
     "ID_STYLE=staticAndRelocatable\nCOLLATION_VALUES=true\nOBJ_ALLOC_IS_ARRAY=false\nUNREFERENCED_SYMBOLS=true\n"
     "STACK_INFORMATION=normal\n"},
};

INSTANTIATE_TEST_SUITE_P(Scripted, Golden, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GoldenCase> &i) { return std::string(i.param.name); });

} // namespace

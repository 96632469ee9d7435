// The rewriter against real JVMs: the hard shapes run instrumented with a
// recording hook class under -Xverify:all and log exactly the expected
// entries and exits, and a whole module's classes pass the verifier after
// rewriting, on each installed JDK.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "rewriter.h"

namespace fs = std::filesystem;

namespace {

// Each path becomes one parameter of BciJdk. A path without bin/java is skipped in SetUp and does
// not fail, so the list may name a JDK that the machine lacks.
const char *kJdks[] = {"/usr/lib/jvm/java-17-openjdk-amd64", "/usr/lib/jvm/temurin-25-jdk-amd64"};

// Runs a shell command and returns its stdout and stderr as one string. The pipe is read to its
// end before pclose, so a child with much output cannot block on a full pipe. *status receives the
// raw wait status, not the exit code: an exit code of 1 arrives as 256 on Linux, so callers should
// only compare it with 0.
std::string run(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = st;
    return out;
}

// Owns a fresh directory for one test. mkdtemp replaces the Xs in place, so the template has to be
// a writable array. The destructor removes the whole tree, so files in it must be read while the
// object lives.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/kobci.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Totals of one rewriteTree call. A class that is neither in rewritten nor in failed was left as
// it was. firstError is taken from the stats whatever the result of the class, so it can explain
// skipped methods as well as a failed class.
struct RewriteCount {
    unsigned classes = 0, rewritten = 0, failed = 0, methods = 0, skipped = 0;
    std::string firstError;
};

// Rewrites every class below `in` into `out`, every method included, with
// ids counted from 1; names[id] = "Simple.method".
RewriteCount rewriteTree(const fs::path &in, const fs::path &out, std::map<uint32_t, std::string> &names) {
    RewriteCount c;
    uint32_t next = 1;
    for (const auto &e : fs::recursive_directory_iterator(in)) {
        if (!e.is_regular_file()) continue;
        fs::path rel = fs::relative(e.path(), in), dst = out / rel;
        // The path relative to `in` is kept because java finds a class by its package directory:
        // in/a/B.class is written to out/a/B.class.
        fs::create_directories(dst.parent_path());
        if (e.path().extension() != ".class") continue;
        std::ifstream f(e.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
        std::string cls = kobci::classNameOf(data, bytes.size());
        // Without a separator find_last_of returns npos, and npos + 1 is 0, so the whole name
        // stays: "Shapes" stays "Shapes", while "a/B$C" becomes "C".
        std::string simple = cls.substr(cls.find_last_of("/$") + 1);
        kobci::Bytes result;
        kobci::RewriteStats st;
        auto r = kobci::instrumentClass(data, bytes.size(), "kojvmpi/Hook",
                                        [&](std::string_view name, std::string_view) {
                                            // The name is stored under the id that is handed out
                                            // next. The counter runs on across classes, so one map
                                            // names the methods of the whole tree and no id is
                                            // used twice.
                                            names[next] = simple + "." + std::string(name);
                                            return next++;
                                        },
                                        result, &st);
        ++c.classes;
        c.methods += st.methods;
        c.skipped += st.skipped;
        if (!st.error.empty() && c.firstError.empty()) c.firstError = cls + ": " + st.error;
        if (r == kobci::RewriteResult::Failed) ++c.failed;
        std::ofstream o(dst, std::ios::binary);
        if (r == kobci::RewriteResult::Rewritten) {
            ++c.rewritten;
            o.write(reinterpret_cast<const char *>(result.data()), static_cast<std::streamsize>(result.size()));
        } else {
            // A class that was not rewritten is written with its original bytes, so the output
            // tree can serve as a complete class path.
            o << bytes;
        }
    }
    return c;
}

// ">12@" -> ">Shapes.sync@" using the id map.
std::string named(const std::string &log, const std::map<uint32_t, std::string> &names) {
    // Only the sign and the digits belong to the match. A character after them, such as @ or c, is
    // copied with the text between two matches and so survives the renaming.
    static const std::regex num("([<>^])([0-9]+)");
    std::string out;
    auto begin = std::sregex_iterator(log.begin(), log.end(), num);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        out += log.substr(last, it->position() - last);
        auto found = names.find(static_cast<uint32_t>(std::stoul((*it)[2])));
        // An id without a name is printed as ?12, so it shows up in the comparison instead of
        // disappearing.
        out += (*it)[1].str() + (found != names.end() ? found->second : "?" + (*it)[2].str());
        last = it->position() + it->length();
    }
    return out + log.substr(last);
}

std::map<std::string, std::string> scenarios(const std::string &output, const std::map<uint32_t, std::string> &names) {
    std::map<std::string, std::string> m;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(": ");
        // Keeps lines of the form "name: log" whose first space is the one after the colon: "sync:
        // >12@ <12" is stored under sync, but "some text: x" is dropped because a space comes
        // before its colon. A later line with the same name replaces the earlier one.
        if (colon != std::string::npos && line.find(' ') > colon) m[line.substr(0, colon)] = named(line.substr(colon + 2), names);
    }
    return m;
}

class BciJdk : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and gtest then does not run the test body.
        if (!fs::exists(fs::path(GetParam()) / "bin/java")) GTEST_SKIP() << GetParam() << " not installed";
    }
    std::string java() const { return std::string(GetParam()) + "/bin/java"; }
};

TEST_P(BciJdk, HardShapesRunVerifiedWithExactHookCalls) {
    TempDir tmp;
    std::map<uint32_t, std::string> names;
    RewriteCount c = rewriteTree(fs::path(KO_BCI_CLASSES) / "shapes", tmp.path, names);
    // Failed classes and skipped methods must be ruled out first: they would run without hook
    // calls, and the logs below would differ for a reason that is hard to see there.
    ASSERT_EQ(c.failed, 0u) << c.firstError;
    ASSERT_EQ(c.skipped, 0u) << c.firstError;
    ASSERT_GT(c.rewritten, 5u);
    int status = 0;
    // The hook directory is on the class path because the rewritten classes were told to call
    // kojvmpi/Hook.
    std::string out = run(java() + " -Xverify:all -cp " + tmp.path.string() + ":" + KO_BCI_CLASSES + "/hook Shapes", &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_NE(out.find("ALL OK"), std::string::npos) << out;
    auto s = scenarios(out, names);
    // The scenario lambdas are lambda$main$N of Shapes; what they call is the point.
    auto body = [&](const std::string &name) {
        // Drops the first and the last word, which are the scenario lambda's own entry and exit:
        // ">L >A <A <L" becomes ">A <A". A missing scenario gives an empty string, which then
        // fails the comparison.
        std::string v = s[name];
        size_t a = v.find(' '), b = v.rfind(' ');
        return a == std::string::npos || a == b ? std::string() : v.substr(a + 1, b - a - 1);
    };
    EXPECT_EQ(body("exceptions"),
              ">Shapes.outer >Shapes.middle >Shapes.thrower >Shapes.thrower >Shapes.thrower <Shapes.thrower "
              "<Shapes.thrower <Shapes.thrower >Shapes.check <Shapes.check <Shapes.middle <Shapes.outer "
              ">Shapes.check <Shapes.check");
    // ^ marks the point where the super(...) call has returned, so it follows the exit of
    // Base.<init>. compute runs before Base.<init> is entered, so its pair lies between the entry
    // and ^.
    EXPECT_EQ(body("ctor"),
              ">Derived.<init>c >Derived.compute <Derived.compute >Base.<init>c ^Base.<init> <Base.<init> "
              "^Derived.<init> <Derived.<init> >Shapes.check <Shapes.check");
    // There is no ^ and no Base.<init>, since the constructor ends before it reaches its
    // super(...) call. Its exit must be logged all the same.
    EXPECT_EQ(body("ctorFail"),
              ">Derived.<init>c >Derived.fail <Derived.fail <Derived.<init> >Shapes.check <Shapes.check");
    // One Derived constructor delegates to another, so the inner ^ and exit are complete before
    // the outer ^ appears.
    EXPECT_EQ(body("ctorThis"),
              ">Derived.<init>c >Derived.<init>c >Derived.compute <Derived.compute >Base.<init>c ^Base.<init> "
              "<Base.<init> ^Derived.<init> <Derived.<init> ^Derived.<init> >Shapes.check <Shapes.check "
              "<Derived.<init> >Shapes.check <Shapes.check");
    EXPECT_EQ(body("ctorThrows"),
              ">Throws.<init>c >Base.<init>c ^Base.<init> <Base.<init> ^Throws.<init> <Throws.<init> "
              ">Shapes.check <Shapes.check");
    // No handler may cover a super(...) call that throws (the verifier
    // rejects any frame for it): the constructor calls no exit hook, and
    // the layer reports its exit from the stack at the next event.
    EXPECT_EQ(body("superThrows"),
              ">SuperThrows.<init>c >Checked.<init>c ^Checked.<init> <Checked.<init> "
              ">Shapes.check <Shapes.check >LibraryThrows.<init>c >Shapes.check <Shapes.check");
    EXPECT_EQ(body("sync"),
              ">Shapes.<init>c ^Shapes.<init> <Shapes.<init> >Shapes.sync@ <Shapes.sync >Shapes.check <Shapes.check "
              ">Shapes.sync@ <Shapes.sync >Shapes.check <Shapes.check");
    EXPECT_EQ(body("record"),
              ">Point.<init>c ^Point.<init> <Point.<init> >Point.sum@ <Point.sum >Point.<init>c ^Point.<init> <Point.<init> >Point.equals@ <Point.equals >Point.toString@ "
              "<Point.toString >Shapes.check <Shapes.check");
    EXPECT_EQ(body("default"), ">Greeter.of <Greeter.of >Greeter.greet@ >Greeter.lambda$of$0 <Greeter.lambda$of$0 "
                               "<Greeter.greet >Shapes.check <Shapes.check");
    // The 7 is the number the Java compiler gave this lambda, so adding or moving lambdas in
    // Shapes.main can change the expected text.
    EXPECT_EQ(body("lambda"), ">Shapes.lambda$main$7 >Shapes.helper <Shapes.helper <Shapes.lambda$main$7 >Shapes.check "
                              "<Shapes.check");
    std::string big = s["big"];
    EXPECT_NE(big.find(">Shapes.big <Shapes.big >Shapes.big <Shapes.big"), std::string::npos) << big;
    // Every entry has its exit, the switches' included (a throwing
    // super(...) call apart, above).
    for (auto &[k, v] : s) {
        if (k == "superThrows") continue;
        size_t in = 0, outs = 0;
        // The signs in <init> do not disturb the count: ">Base.<init>c" holds two > and one <, and
        // "<Base.<init>" holds the reverse, so a matched pair adds three to both sides.
        for (char ch : v) in += ch == '>', outs += ch == '<';
        EXPECT_EQ(in, outs) << k << ": " << v;
    }
}

TEST_P(BciJdk, ModuleClassesPassTheVerifierAfterRewriting) {
    TempDir tmp;
    // The two directories are siblings, so the recursive walk over the extracted classes does not
    // meet the files it writes.
    fs::path extracted = tmp.path / "in", rewritten = tmp.path / "out";
    int status = 0;
    std::string out = run(std::string(GetParam()) + "/bin/jimage extract --dir " + extracted.string() +
                              " --include 'regex:/jdk.compiler/.*' " + GetParam() + "/lib/modules",
                          &status);
    ASSERT_EQ(status, 0) << out;
    std::map<uint32_t, std::string> names;
    RewriteCount c = rewriteTree(extracted / "jdk.compiler", rewritten, names);
    EXPECT_EQ(c.failed, 0u) << c.firstError;
    EXPECT_GT(c.rewritten, 1000u);
    // The + 1 lets the strict comparison hold when nothing was skipped, even with a method count
    // of zero: 0 < 1.
    EXPECT_LT(c.skipped * 100, c.methods + 1) << c.firstError; // fewer than 1 % of the methods left alone
    out = run(java() + " -Xverify:all -cp " + KO_BCI_CLASSES + "/tools:" + KO_BCI_CLASSES + "/hook VerifyAll " +
              rewritten.string(), &status);
    ASSERT_EQ(status, 0) << out;
    std::smatch m;
    // The match refers to characters inside `out`, so `out` must not change as long as m is read.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("verified=([0-9]+) unresolved=([0-9]+) bad=([0-9]+)"))) << out;
    EXPECT_EQ(m[3].str(), "0") << out;
    EXPECT_GT(std::stoi(m[1]), 1000) << out;
    std::cout << out << "rewritten " << c.rewritten << " of " << c.classes << " classes, " << c.methods
              << " methods, " << c.skipped << " left alone\n";
}

#ifdef KO_BCI_TOGGLE_DIR
// Through the layer: a class switched out and in again by a new verdict and
// Reinstrument reports events from the next call on, and as long as it is
// out its bytes at load are the file's (the class is loaded while in).
TEST_P(BciJdk, ReinstrumentSwitchesAClassOutAndInOnTheNextCall) {
    std::string dir = std::string(KO_BCI_CLASSES) + "/toggle";
    int status = 0;
    // The text after -Xrunkobcitoggle: reaches the agent as its options. It is the class directory
    // itself, whose files the agent compares with the loaded bytes.
    std::string out = run("env LD_LIBRARY_PATH=" KO_BCI_TOGGLE_DIR " " + java() + " -Xverify:all -Xrunkobcitoggle:" + dir +
                              " -cp " + dir + " ko.bcitest.Toggle",
                          &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("in=20 out=0 again=20 s=165"), std::string::npos) << out;
    // Loaded included: rewritten; retransformed out: the original bytes again.
    size_t a = out.find("hook ko/bcitest/Toggle$Work rewritten\n");
    // Each search starts at the previous hit, so the three lines must appear in this order. After
    // a miss the start is npos, and the next search misses too.
    size_t b = out.find("hook ko/bcitest/Toggle$Work original\n", a);
    size_t c = out.find("hook ko/bcitest/Toggle$Work rewritten\n", b);
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos) << out;
}
#endif

INSTANTIATE_TEST_SUITE_P(Jdks, BciJdk, ::testing::ValuesIn(kJdks));

} // namespace

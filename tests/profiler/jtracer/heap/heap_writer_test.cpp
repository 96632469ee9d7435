// The optimized heap dump writer driven directly: file naming and
// numbering over cycles, the byte format, event files, finishing, a failed
// pass 1, the 8-bit generation, and the failure codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <tuple>
#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include "heap_writer.h"
#include "ko_jvmpi_scripted.h"
#include "scripted_run.h"

using namespace jtracer;
using jtracertest::ScratchDir;
using kojvmpi::HeapDumpBuilder;

namespace {

class FakeSource : public DumpSource {
public:
    std::map<uint32_t, DumpClassInfo> classes;
    std::vector<std::string> diagnostics;
    std::function<void()> duringDump; // runs while a dump file is being written
    int classInfo(uint32_t id, DumpClassInfo &out) override {
        if (duringDump)
            std::exchange(duringDump, nullptr)();
        auto it = classes.find(id);
        if (it == classes.end())
            return 1;
        out = it->second;
        return 0;
    }
    void diagnostic(const char *text) override { diagnostics.emplace_back(text); }
};

struct Rig {
    ScratchDir dir;
    FakeSource source;
    HeapFileWriter writer;
    HeapDumpProcessor processor{writer, source};
    std::string dump;
    explicit Rig(int perCycle = 2) : writer(settings(perCycle)) {
        source.classes[100] = {"ko/heap/Node", 1, 1};
        dump = HeapDumpBuilder()
                   .rootJavaFrame(200, 5, 1)
                   .classDump(100, 0, {300}, {201}, 16, {{1, JVMPI_LONG, std::string(8, '\1')}})
                   .instanceDump(200, 100, {201})
                   .instanceDump(201, 100, {0})
                   .primArrayDump(202, 3, JVMPI_BYTE)
                   .bytes();
    }
    HeapFileSettings settings(int perCycle) {
        HeapFileSettings s;
        s.directory = dir.path();
        s.prefix = "optHeap";
        s.dumpsPerCycle = perCycle;
        s.processId = 4242;
        s.mhz = 1234;
        return s;
    }
    int write() { return writer.dump(processor, dump.data(), dump.data() + dump.size()); }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (auto &e : std::filesystem::directory_iterator(dir.path()))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
uint32_t le32(const std::string &s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

// The file's (stamp, cycle, file) parts.
struct Name {
    std::string stamp;
    int cycle, file;
};
Name parse(const std::string &f) {
    static const std::regex re(R"(optHeap\.(\d{8}\.\d{6})\.0000004242\.(\d{2,})\.(\d{2,})\.trchoh)");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(f, m, re)) << f;
    return m.empty() ? Name{"", -1, -1} : Name{m[1], std::stoi(m[2]), std::stoi(m[3])};
}

TEST(HeapWriter, CyclesNumberTheirFilesAndShareOneStamp) {
    Rig r;
    ASSERT_EQ(r.write(), 0);
    ASSERT_EQ(r.write(), 0);
    EXPECT_EQ(r.writer.state(), HeapFileWriter::kIdle);
    auto cycle0 = r.files();
    ASSERT_EQ(cycle0.size(), 4u);
    std::set<std::string> stamps;
    for (size_t i = 0; i < 4; ++i) {
        Name n = parse(cycle0[i]);
        EXPECT_EQ(n.cycle, 0);
        EXPECT_EQ(n.file, static_cast<int>(i));
        stamps.insert(n.stamp);
    }
    EXPECT_EQ(stamps.size(), 1u);
    ASSERT_EQ(r.write(), 0); // the third dump starts cycle 01
    auto all = r.files();
    ASSERT_EQ(all.size(), 7u); // + 00, 01 and the open event file 02 of cycle 01
    EXPECT_EQ(parse(all[4]).cycle, 1);
    EXPECT_EQ(parse(all[4]).file, 0);
    EXPECT_EQ(parse(all[6]).file, 2);

    // File 00: the header only.
    std::string h = slurp(r.dir.file(cycle0[0]));
    ASSERT_EQ(h.size(), kHeapFileHeaderSize);
    EXPECT_EQ(h[0], '\x6f');
    EXPECT_EQ(h[1], '\x0b');
    EXPECT_EQ(h[5], '\x0b');
    EXPECT_EQ(le32(h, 21), 1234u);
    EXPECT_NEAR(static_cast<double>(le32(h, 37)), static_cast<double>(time(nullptr)), 60.0);
    EXPECT_EQ(h.substr(2, 3), std::string(3, '\0'));
    // File 01: one Q record for the class dump, then the P record.
    std::string d = slurp(r.dir.file(cycle0[1]));
    const std::string name = "ko/heap/Node";
    ASSERT_EQ(d.size(), 1 + 4 + 2 + name.size() + 12 + 17 + r.dump.size());
    EXPECT_EQ(d[0], 'Q');
    EXPECT_EQ(le32(d, 1), 100u);
    EXPECT_EQ(static_cast<unsigned char>(d[5]) | (static_cast<unsigned char>(d[6]) << 8), int(name.size()));
    EXPECT_EQ(d.substr(7, name.size()), name);
    size_t p = 7 + name.size();
    EXPECT_EQ(le32(d, p), 1u);      // reference-typed statics
    EXPECT_EQ(le32(d, p + 4), 1u);  // interfaces
    EXPECT_EQ(le32(d, p + 8), 16u); // instance size
    p += 12;
    EXPECT_EQ(d[p], 'P');
    EXPECT_EQ(d.substr(p + 1, 8), std::string(8, '\0'));
    EXPECT_EQ(le32(d, p + 9), 4u);
    EXPECT_EQ(le32(d, p + 13), r.dump.size());
    EXPECT_EQ(d.substr(p + 17), r.dump);
    // File 02: no event arrived, so an empty event file.
    EXPECT_EQ(slurp(r.dir.file(cycle0[2])), "");
}

TEST(HeapWriter, EventFilesHoldMovesAndFreesInRecordsOfAThousandIds) {
    Rig r;
    ASSERT_EQ(r.processor.objectFreed(1), 0); // state 0: dropped
    ASSERT_EQ(r.write(), 0);
    for (uint32_t i = 0; i < 2500; ++i)
        ASSERT_EQ(r.processor.objectFreed(1000 + i), 0);
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(r.processor.objectMoved(i, i + 50), 0);
    ASSERT_EQ(r.processor.classUnloaded(7), 0); // only while a dump file is written: dropped
    const std::string eventFile = r.dir.file(r.writer.currentFileName());
    ASSERT_EQ(r.write(), 0);
    std::string e = slurp(eventFile);
    // e(1000) e(1000) written when the buffer filled, then R(10) and e(500) at the dump.
    std::vector<std::pair<char, uint32_t>> records;
    std::vector<uint32_t> freed;
    for (size_t p = 0; p < e.size();) {
        const char tag = e[p];
        const uint32_t n = le32(e, p + 1);
        records.emplace_back(tag, n);
        const size_t ids = tag == 'R' ? 2 * n : n;
        for (size_t i = 0; tag == 'e' && i < ids; ++i)
            freed.push_back(le32(e, p + 5 + 4 * i));
        if (tag == 'R') {
            EXPECT_EQ(le32(e, p + 5 + 8 * 3 + 4), 53u); // the fourth pair's new id
        }
        p += 5 + 4 * ids;
        ASSERT_LE(p, e.size());
    }
    const std::vector<std::pair<char, uint32_t>> want = {{'e', 1000}, {'e', 1000}, {'R', 10}, {'e', 500}};
    EXPECT_EQ(records, want);
    ASSERT_EQ(freed.size(), 2500u);
    for (uint32_t i = 0; i < 2500; ++i)
        ASSERT_EQ(freed[i], 1000 + i);
}

TEST(HeapWriter, FinishAfterTheFirstDumpDeletesTheEventFile) {
    Rig r;
    ASSERT_EQ(r.write(), 0);
    r.processor.objectFreed(5);
    ASSERT_EQ(r.files().size(), 3u);
    ASSERT_EQ(r.writer.finish(r.processor), 0);
    auto f = r.files();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(parse(f[0]).file, 0);
    EXPECT_EQ(parse(f[1]).file, 1);
    EXPECT_EQ(r.writer.state(), HeapFileWriter::kIdle);
    EXPECT_EQ(r.processor.generation(), 0);
    ASSERT_EQ(r.write(), 0); // a new cycle
    EXPECT_EQ(r.writer.cycle(), 1);
    EXPECT_EQ(r.writer.fileNumber(), 2);
}

TEST(HeapWriter, AFailedFirstPassLeavesADumpFileWithoutItsDumpRecord) {
    Rig r;
    r.dump = HeapDumpBuilder().classDump(100, 0, {300}, {0}, 16, {}).raw("\x42").bytes();
    ASSERT_EQ(r.write(), 0);
    std::string d = slurp(r.dir.file(r.files()[1]));
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0], 'Q');
    EXPECT_EQ(d.find('P', 1 + 4 + 2 + 12), std::string::npos);
    ASSERT_EQ(r.source.diagnostics.size(), 1u);
    EXPECT_EQ(r.source.diagnostics[0], "heap dump that the JVM gave us is corrupt!");
    // A class the source does not know fails the pass too; so does a cut record.
    r.dump = HeapDumpBuilder().classDump(999, 0, {}, {}, 16, {}).bytes();
    ASSERT_EQ(r.write(), 0);
    r.dump = HeapDumpBuilder().instanceDump(200, 100, {201}).bytes().substr(0, 12);
    ASSERT_EQ(r.write(), 0);
    EXPECT_EQ(r.source.diagnostics.size(), 3u);
}

TEST(HeapWriter, TheGenerationWrapsAfter255AndShortensThatCycle) {
    Rig r(3);
    r.dump = HeapDumpBuilder().primArrayDump(202, 3, JVMPI_BYTE).bytes();
    for (int i = 0; i < 255; ++i)
        ASSERT_EQ(r.write(), 0);
    EXPECT_EQ(r.writer.cycle(), 85); // 255 = 3 x 85
    EXPECT_EQ(r.writer.state(), HeapFileWriter::kIdle);
    ASSERT_EQ(r.write(), 0); // generation 0: a multiple of 3, so a cycle of one dump
    EXPECT_EQ(r.processor.generation(), 0);
    EXPECT_EQ(r.writer.cycle(), 86);
    EXPECT_EQ(r.writer.state(), HeapFileWriter::kIdle);
    ASSERT_EQ(r.write(), 0);
    EXPECT_EQ(r.writer.state(), HeapFileWriter::kBetweenDumps);
}

// What the writer reported it could not create: (path, errno, event file).
std::vector<std::tuple<std::string, int, bool>> g_openFailures;
void recordOpenFailure(const char *path, int error, bool eventFile) { g_openFailures.emplace_back(path, error, eventFile); }

// The work directory removed inside a cycle: the dump being written still
// completes, the event file after it cannot be created (code 2, reported
// once), events meanwhile are dropped without failing, and the cycle goes
// on with the next file number once the directory is back.
TEST(HeapWriter, AWorkDirectoryRemovedInsideACycleFailsOnlyTheFilesItCannotHold) {
    g_openFailures.clear();
    Rig r(3);
    HeapFileSettings s = r.writer.settings();
    s.openFailed = recordOpenFailure;
    r.writer.setSettings(s);
    ASSERT_EQ(r.write(), 0);
    r.source.duringDump = [&] { std::filesystem::remove_all(r.dir.path()); };
    EXPECT_EQ(r.write(), 2); // dump 2 is in the removed directory's file 03; event file 04 fails
    ASSERT_EQ(g_openFailures.size(), 1u);
    EXPECT_EQ(std::get<0>(g_openFailures[0]), r.dir.path() + "/" + r.writer.currentFileName());
    EXPECT_EQ(std::get<1>(g_openFailures[0]), ENOENT);
    EXPECT_TRUE(std::get<2>(g_openFailures[0]));
    EXPECT_EQ(parse(r.writer.currentFileName()).file, 4);
    EXPECT_EQ(r.processor.objectFreed(7), 0);
    EXPECT_EQ(r.processor.objectMoved(7, 8), 0);
    // Still gone at the next dump: its file cannot be created either.
    EXPECT_EQ(r.write(), 2);
    ASSERT_EQ(g_openFailures.size(), 2u);
    EXPECT_FALSE(std::get<2>(g_openFailures[1]));
    // Back again: the third dump of the cycle gets its own number, 05.
    std::filesystem::create_directories(r.dir.path());
    EXPECT_EQ(r.write(), 0);
    EXPECT_EQ(r.writer.state(), HeapFileWriter::kIdle);
    auto files = r.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(parse(files[0]).file, 5);
    EXPECT_EQ(g_openFailures.size(), 2u);
}

TEST(HeapWriter, FailureCodes) {
    {
        Rig r;
        HeapFileSettings s = r.writer.settings();
        s.directory = r.dir.file("missing");
        s.openFailed = recordOpenFailure;
        g_openFailures.clear();
        r.writer.setSettings(s);
        EXPECT_EQ(r.write(), 2);
        ASSERT_EQ(g_openFailures.size(), 1u);
        EXPECT_EQ(std::get<1>(g_openFailures[0]), ENOENT);
        s.directory = r.dir.path();
        s.prefix = std::string(600, 'x'); // a name longer than 511 bytes
        r.writer.setSettings(s);
        EXPECT_EQ(r.write(), 2);
        ASSERT_EQ(g_openFailures.size(), 2u);
        EXPECT_EQ(std::get<1>(g_openFailures[1]), ENAMETOOLONG);
        EXPECT_EQ(std::get<0>(g_openFailures[1]).size(), r.dir.path().size() + 1 + 600 + 40);
    }
    // A full disk (a file size limit here): code 1. In a child, as the
    // limit applies to the whole process.
    Rig r;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim{100, 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::string big;
        for (int i = 0; i < 100; ++i)
            big += HeapDumpBuilder().primArrayDump(202, 3, JVMPI_BYTE).bytes();
        r.dump = big; // 1000 bytes: the dump record passes the limit
        _exit(r.write());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

} // namespace

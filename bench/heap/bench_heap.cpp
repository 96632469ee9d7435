// bench_heap: time and peak memory of a level-1 heap dump analysis and of
// an optimized heap dump file, for a heap of N small objects (a linked
// list, default 1 000 000), each as a ratio to a plain pass that reads every
// record of the same dump bytes once, measured in the same run.
//
//   bench_heap [objects]
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "agent.h"
#include "heap.h"
#include "heap_cursor.h"
#include "heap_writer.h"
#include "ko_jvmpi_scripted.h"
#include "startup.h"

using Clock = std::chrono::steady_clock;

namespace {

// Resident set high-water mark in KiB; reset() restarts it from the
// current size (clear_refs "5").
long peakKiB() {
    // The line looks like "VmHWM:   5120 kB". The key is six characters long, so atol starts right
    // after it, skips the blanks and stops at the unit. If the line is missing, the result is 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}
long rssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}
// Writes to the process's own clear_refs, so the high-water mark covers only what runs after this
// call.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Measure {
    double seconds = 0;
    long extraKiB = 0; // peak above the resident size at the start
};

// Runs f once and returns its wall time and memory growth. The mark is reset before the resident
// size is read, so a peak from an earlier measurement cannot count towards this one.
template <class F>
Measure measure(F &&f) {
    resetPeak();
    const long before = rssKiB();
    const auto t0 = Clock::now();
    f();
    Measure m;
    // The elapsed time is taken before peakKiB() opens and parses /proc, which keeps that work out
    // of the timing.
    m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    m.extraKiB = peakKiB() - before;
    return m;
}

// Reads each record of the dump once.
uint64_t plainPass(const std::string &dump) {
    // The cursor reads straight from the string's bytes, so the string has to outlive the pass.
    jtracer::DumpCursor in(dump.data(), dump.data() + dump.size());
    uint64_t sum = 0;
    uint8_t type;
    uint32_t id, cls, count, v;
    while (!in.atEnd() && in.u1(type)) {
        // Only instance records are expected. Another record type or a truncated header ends the
        // pass early.
        if (type != jtracer::kDumpInstance || !in.id(id) || !in.id(cls) || !in.u4(count))
            break;
        // count is a length in bytes and each value read is a 32-bit id, so a count of 4 gives one
        // round. The read is part of the condition, so a short record stops the loop too.
        for (uint32_t i = 0; i < count / 4 && in.id(v); ++i)
            sum += v;
        sum += id;
    }
    return sum;
}

// Answers every class id with the same name and two zeros, which is enough because each object in
// this dump is of the one class.
class Source final : public jtracer::DumpSource {
public:
    int classInfo(uint32_t, jtracer::DumpClassInfo &out) override {
        out = {"bench/Node", 0, 0};
        return 0;
    }
};

} // namespace

int main(int argc, char **argv) {
    const uint32_t n = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
    char tmpl[] = "/tmp/bench_heap_XXXXXX";
    const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";

    kojvmpi::ScriptedVm vm;
    JNIEnv *main = vm.addThread("main");
    const uint32_t node = vm.addClass({"bench/Node", "Node.java", 0, {}, {}, {{"next", "Lbench/Node;"}}});
    std::vector<uint32_t> ids(n);
    // The ids are kept because the same ones are announced as allocations and then written into
    // the dump.
    for (uint32_t i = 0; i < n; ++i)
        ids[i] = vm.addObject(node, 16);
    const std::string options = "server=standalone,mode=heap,file=" + dir + "/t.trcxml,filters=" + dir +
                                "/none.txt,profile=" + dir + "/none.pro";
    if (vm.load(JVM_OnLoad, options.c_str()) != 0) {
        std::fprintf(stderr, "bench_heap: the agent did not load\n");
        return 1;
    }
    vm.threadStart(main);
    vm.initDone(main);
    for (uint32_t id : ids)
        vm.objectAlloc(main, id);
    kojvmpi::HeapDumpBuilder b;
    // Each object holds one reference, to its successor. With n = 3 the records point 0 to 1, 1 to
    // 2, and the last holds 0, which ends the list.
    for (uint32_t i = 0; i < n; ++i)
        b.instanceDump(ids[i], node, {i + 1 < n ? ids[i + 1] : 0});
    const std::string dump = b.bytes();
    std::printf("heap: %u objects, dump %zu bytes\n", n, dump.size());

    // Warm-up, then the baseline.
    volatile uint64_t sink = plainPass(dump);
    // The volatile sink receives the sum, so the compiler cannot drop a pass whose result is
    // otherwise unused.
    Measure plain = measure([&] { sink = sink + plainPass(dump); });
    jtracer::agentState().heapDumpCount.store(1);
    Measure analysis = measure([&] {
        jtracer::heapAnalyseLevel1(dump.data(), dump.data() + dump.size(), "default", nullptr, 0);
    });
    Source source;
    jtracer::HeapFileSettings s;
    s.directory = dir;
    jtracer::HeapFileWriter writer(s);
    jtracer::HeapDumpProcessor processor(writer, source);
    // Only the dump call is timed; finish() runs after the measurement has ended.
    Measure optimized = measure([&] { writer.dump(processor, dump.data(), dump.data() + dump.size()); });
    writer.finish(processor);

    // Seconds to nanoseconds per object: 0.005 s for 1,000,000 objects gives 5.0 ns.
    const double perRecordNs = plain.seconds * 1e9 / n;
    std::printf("plain pass:        %8.3f ms (%.1f ns per record), peak +%ld KiB\n", plain.seconds * 1e3,
                perRecordNs, plain.extraKiB);
    // Memory is converted from KiB to bytes before dividing: a growth of 15,625 KiB over 1,000,000
    // objects is 16.00 bytes each.
    std::printf("level-1 analysis:  %8.3f ms (%.1f ns per object), %.1fx the plain pass, peak +%ld KiB "
                "(%.2f bytes per object)\n",
                analysis.seconds * 1e3, analysis.seconds * 1e9 / n, analysis.seconds / plain.seconds,
                analysis.extraKiB, analysis.extraKiB * 1024.0 / n);
    std::printf("optimized dump:    %8.3f ms (%.1f ns per object), %.1fx the plain pass, peak +%ld KiB "
                "(%.2f bytes per object)\n",
                optimized.seconds * 1e3, optimized.seconds * 1e9 / n, optimized.seconds / plain.seconds,
                optimized.extraKiB, optimized.extraKiB * 1024.0 / n);
    vm.shutDown(main);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}

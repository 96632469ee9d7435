// bench_kotrace [MB] [TRACE]: writes a synthetic trace of MB megabytes (default
// 256) or takes TRACE, then measures in the same run, each the median of
// three passes over the file in the page cache:
//   wc -l           lines per second (one record per line)
//   SAX count       a bare SAX pass that only counts elements
//   kotrace summary the program, reading and analysing every record
// and prints records per second with the ratios to the two baselines, and
// the peak RSS of kotrace summary.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "trace_fixture.h"
#include "trace_reader.h"

namespace {

double seconds(const std::function<void()> &fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median3(const std::function<void()> &fn) {
    std::vector<double> t{seconds(fn), seconds(fn), seconds(fn)};
    std::sort(t.begin(), t.end());
    return t[1];
}

// Runs argv with standard output to /dev/null; returns the child's peak RSS in KiB.
long run(const std::vector<std::string> &argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_kotrace: %s failed\n", argv[0].c_str());
        std::exit(1);
    }
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv) {
    unsigned long long mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    std::string path;
    char dir[] = "/tmp/bench-kotrace-XXXXXX";
    bool own = argc <= 2;
    if (own) {
        if (mkdtemp(dir) == nullptr) return 1;
        path = std::string(dir) + "/large.trcxml";
        std::printf("writing a %llu MB synthetic trace...\n", mb);
        kotrace_test::writeLargeTrace(path, mb << 20);
    } else {
        path = argv[2];
    }
    struct stat st {};
    stat(path.c_str(), &st);
    run({"wc", "-l", path});  // into the page cache

    int64_t elements = 0;
    double wc = median3([&] { run({"wc", "-l", path}); });
    double sax = median3([&] { elements = kotrace::countElements(path); });
    long rss = 0;
    double kt = median3([&] { rss = run({KOTRACE_BIN, "summary", path}); });
    double records = static_cast<double>(elements - 1);  // less the root element
    double mbytes = static_cast<double>(st.st_size) / 1e6;
    std::printf("trace: %s, %.1f MB, %.0f records\n", path.c_str(), mbytes, records);
    std::printf("%-18s %10.3f s %12.0f records/s %9.1f MB/s\n", "wc -l", wc, records / wc, mbytes / wc);
    std::printf("%-18s %10.3f s %12.0f records/s %9.1f MB/s\n", "SAX count", sax, records / sax, mbytes / sax);
    std::printf("%-18s %10.3f s %12.0f records/s %9.1f MB/s\n", "kotrace summary", kt, records / kt, mbytes / kt);
    std::printf("ratio kotrace summary / SAX count: %.2f\n", sax / kt);
    std::printf("ratio kotrace summary / wc -l:     %.3f\n", wc / kt);
    std::printf("peak RSS of kotrace summary: %ld KiB\n", rss);
    if (own) {
        unlink(path.c_str());
        rmdir(dir);
    }
    return 0;
}

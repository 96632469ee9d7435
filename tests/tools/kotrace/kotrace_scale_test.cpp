// A large synthetic trace is summarised in bounded memory: the peak resident
// size of `kotrace summary` does not grow with the trace's size.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include "temp_dir.h"
#include "trace_fixture.h"

namespace kotrace_test {
namespace {

// Runs `kotrace summary path`; returns its peak RSS in KiB, or -1.
long peakRssOfSummary(const std::string &path, const std::string &outPath) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execl(KOTRACE_BIN, KOTRACE_BIN, "summary", path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

TEST(KotraceScale, summaryOfAnEightTimesLargerTraceNeedsNoMoreMemory) {
    TempDir dir;
    std::string small = dir.file("small.trcxml"), large = dir.file("large.trcxml");
    uint64_t smallRecords = writeLargeTrace(small, 8ull << 20);
    uint64_t largeRecords = writeLargeTrace(large, 64ull << 20, false);  // and in the data-channel form
    struct stat st {};
    ASSERT_EQ(stat(large.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 60ll << 20);
    long smallRss = peakRssOfSummary(small, dir.file("small.out"));
    long largeRss = peakRssOfSummary(large, dir.file("large.out"));
    ASSERT_GT(smallRss, 0);
    ASSERT_GT(largeRss, 0);
    RecordProperty("small_records", std::to_string(smallRecords));
    RecordProperty("large_records", std::to_string(largeRecords));
    RecordProperty("small_peak_rss_kib", std::to_string(smallRss));
    RecordProperty("large_peak_rss_kib", std::to_string(largeRss));
    std::printf("peak RSS: %ld KiB for %llu records, %ld KiB for %llu records\n", smallRss,
                static_cast<unsigned long long>(smallRecords), largeRss,
                static_cast<unsigned long long>(largeRecords));
    EXPECT_LT(largeRss, smallRss + 8 * 1024) << "memory grows with the trace";
    EXPECT_LT(largeRss, 64 * 1024);
}

}  // namespace
}  // namespace kotrace_test

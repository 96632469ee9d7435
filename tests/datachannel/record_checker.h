// Checks the records of the data-channel test agent (records.h) as they
// arrive from a data socket or a log file: each record must be the next
// one of its producer, byte for byte. Header-only, for the tests.
#ifndef KO_DATACHANNEL_RECORD_CHECKER_H
#define KO_DATACHANNEL_RECORD_CHECKER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ko_e2e.h"
#include "records.h"

namespace dctest {

// Checks a stream of records against what the producers wrote: each record
// is the next one of its producer, byte for byte.
class RecordChecker {
public:
    explicit RecordChecker(uint32_t producers) : next_(producers, 0) {}

    void feed(const char *data, std::size_t length) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++records_;
        uint32_t producer = length > 0 ? static_cast<uint32_t>(static_cast<unsigned char>(data[0]) - 'A') : ~0u;
        if (producer >= next_.size()) {
            fail("record " + std::to_string(records_) + " of length " + std::to_string(length) +
                 " names no producer");
            return;
        }
        std::string expected = dctest::record(producer, next_[producer]);
        if (expected.size() != length || std::memcmp(expected.data(), data, length) != 0) {
            fail("record " + std::to_string(records_) + ": expected record " + std::to_string(next_[producer]) +
                 " of producer " + std::to_string(producer) + " (" + std::to_string(expected.size()) +
                 " bytes), got " + std::to_string(length) + " bytes \"" +
                 std::string(data, length < 40 ? length : 40) + "\"");
            return;
        }
        ++next_[producer];
    }

    void fail(const std::string &why) {
        if (errors_++ == 0) firstError_ = why;
    }

    testing::AssertionResult matches(const std::vector<uint32_t> &written) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (errors_ != 0)
            return testing::AssertionFailure() << errors_ << " bad records; first: " << firstError_;
        for (std::size_t p = 0; p < written.size(); ++p)
            if (next_[p] != written[p])
                return testing::AssertionFailure() << "producer " << p << ": " << next_[p] << " of " << written[p]
                                                   << " records arrived";
        return testing::AssertionSuccess() << records_ << " records";
    }

    uint64_t records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

private:
    std::mutex mutex_;
    std::vector<uint32_t> next_;
    uint64_t records_ = 0;
    uint64_t errors_ = 0;
    std::string firstError_;
};

// The log file holds every unit without its header, each ended by a line feed.
inline void checkLogFile(const std::string &path, RecordChecker &checker) {
    std::string content = koe2e::readFile(path);
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            checker.fail("the file ends without a line feed");
            return;
        }
        checker.feed(content.data() + start, end - start);
        start = end + 1;
    }
}

}  // namespace dctest

#endif

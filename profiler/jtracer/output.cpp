// output.cpp: the record builder's buffers, and sending a record to the
// file sink (output_file.cpp) or the data channel.
#include "output.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "agent.h"
#include "clock.h"
#include "commands.h"
#include "output_file.h"
#include "output_staging.h"

namespace jtracer {

// ------------------------------------------------------------------ builder

namespace {
// A record may grow this far while it is built; beyond, it is only measured.
constexpr size_t kBuildLimit = kMaxRecordLength + 64;
} // namespace

// The agent's own record (no environment) is shared by the threads that
// write the trace head, the shut-down records and heap dumps; those, and
// builders without a thread record, build in a buffer of the calling thread
// so that two of them never share one. A thread builds one record at a time.
// The buffer is allocated on a thread's first use, not kept in the thread's
// static storage: the library is loaded into a running process, where the
// static thread-local space left for such libraries is a few hundred bytes.
namespace {
struct OwnBuffer {
    char *bytes = nullptr;
    ~OwnBuffer() {
        free(bytes);
        bytes = nullptr;
    }
};
thread_local OwnBuffer t_ownBuffer;
} // namespace

RecordBuilder::RecordBuilder(ThreadRecord *thread) {
    if (thread && thread->buffer && thread->env) {
        buf_ = thread->buffer;
    } else {
        if (!t_ownBuffer.bytes) {
            t_ownBuffer.bytes = static_cast<char *>(malloc(kRecordBufferSize));
            if (!t_ownBuffer.bytes) fatalOutOfMemory();
        }
        buf_ = t_ownBuffer.bytes;
    }
    cap_ = kRecordBufferSize;
}

RecordBuilder::~RecordBuilder() {
    if (heap_) free(heap_);
}

bool RecordBuilder::grow(size_t count) {
    size_t need = pos_ + count;
    if (need > kBuildLimit) return false;
    size_t capacity = std::min(kBuildLimit, std::max(need, cap_ * 4));
    char *bigger = static_cast<char *>(malloc(capacity));
    if (!bigger) fatalOutOfMemory();
    memcpy(bigger, buf_, pos_);
    free(heap_);
    heap_ = bigger;
    buf_ = bigger;
    cap_ = capacity;
    return true;
}

void RecordBuilder::planCutAndRestart() {
    // The same cap for every text value, as large as lets the record fit:
    // short values stay whole, the long ones share what is left.
    size_t lengths[kMaxTexts];
    size_t total = 0;
    for (int i = 0; i < texts_; ++i) {
        lengths[i] = textLen_[i];
        total += textLen_[i];
    }
    size_t fixed = pos_ > total ? pos_ - total : 0;
    size_t remaining = fixed < kMaxRecordLength ? kMaxRecordLength - fixed : 0;
    std::sort(lengths, lengths + texts_);
    size_t cap = 0;
    bool found = false;
    for (int i = 0; i < texts_; ++i) {
        size_t left = static_cast<size_t>(texts_ - i);
        if (lengths[i] * left > remaining) {
            cap = remaining / left;
            found = true;
            break;
        }
        remaining -= lengths[i];
    }
    textCap_ = found ? cap : 0; // 0: the fixed part alone is too long
    pos_ = 0;
    texts_ = 0;
}

// ------------------------------------------------------------------- sending

bool outputHasChannel() { return agentState().channelOpen.load(std::memory_order_acquire); }

bool outputSuspended() { return agentState().suspended.load(std::memory_order_relaxed); }

bool outputSendStaged(const char *record, size_t length) {
    if (length > kMaxRecordLength) return false;
    if (fileSinkAppend(record, length)) return true;
    return channelWrite(KOTRANSPORT_BYTES, record, static_cast<uint16_t>(length));
}

bool outputSendAlways(const char *record, size_t length) {
    stagingFlushOwn(); // the thread's staged records come before this one
    return outputSendStaged(record, length);
}

bool outputSend(const char *record, size_t length) {
    if (outputSuspended()) return false;
    return outputSendAlways(record, length);
}

void outputFragment(ThreadRecord *, const char *bytes, size_t length) {
    if (!bytes || outputSuspended()) return;
    if (length > kMaxRecordLength) {
        // Cut before a UTF-8 continuation byte run, at a character start.
        length = kMaxRecordLength;
        while (length > 0 && (static_cast<unsigned char>(bytes[length]) & 0xC0) == 0x80) --length;
    }
    outputSend(bytes, length);
}

} // namespace jtracer

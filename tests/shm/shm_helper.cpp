// shm_helper.cpp: the second process of the koshm tests. It attaches to
// segments and channels made by the test process and acts on them:
//   attach <resource> <key>          attach, report, wait for stdin EOF, detach
//   peek <resource> <key>            print the text the fixed area points to
//   alloc <resource> <key> <rounds>  allocate, check and free sub-blocks
//   write <channel> <end> <len>...   write records, then end: stop|detach|exit
//   produce <channel> <threads> <ms> stress producers; prints per-thread counts
//   produce-batches <channel> <threads> <ms>  the same, in batches of 1 to 32
//   abandon <channel>                create a channel and exit without destroying it
//   hold <resource> <key> <attach|table> <pid|one>
//                                    attach, take the lock (state = own pid
//                                    or 1), print "held", keep it until EOF
//   drain <channel> <batches>        drain with a batch callback; prints
//                                    "B <first> <last>" (the first 4 payload
//                                    bytes of the batch's first and last
//                                    record) for <batches> batches, then
//                                    "BLOCKED" and never returns from the next
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "koshm.h"
#include "shm_test_util.h"

using namespace shmtest;

namespace {

void waitForEof() {
    char c;
    while (read(0, &c, 1) > 0) {
    }
}

int cmdAttach(const char *res, uint32_t key) {
    ossIPCMemHandle *h = nullptr;
    int32_t rc = ossIPCMemAttach(&h, res, key, nullptr);
    printf("rc %d\n", rc);
    if (rc != 0) return 0;
    printf("count %u pid %u\n", attachCount(h), headerOf(h)->lastAttachPid);
    fflush(stdout);
    waitForEof();
    printf("detach %d\n", ossIPCMemDetach(h));
    return 0;
}

int cmdPeek(const char *res, uint32_t key) {
    ossIPCMemHandle *h = nullptr;
    if (ossIPCMemAttach(&h, res, key, nullptr) != 0) return 2;
    uint32_t offset;
    std::memcpy(&offset, ossIPCMemGetFixed(h), 4);
    const char *text = static_cast<const char *>(ossIPCMemOffset2Blk(h, offset));
    printf("text %s\n", text != nullptr ? text : "(null)");
    ossIPCMemDetach(h);
    return 0;
}

// Allocates sub-blocks of varying sizes, fills each with this process's
// byte, checks them all and frees them, round after round.
int cmdAlloc(const char *res, uint32_t key, int rounds) {
    ossIPCMemHandle *h = nullptr;
    if (ossIPCMemAttach(&h, res, key, nullptr) != 0) return 2;
    const uint8_t mark = static_cast<uint8_t>(getpid());
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        std::vector<std::pair<uint8_t *, uint32_t>> blocks;
        for (uint32_t i = 0; i < 16; ++i) {
            uint32_t size = 1 + (i * 37 + r * 11) % 300;
            void *p = nullptr;
            if (ossIPCMemAllocBlk(h, size, &p) != 0) continue;
            std::memset(p, mark, size);
            blocks.emplace_back(static_cast<uint8_t *>(p), size);
        }
        for (auto &[p, size] : blocks) {
            for (uint32_t i = 0; i < size; ++i) ok = ok && p[i] == mark;
            ossIPCMemFreeBlk(h, p);
        }
    }
    printf("%s\n", ok ? "ok" : "bad");
    ossIPCMemDetach(h);
    return 0;
}

int cmdWrite(const char *channel, const std::string &end, int argc, char **argv) {
    RamboHandle *h = nullptr;
    int32_t rc = ko_attachToShm(channel, &h);
    if (rc != 0) {
        printf("attach %d\n", rc);
        return 2;
    }
    for (int i = 0; i < argc; ++i) {
        std::vector<uint8_t> r = makeRecord(1, static_cast<uint32_t>(i), static_cast<uint32_t>(atoi(argv[i])));
        if (ossRamboMultiSlotCopy(h, r.data(), static_cast<uint32_t>(r.size())) != 0) return 3;
    }
    printf("written\n");
    fflush(stdout);
    if (end == "exit") _exit(0);  // gone without detaching, as a crashed agent
    if (end == "detach") {
        // Detach without asking the consumer to stop.
        ossIPCMemDetach(h->segment);
        h->segment = nullptr;
        h->controlBlock = nullptr;
        return ko_stopFlushingShm(&h);
    }
    return ko_stopFlushingShm(&h);
}

int cmdProduce(const char *channel, uint32_t threads, int millis, bool batches) {
    RamboHandle *h = nullptr;
    if (ko_attachToShm(channel, &h) != 0) return 2;
    std::vector<uint32_t> counts(threads, 0);
    std::vector<std::thread> workers;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    for (uint32_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            uint32_t k = 0;
            while (std::chrono::steady_clock::now() < until) {
                if (batches) {
                    const uint32_t next = writeStressBatch(h, t, k);
                    if (next == k) break;
                    k = next;
                    continue;
                }
                std::vector<uint8_t> r = stressRecord(t, k);
                if (ossRamboMultiSlotCopy(h, r.data(), static_cast<uint32_t>(r.size())) != 0) break;
                ++k;
            }
            counts[t] = k;
        });
    }
    for (auto &w : workers) w.join();
    for (uint32_t t = 0; t < threads; ++t) printf("thread %u %u\n", t, counts[t]);
    fflush(stdout);
    return ko_stopFlushingShm(&h);
}

int cmdAbandon(const char *channel) {
    static RamboHandle h{};
    int32_t rc = ossRamboCreate(channel, 0x20000, 0, 0, &h, nullptr, nullptr);
    printf("rc %d\n", rc);
    fflush(stdout);
    _exit(0);
}

int cmdHold(const char *res, uint32_t key, const std::string &which, const std::string &value) {
    ossIPCMemHandle *h = nullptr;
    if (ossIPCMemAttach(&h, res, key, nullptr) != 0) return 2;
    ossSegmentHeader *hdr = headerOf(h);
    uint32_t *state = which == "table" ? &hdr->tableLock.state : &hdr->attachLock.state;
    const uint32_t mine = value == "one" ? 1u : static_cast<uint32_t>(getpid());
    uint32_t expected = 0;
    while (!__atomic_compare_exchange_n(state, &expected, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        expected = 0;
        usleep(100);
    }
    printf("held\n");
    fflush(stdout);
    waitForEof();
    __atomic_store_n(state, 0u, __ATOMIC_RELEASE);
    ossIPCMemDetach(h);
    return 0;
}

struct DrainState {
    int batches;
};

int32_t reportBatch(const ossRamboRecord *records, uint32_t count, void *user) {
    auto *state = static_cast<DrainState *>(user);
    if (state->batches-- <= 0) {
        printf("BLOCKED\n");
        fflush(stdout);
        for (;;) pause();
    }
    uint32_t first, last;
    std::memcpy(&first, records[0].data, 4);
    std::memcpy(&last, records[count - 1].data, 4);
    printf("B %u %u\n", first, last);
    fflush(stdout);
    return 0;
}

int cmdDrain(const char *channel, int batches) {
    RamboHandle *h = nullptr;
    if (ko_attachToShm(channel, &h) != 0) return 2;
    DrainState state{batches};
    printf("drain %d\n", ossRamboFlushToBatchFunc(h, reportBatch, &state));
    return ko_stopFlushingShm(&h);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 64;
    const std::string cmd = argv[1];
    int rc = 64;
    if (cmd == "attach" && argc == 4) rc = cmdAttach(argv[2], static_cast<uint32_t>(atoi(argv[3])));
    else if (cmd == "peek" && argc == 4) rc = cmdPeek(argv[2], static_cast<uint32_t>(atoi(argv[3])));
    else if (cmd == "alloc" && argc == 5) rc = cmdAlloc(argv[2], static_cast<uint32_t>(atoi(argv[3])), atoi(argv[4]));
    else if (cmd == "write" && argc >= 4) rc = cmdWrite(argv[2], argv[3], argc - 4, argv + 4);
    else if ((cmd == "produce" || cmd == "produce-batches") && argc == 5)
        rc = cmdProduce(argv[2], static_cast<uint32_t>(atoi(argv[3])), atoi(argv[4]), cmd == "produce-batches");
    else if (cmd == "abandon") rc = cmdAbandon(argv[2]);
    else if (cmd == "hold" && argc == 6)
        rc = cmdHold(argv[2], static_cast<uint32_t>(atoi(argv[3])), argv[4], argv[5]);
    else if (cmd == "drain" && argc == 4) rc = cmdDrain(argv[2], atoi(argv[3]));
    fflush(stdout);
    return rc;
}

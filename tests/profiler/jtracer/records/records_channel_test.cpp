// Records through a real shared-memory data channel: another process writes
// records with the writers into a ring that this process drains as the
// daemon's flusher does; each unit is one whole record, without separator.
#include "records_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "koshm.h"
#include "kotransport.h"
#include "output.h"
#include "trace_check.h"

using namespace jtracer;

namespace jttest {
namespace {

// Passes records from a forked writer process through a shared-memory ring to a draining thread in
// the parent, which collects them in Drained. The fork comes first, so the child inherits the
// fixture's tables while the parent has not yet started its drain thread. The child then waits on
// a pipe until the parent has created the ring and seen it draining. The parent checks the
// collected units only after the child has exited and the drain thread has been joined.
struct Drained {
    std::vector<std::string> units;
    bool ok = true;
};

int32_t keepUnit(const void *data, int32_t length, void *user) {
    auto &d = *static_cast<Drained *>(user);
    uint32_t kind = 0, unitLength = 0;
    // The header must decode, its kind must be bytes, and its length plus the header size must
    // equal the bytes delivered; so a callback never gets part of a unit or two at once.
    if (kotransport_decodeUnitHeader(data, static_cast<uint32_t>(length), &kind, &unitLength) != 1 ||
        kind != KOTRANSPORT_BYTES || unitLength + KOTRANSPORT_UNIT_HEADER_SIZE != static_cast<uint32_t>(length)) {
        // The failure is only remembered here and checked on the main thread after the join; the
        // return value is the same as for a good unit.
        d.ok = false;
        return 0;
    }
    d.units.emplace_back(static_cast<const char *>(data) + KOTRANSPORT_UNIT_HEADER_SIZE, unitLength);
    return 0;
}

TEST_F(RecordsTest, DataChannelCarriesWholeRecordsWithoutSeparator) {
    outputCloseFile(); // records go to the channel when no file is open
    options().standalone = false;
    options().enabled = true;
    // Timestamps differ from run to run and would break the exact comparison of the methodExit
    // text below.
    options().setFlag(OPT_TIMESTAMPS, false);
    // The process id keeps the ring names of test processes running at the same time apart.
    std::string name = "jtrT" + std::to_string(getpid());
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        char byte;
        // The child has closed its own copy of the write end, so if the parent goes away the read
        // returns 0 instead of blocking forever, and the child exits with 2.
        if (::read(go[0], &byte, 1) != 1) _exit(2);
        RamboHandle *ring = nullptr;
        if (ko_attachToShm(name.c_str(), &ring) != 0) _exit(3);
        AgentState &a = agentState();
        a.channel = KOTransportChannel{KOTRANSPORT_SHM, reinterpret_cast<uintptr_t>(ring)};
        a.channelOpen.store(true);
        StackFrame *f = pushFrame(thread);
        f->method = method;
        // This single call yields six units: the thread, class, object and method definitions that
        // the entry refers to go out ahead of it.
        writeMethodEntry(thread, f, 0);
        writeMethodExit(thread, f, 0);
        a.suspended = true;
        writeMethodExit(thread, f, 0); // suspended: not sent
        a.suspended = false;
        std::string big(5000, 'b');
        writeFragment(thread, big.data(), big.size());
        a.channelOpen.store(false);
        ko_stopFlushingShm(&ring);
        _exit(0);
    }
    ::close(go[0]);
    RamboHandle ring{};
    ASSERT_EQ(ossRamboCreate(name.c_str(), 0x40000, 0, 0, &ring, nullptr, nullptr), 0);
    Drained drained;
    std::thread drain([&] { ossRamboFlushToFunc(&ring, keepUnit, &drained); });
    // Waits up to 10000 steps of 1 ms, about ten seconds, for the drain thread to set its flag, so
    // the child does not write before the ring is being read.
    for (int i = 0; i < 10000 && (__atomic_load_n(&ring.controlBlock->flags, __ATOMIC_ACQUIRE) & RAMBO_FLAG_DRAINING) == 0;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    drain.join();
    // The ring is released only now, when neither the child nor the drain thread can still be
    // using it.
    ossRamboDestroy(&ring);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(drained.ok);
    std::vector<std::string> names;
    for (const std::string &u : drained.units) {
        EXPECT_TRUE(u.ends_with("/>") || u == std::string(5000, 'b')) << "no separator after a record: " << u;
        names.push_back(elementName(u));
    }
    // The empty name at the end belongs to the raw fragment, which has no element. A second
    // methodExit would mean that the suspended write got through.
    std::vector<std::string> want = {"threadStart", "classDef", "objAlloc", "classDef", "methodDef",
                                     "methodEntry", "methodExit", ""};
    EXPECT_EQ(names, want);
    ASSERT_EQ(drained.units.size(), want.size());
    EXPECT_EQ(drained.units[6], expand("<methodExit threadIdRef=\"{t}\" methodIdRef=\"{m}\" classIdRef=\"{c}\" ticket=\"1\"/>"));
    EXPECT_EQ(drained.units.back().size(), 5000u) << "a long fragment is one unit";
}

} // namespace
} // namespace jttest

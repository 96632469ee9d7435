// The loop: wait for the tick (napping in 500 ms steps while more than two
// seconds remain, so that a changed period or a finish is seen soon), send
// the observations, then the wanted part of the counter tree.
#include "monitor_loop.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "clock.h"

namespace perfwatch {
namespace {

// Drives perfwatch's periodic sending. runLoop waits for each tick under the control map's
// settings; while monitoring is on it sends the observations and then, if a tree was requested,
// the descriptors not sent before. Both go through the one output buffer, which send hands to the
// communications library and empties. While monitoring is off, a tick instead resets the tree
// state, so that the next start describes the counters afresh.
constexpr size_t kFlushThreshold = 10240;
constexpr int64_t kNapMs = 500;
constexpr int64_t kLongWaitMs = 2000;

void send(LoopState &state) {
    OutputBuffer &out = *state.output;
    state.communications->sendMessage(out.data(), 0, static_cast<int>(out.length()));
    state.bytesSent += out.length();
    out.clear();
}

// Called before an element is appended, so a message ends with a whole element and holds at most
// 10,240 bytes plus one element.
void flushIfFull(LoopState &state) {
    if (state.output->length() > kFlushThreshold) send(state);
}

void sendObservations(LoopState &state) {
    // Taken once, so all observations of a tick carry the same time.
    const std::string time = epochMillisText();
    int count = 0;
    char **results = state.resource->getResults(&count);
    if (state.verbose)
        std::printf("NUMRESULTS = %d, results=%08" PRIXPTR "\n", count, reinterpret_cast<uintptr_t>(results));
    for (int i = 0; results != nullptr && i < count; ++i) {
        if (results[i] == nullptr) continue;
        flushIfFull(state);
        const char *fields[2];
        splitEntry(results[i], 2, fields);
        // The escaped temporaries live until this statement ends, which keeps their c_str()
        // pointers valid during the append.
        state.output->append("<ContiguousObservation memberDescriptor=\"%s\" time=\"%s\" value=\"%s\" />\n",
                             escapeXml(fields[0]).c_str(), time.c_str(), escapeXml(fields[1]).c_str());
        if (state.verbose) std::printf("--[%s,%s]--\n", fields[0], fields[1]);
    }
    // Sends the remainder; a tick without results still sends a message, of length 0.
    send(state);
}

// Picks one of eight layouts: f[5] decides the element name, an empty f[0] omits the parent
// attribute, and an empty f[3] gives a self-closing element without a description.
void appendDescriptor(LoopState &state, const char **f) {
    // Only the exact text "0" makes a plain Descriptor; an empty field counts as a counter.
    const bool counter = std::string(f[5]) != "0";
    const bool hasParent = f[0][0] != '\0';
    const bool hasDescription = f[3][0] != '\0';
    const std::string parent = escapeXml(f[0]), id = escapeXml(f[1]), name = escapeXml(f[2]),
                      description = escapeXml(f[3]);
    OutputBuffer &out = *state.output;
    if (hasParent && hasDescription) {
        if (counter)
            out.append("<CounterDescriptor parent=\"%s\" id=\"%s\" name=\"%s\" >\n<description>%s</description>\n"
                       "</CounterDescriptor>\n", parent.c_str(), id.c_str(), name.c_str(), description.c_str());
        else
            out.append("<Descriptor parent=\"%s\" id=\"%s\" name=\"%s\" >\n<description>%s</description>\n"
                       "</Descriptor>\n", parent.c_str(), id.c_str(), name.c_str(), description.c_str());
    } else if (hasParent) {
        if (counter)
            out.append("<CounterDescriptor parent=\"%s\" id=\"%s\" name=\"%s\" />\n", parent.c_str(), id.c_str(),
                       name.c_str());
        else
            out.append("<Descriptor parent=\"%s\" id=\"%s\" name=\"%s\" />\n", parent.c_str(), id.c_str(),
                       name.c_str());
    } else if (hasDescription) {
        if (counter)
            out.append("<CounterDescriptor id=\"%s\" name=\"%s\" >\n<description>%s</description>\n"
                       "</CounterDescriptor>\n", id.c_str(), name.c_str(), description.c_str());
        else
            out.append("<Descriptor id=\"%s\" name=\"%s\" >\n<description>%s</description>\n</Descriptor>\n",
                       id.c_str(), name.c_str(), description.c_str());
    } else {
        if (counter)
            out.append("<CounterDescriptor id=\"%s\" name=\"%s\" />\n", id.c_str(), name.c_str());
        else
            out.append("<Descriptor id=\"%s\" name=\"%s\" />\n", id.c_str(), name.c_str());
    }
}

void sendTree(LoopState &state) {
    // Cleared before the tree is fetched, so that a request arriving during the work stays set for
    // a later tick.
    dcmap_put(state.control, DC_TREE_REQUESTED, 0);
    int count = 0;
    char **tree = state.resource->getTree(&count);
    for (int i = 0; tree != nullptr && i < count; ++i) {
        if (tree[i] == nullptr) continue;
        // Split first: the expanded map holds ids as the controller received
        // them, i.e. after the in-place replacement.
        const char *f[6];
        splitEntry(tree[i], 6, f);
        // An entry without a parent is a root and goes out with the first tree; others need their
        // parent's id at 1 in the expanded map.
        const bool wanted = (state.firstTree && f[0][0] == '\0') || dcmap_get(state.expanded, f[0]) == 1;
        if (!wanted) continue;
        flushIfFull(state);
        // Expanding a second branch walks the whole tree again; this keeps descriptors already
        // sent from being repeated.
        if (dcmap_contains(state.sent, f[1])) continue;
        dcmap_put(state.sent, f[1], 1);
        appendDescriptor(state, f);
        if (state.verbose) std::printf("%s, %s, %s, (help), %s\n", f[0], f[1], f[2], f[4]);
    }
    state.firstTree = false;
    // The tree is owned here: the entries the loop skipped are freed too, and free accepts the
    // null ones.
    for (int i = 0; tree != nullptr && i < count; ++i) std::free(tree[i]);
    std::free(tree);
    send(state);
    // count covers the whole tree, skipped entries included, and bytesSent runs on from the start
    // of the loop, observations included.
    if (state.verbose)
        std::printf("%d descriptors, total bytes = %dk\n\n", count, static_cast<int>(state.bytesSent / 1000));
}

}  // namespace

void runLoop(LoopState &state) {
    int64_t tick = clockMs();
    for (;;) {
        if (dcmap_get(state.control, DC_FINISHED) != 0) return;
        int64_t wait = dcmap_get(state.control, DC_WAITTIME);
        // Read before the wait, so a request made during the wait is served one tick later.
        const bool treeRequested = dcmap_get(state.control, DC_TREE_REQUESTED) != 0;
        state.output->clear();
        int64_t napTarget = clockMs();
        // With a wait of 3000 and little time used, two naps leave about 2000 ms, which are then
        // slept in one piece.
        while (tick + wait - clockMs() > kLongWaitMs) {
            if (dcmap_get(state.control, DC_FINISHED) != 0) break;
            // Advancing a fixed target instead of sleeping 500 ms from now keeps oversleeping from
            // adding up.
            napTarget += kNapMs;
            sleepUntil(napTarget);
            wait = dcmap_get(state.control, DC_WAITTIME);
        }
        // The break above leaves only the nap loop; this check ends the run without the last sleep
        // and another send.
        if (dcmap_get(state.control, DC_FINISHED) != 0) return;
        tick += wait;
        sleepUntil(tick);
        // The next period counts from the actual wake-up, so a late tick is not made up for by a
        // burst of short ones.
        tick = clockMs();
        if (dcmap_get(state.control, DC_MONITORING) != 0) {
            sendObservations(state);
            if (treeRequested) sendTree(state);
        } else {
            // Roots, the tree request and the sent ids are all reset together; with the old ids
            // kept, the roots would be skipped as already sent.
            state.firstTree = true;
            dcmap_put(state.control, DC_TREE_REQUESTED, 1);
            dcmap_clear(state.sent);
            dcmap_clear(state.second);
        }
    }
}

}  // namespace perfwatch

// perfwatch's timed loop between the resource and communications libraries.
#pragma once

#include <cstdint>

#include "elements.h"
#include "libraries.h"

namespace perfwatch {

struct LoopState {
    const ResourceLibrary *resource = nullptr;
    const CommunicationsLibrary *communications = nullptr;
    DC_Map *control = nullptr;
    DC_Map *second = nullptr;
    DC_Map *expanded = nullptr;
    DC_Map *sent = nullptr;  // ids of descriptors already sent
    OutputBuffer *output = nullptr;
    bool verbose = false;
    bool firstTree = true;   // the next tree sends the roots too
    uint64_t bytesSent = 0;
};

// Runs ticks until DC_FINISHED is set.
void runLoop(LoopState &state);

}  // namespace perfwatch

// jvm_spawn.h: runs java with the agent's directory on LD_LIBRARY_PATH and,
// optionally, sends a signal once the program printed a given line.
#pragma once

#include <string>
#include <vector>

#include "jvm_run.h"

namespace jtracertest {

struct SpawnOptions {
    std::string signalAfter; // a stdout line to wait for before signalling
    int signal = 0;
    std::vector<std::string> env; // extra NAME=value entries
};

kojvmpitest::RunResult spawnJava(const kojvmpitest::Jdk &jdk, const std::vector<std::string> &args,
                                 const std::string &dir, const SpawnOptions &opt = {});

} // namespace jtracertest

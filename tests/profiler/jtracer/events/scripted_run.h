// scripted_run.h: the agent loaded into a scripted VM with a world of
// threads, classes and objects that the tests drive.
#pragma once

#include <string>
#include <vector>

#include "ko_jvmpi_scripted.h"
#include "trace_reader.h"

namespace jtracertest {

// A temporary directory, removed with its files.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &text) const;

private:
    std::string path_;
};

// The agent's process-wide state is rebuilt by each load; this drops what
// a previous load left (tables, abort handler).
void resetAgentForTest();

// A small known program on the scripted VM.
struct World {
    kojvmpi::ScriptedVm vm;
    JNIEnv *main = nullptr, *alpha = nullptr;
    uint32_t recurse = 0, widget = 0, string = 0; // class ids
    uint32_t down = 0, spin = 0, widgetInit = 0, length = 0; // method ids
    uint32_t w1 = 0, w2 = 0, str = 0, ints = 0; // object ids

    World();
    ~World();
    // Loads the agent with the options; the JVM start result.
    int load(const std::string &options);
    // The whole program: threads, entries/exits, allocations, a GC, shutdown.
    void runProgram(bool receivers);
};

} // namespace jtracertest

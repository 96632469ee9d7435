// A small extension library for the agent's tests: counts the thread-start
// events it sees (before the agent's own handler) and the commands its hook
// receives, and publishes the init block's contents.
#include <cstring>

#include "extension.h"

namespace {
int g_threadStarts = 0;
int g_commands = 0;
ExtensionInitBlock g_block;

void onThreadStart(JVMPI_Event *, void **threadWord) {
    ++g_threadStarts;
    if (threadWord)
        *threadWord = &g_threadStarts; // the slot is the extension's
}

void onCommand(Command *) { ++g_commands; }
} // namespace

extern "C" __attribute__((visibility("default"))) void agent_extension_init(ExtensionInitBlock *block) {
    g_block = *block;
    block->setCommandHook(onCommand);
    block->registerEventHandler(JVMPI_EVENT_THREAD_START, onThreadStart);
}

extern "C" __attribute__((visibility("default"))) int test_extension_counts(int *threadStarts, int *commands,
                                                                            ExtensionInitBlock *block) {
    *threadStarts = g_threadStarts;
    *commands = g_commands;
    *block = g_block;
    return 0;
}

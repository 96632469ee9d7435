// kobind internals: the per-agent state behind a KOBindHandle, shared by the
// registration, pipe reader, listener and message sources.
#ifndef KOBIND_BINDING_STATE_H
#define KOBIND_BINDING_STATE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kobind.h"

namespace ko::bind {

// The name of the daemon's master pipe.
inline constexpr const char *kMasterPipeName = "komaster";
// How often registration is retried while no daemon answers.
inline constexpr int kRegisterRetryMs = 1000;
// Commands kept for delivery at most; later ones are dropped (and counted).
inline constexpr std::size_t kMaxQueuedCommands = 65536;

// Result of an internal step: 0, or the last-error major to report.
struct [[nodiscard]] Status {
    uint32_t major = 0;
    uint32_t minor = 0;
    bool failed = false;
    bool ok() const { return !failed; }
    static Status success() { return Status{}; }
    static Status failure(uint32_t major, uint32_t minor) { return Status{major, minor, true}; }
};

// Commands waiting for the listener thread, and the thread itself.
struct CommandQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Command *> commands;  // owned; released with ko_destroyCommand
    bool started = false;            // kobind_startListener was called
    bool stopping = false;
    std::size_t dropped = 0;
    std::thread thread;
    std::thread::id threadId;
};

struct State : std::enable_shared_from_this<State> {
    KOBindHandle *handle = nullptr;
    KOBindCommandHandler handler = nullptr;
    bool standalone = false;

    std::atomic<bool> stopping{false};
    std::atomic<bool> registered{false};
    std::atomic<bool> daemonConnected{false};  // the daemon holds the agent's pipe

    // Guards everything below that is not atomic.
    std::mutex mutex;
    std::condition_variable wake;  // the registrar's sleep
    KO_PIPE pipe = KO_INVALID_PIPE;
    bool unavailableAnnounced = false;
    bool kick = false;  // makes the registrar try again at once
    bool pipeFailureReported = false;
    bool deregistered = false;
    std::thread reader;
    std::thread registrar;
    std::atomic<bool> registrarDone{false};  // its body has returned
    std::atomic<bool> readerDone{false};     // the pipe reader's body has returned

    // The configuration: the current list, and every list and node id ever
    // handed out (kept until deregistration so returned pointers stay valid).
    std::atomic<KOBindConfigEntry *> configuration{nullptr};
    std::vector<KOBindConfigEntry *> configurations;
    std::atomic<const char *> nodeId{""};
    std::vector<std::unique_ptr<std::string>> nodeIds;

    CommandQueue queue;
};

// The state behind a handle; null for a handle kobind did not make
// (registry.cpp).
std::shared_ptr<State> lookup(KOBindHandle *handle);

// ---- messages to the daemon (master_pipe.cpp)

// Encodes message and writes it to the master pipe (open, write, close), in
// order with every other message of this process.
Status sendToDaemon(const Message *message);
// CMD_REGISTER_AGENT / CMD_AGENT_INACTIVE for this agent.
Status sendRegistration(State &state);
Status sendInactive(State &state);
// True when a daemon serves the master pipe (a refused or missing pipe is
// not served; a busy one is).
bool daemonPresent();

// ---- strings (strings.cpp)

// A KOSTRING holding a copy of count bytes, always with a NUL-terminated
// block (also for count 0), released with ko_destroyKOSTRING.
KOSTRING makeString(const void *bytes, std::size_t count);
KOSTRING makeText(const char *text);

// ---- configuration (configuration.cpp)

// Keeps the configuration a CMD_AGENT_CONFIGURATION carries.
void storeConfiguration(State &state, const KOCmdAgentConfiguration &configuration);
// Releases every configuration list (deregistration).
void releaseConfigurations(State &state);

// ---- delivery (listener.cpp)

// Queues a command for the handler (takes it over).
void enqueueCommand(State &state, Command *command);
// Queues CMD_CONTROLLER_AVAILABLE / CMD_CONTROLLER_UNAVAILABLE.
void enqueueNotice(State &state, uint32_t tag);
// Stops the listener thread and drops what it has not delivered.
void stopListener(State &state);

// ---- the agent's pipe (agent_pipe.cpp)

// Creates the agent's pipe when it does not exist yet and starts its reader.
// Called with state.mutex held.
Status ensureAgentPipe(State &state);
// Wakes and ends the reader; it closes the pipe itself. A reader that does
// not end within the bound is left to finish on its own (detached).
void stopAgentPipe(State &state, std::chrono::milliseconds bound = std::chrono::seconds(5));
// At the end of the process: closes the pipe, which wakes the reader
// wherever it waits on it (the pipe's directory may be gone by then, so it
// cannot be woken through a connection of its own), and joins the reader
// when it ends within the bound, else detaches it.
void closeAgentPipeAtExit(State &state, std::chrono::milliseconds bound);

// ---- registration (registrar.cpp)

// One registration attempt; announces unavailability on the first failure
// of a series.
void attemptRegistration(State &state);
// Starts the thread that retries pipe creation and registration.
void startRegistrar(State &state);
// Wakes and joins the registrar; with a bound, one that has not ended by then
// (blocked in a call to the daemon) is detached instead.
void stopRegistrar(State &state);
void stopRegistrar(State &state, std::chrono::milliseconds bound);
// The daemon dropped its connection to the agent's pipe (or has not made
// one since registering): find out whether it has gone, and if so announce
// it and start registering again.
void connectionEnded(State &state);

// Joins t unless it is the calling thread (which is then detached).
void joinOrDetach(std::thread &t);

}  // namespace ko::bind

#endif

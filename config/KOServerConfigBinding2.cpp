// Service start and stop: the process-wide root, serviceconfig.xml, the service log, plug-ins and the active configuration.
#include "activation.h"
#include "configfile.h"
#include "koconfig.h"
#include "modeltext.h"
#include "readerstate.h"
#include "servicelog.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Starts and stops the service around one process-wide configuration root. Start checks and parses
// serviceconfig.xml into that root, opens the log, loads the plug-ins and then activates the
// chosen configuration. The parser keeps its position in a shared ReaderState, which must be reset
// before a start reads anything. Plug-in files go through the same parser and the same state, so
// loadPluginByName saves the position and puts it back, and can be entered again while an outer
// plug-in is still being read.
#define KO_LOG(severity, ...) ko_logServiceMessage("KOServerConfigBinding2", __LINE__, severity, __VA_ARGS__)

namespace koconfig {
namespace {

constexpr const char *kServiceConfigFile = "/serviceconfig.xml";
// Plug-ins requiring plug-ins: deeper chains than this are refused.
constexpr std::size_t kMaxPluginNesting = 64;

// Owned here. Creating a new root frees this one, so pointers handed out earlier then dangle.
AgentControllerConfiguration *g_root = nullptr;

// A name sits in loading while its file is read and moves to loaded on success. A failed plug-in
// ends in neither, so a later request tries it again.
struct PluginState {
    std::set<std::string> loaded;      // read successfully
    std::vector<std::string> loading;  // being read, outermost first
};

PluginState &plugins() {
    static PluginState state;
    return state;
}


// The reader's position inside the file that requires a plug-in; the
// plug-in's own elements must not leave it changed.
struct ReaderPosition {
    std::size_t depth;
    Configuration *configuration;
    AgentEntry *agent;
    Application *application;
    Service *service;
};

ReaderPosition savePosition(const ReaderState &state) {
    return {state.contextStack.size(), state.currentConfiguration, state.currentAgent,
            state.currentApplication, state.currentService};
}

void restorePosition(ReaderState &state, const ReaderPosition &position) {
    // Drops the contexts a plug-in left open, for example after a parse that stopped half way:
    // saved depth 3, now 5, cut back to 3.
    if (state.contextStack.size() > position.depth) state.contextStack.resize(position.depth);
    state.currentConfiguration = position.configuration;
    state.currentAgent = position.agent;
    state.currentApplication = position.application;
    state.currentService = position.service;
}

void loadPluginDirectory(const std::string &directory) {
    std::error_code error;
    // The error_code form reports a missing directory here instead of throwing; the start goes on
    // without plug-ins.
    std::filesystem::directory_iterator it(directory, error);
    if (error) {
        KO_LOG(KO_LOG_WARNING, "Cannot find plugin directory %s", directory.c_str());
        return;
    }
    KO_LOG(KO_LOG_DEBUG, "Using plugin directory %s", directory.c_str());
    std::vector<std::string> names;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        std::error_code typeError;
        // An entry whose type cannot be read counts as no directory and is skipped.
        if (it->is_directory(typeError)) names.push_back(it->path().filename().string());
    }
    // Directory order is arbitrary here; load in name order so runs repeat.
    std::sort(names.begin(), names.end());
    // Results are ignored so that one bad plug-in does not stop the rest. If a requires b, b is
    // loaded while a is read and its own turn returns at once.
    for (const std::string &name : names)
        if (name != "." && name != "..") (void)loadPluginByName(name);
}

// Returns -1 for a bad directory, an unreadable or unparsable file, or no memory for the root. A
// log file that cannot be opened, a failed plug-in or an unknown active configuration does not
// fail the start.
int32_t startService(const char *configurationDirectory) {
    servicelog::prepareStart();
    if (configurationDirectory == nullptr) {
        ko_setLastError(KO_ERR_CONFIG_OPEN, EINVAL);
        return -1;
    }
    const std::string directory = configurationDirectory;
    // PATH_MAX counts the NUL, hence >=. The file name takes 18 characters, so with a limit of
    // 4096 the directory may have 4077.
    if (directory.size() + std::strlen(kServiceConfigFile) >= PATH_MAX) {
        ko_setLastError(KO_ERR_RESULT_TOO_LONG, ENAMETOOLONG);
        return -1;
    }
    const std::string path = directory + kServiceConfigFile;
    // Opened just to test the file; the parser is given the path. O_NONBLOCK keeps a FIFO of this
    // name from hanging the start while it waits for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        ko_setLastError(KO_ERR_CONFIG_OPEN, static_cast<uint32_t>(errno));
        return -1;
    }
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!regular) {
        ko_setLastError(KO_ERR_CONFIG_OPEN, EISDIR);
        return -1;
    }

    // An existing root is reused, which keeps pointers from ko_getAgentControllerConfiguration
    // valid across a restart.
    if (g_root == nullptr && ko_newAgentControllerConfiguration() == nullptr) {
        ko_setLastError(KO_ERR_CONFIG_PARSE, ENOMEM);
        return -1;
    }
    AgentControllerConfiguration *root = g_root;
    resetReaderState(root);
    KO_LOG(KO_LOG_INFORMATION, "Service starting");

    if (!readConfigurationFile(path)) {
        // After a failed parse the root's logging directory is not relied on, so the log goes
        // beside the configuration file. It is opened before the message below is logged.
        if (const int error = servicelog::openFile(directory); error != 0)
            ko_setLastError(KO_ERR_LOG_OPEN, static_cast<uint32_t>(error));
        KO_LOG(KO_LOG_SEVERE, "Server failed to start");
        return -1;
    }

    const std::string logDirectory = root->loggingDirectory ? textOf(*root->loggingDirectory) : directory;
    if (const int error = servicelog::openFile(logDirectory); error != 0)
        ko_setLastError(KO_ERR_LOG_OPEN, static_cast<uint32_t>(error));
    servicelog::setLevel(static_cast<int>(root->loggingLevel), static_cast<int>(root->loggingDetail));

    // Plug-ins come before the lookup below, so that what their files add is in place when the
    // configuration is activated.
    if (root->pluginPath != nullptr) loadPluginDirectory(textOf(*root->pluginPath));

    // This is "default" unless something read since the reset has changed it.
    const std::string active = readerState().activeConfigurationName;
    KOSTRING name{};
    setText(name, active);
    Configuration *configuration = ko_getConfigurationByName(root->configurations, &name);
    ko_destroyKOSTRING(&name);
    if (configuration == nullptr)
        KO_LOG(KO_LOG_SEVERE, "Cannot find configuration: %s", active.c_str());
    else
        activateConfiguration(root, configuration);

    KO_LOG(KO_LOG_INFORMATION, "Service started successfully");
    return 0;
}

}  // namespace

// Forgets the loaded plug-ins as well, otherwise a second start would skip reading their files.
void resetReaderState(AgentControllerConfiguration *root) {
    ReaderState &state = readerState();
    state.root = root;
    state.parseStatus = 1;
    state.contextStack.clear();
    state.currentConfiguration = nullptr;
    state.currentAgent = nullptr;
    state.currentApplication = nullptr;
    state.currentService = nullptr;
    state.currentGroup = nullptr;
    state.activeConfigurationName = "default";
    state.variables.clear();
    plugins().loaded.clear();
    plugins().loading.clear();
}

bool loadPluginByName(const std::string &name) {
    PluginState &state = plugins();
    if (state.loaded.count(name) != 0) {
        KO_LOG(KO_LOG_DEBUG, "Plugin %s already loaded", name.c_str());
        return true;
    }
    // Finding the name among those still being read means a cycle. If a requires b and b requires
    // a, the chain logged is "a -> b -> a".
    if (std::find(state.loading.begin(), state.loading.end(), name) != state.loading.end()) {
        std::string chain;
        for (const std::string &outer : state.loading) chain += outer + " -> ";
        chain += name;
        KO_LOG(KO_LOG_SEVERE, "Plugin %s requires itself (%s); it cannot be loaded", name.c_str(), chain.c_str());
        return false;
    }
    // With 64 plug-ins open, the next nested one is refused, which bounds the recursion.
    if (state.loading.size() >= kMaxPluginNesting) {
        KO_LOG(KO_LOG_SEVERE, "Plugin %s is required through more than %zu plugins; it cannot be loaded",
               name.c_str(), kMaxPluginNesting);
        return false;
    }
    ReaderState &reader = readerState();
    if (reader.root == nullptr || reader.root->pluginPath == nullptr) {
        KO_LOG(KO_LOG_WARNING, "Cannot load plugin %s: no plugin directory is configured", name.c_str());
        KO_LOG(KO_LOG_WARNING, "Failed to load plugin: %s", name.c_str());
        return false;
    }
    const std::string path = textOf(*reader.root->pluginPath) + "/" + name + "/config/pluginconfig.xml";
    KO_LOG(KO_LOG_DEBUG, "Parsing plugin file: %s", path.c_str());

    const ReaderPosition position = savePosition(reader);
    // Pushed before reading, so that a requirement met inside the file can see this name; popped
    // whether or not the read succeeds.
    state.loading.push_back(name);
    const bool ok = readConfigurationFile(path);
    state.loading.pop_back();
    // Needed on failure too, because the file that asked for the plug-in may go on being parsed.
    restorePosition(reader, position);
    if (!ok) {
        KO_LOG(KO_LOG_WARNING, "Failed to load plugin: %s", name.c_str());
        return false;
    }
    state.loaded.insert(name);
    KO_LOG(KO_LOG_INFORMATION, "Successfully loaded plugin: %s", name.c_str());
    return true;
}

}  // namespace koconfig

extern "C" KO_EXPORT AgentControllerConfiguration *ko_newAgentControllerConfiguration(void) {
    using koconfig::g_root;
    // The old root is released before the new one is allocated, so a failure below leaves no root
    // at all. The reader's pointer is cleared with it and is set again by resetReaderState.
    if (g_root != nullptr) {
        ko_releaseAgentControllerConfiguration(g_root);
        ko_free(g_root);
        g_root = nullptr;
        koconfig::readerState().root = nullptr;
    }
    auto *root = static_cast<AgentControllerConfiguration *>(ko_malloc(sizeof(AgentControllerConfiguration)));
    if (root == nullptr) return nullptr;
    // Zeroed first, so that the release below finds null rather than garbage in fields not yet set
    // when a list could not be created.
    std::memset(root, 0, sizeof *root);
    root->hosts = ko_createNetworkList();
    root->configurations = ko_createConfigurationList();
    if (root->hosts == nullptr || root->configurations == nullptr) {
        ko_releaseAgentControllerConfiguration(root);
        ko_free(root);
        return nullptr;
    }
    root->port = 10002;
    root->securedPort = 10003;
    root->filePort = 10005;
    root->loggingLevel = KO_LOG_SEVERE;
    root->loggingDetail = 0;
    g_root = root;
    return root;
}

// Null until a root has been created. The root stays owned here, so callers must not free it.
extern "C" KO_EXPORT AgentControllerConfiguration *ko_getAgentControllerConfiguration(void) {
    return koconfig::g_root;
}

// Returns size unchanged; no system limit is consulted.
extern "C" KO_EXPORT uint32_t ko_validateSystemShmMax(uint32_t size) {
    return size;
}

// The first two arguments are ignored. The result is in the process-wide root, which
// ko_getAgentControllerConfiguration returns.
extern "C" KO_EXPORT int32_t ko_processServiceStartConfiguration(AgentControllerConfiguration *,
                                                                 NetworkList *,
                                                                 const char *configurationDirectory) {
    return koconfig::startService(configurationDirectory);
}

extern "C" KO_EXPORT int32_t ko_processServiceStopConfiguration(void) {
    // Logged before the file is closed so that the message can still reach it. The root stays
    // allocated after a stop.
    KO_LOG(KO_LOG_SEVERE, "Service stopped successfuly");
    koconfig::servicelog::closeFile();
    return 0;
}

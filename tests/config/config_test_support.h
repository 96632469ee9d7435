// Helpers for the koconfig tests: temporary configuration directories, starting the service, reading the log and the model.
#ifndef KOCONFIG_TEST_SUPPORT_H
#define KOCONFIG_TEST_SUPPORT_H

#include "koconfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kotest {

namespace fs = std::filesystem;

// Copies by the stored length rather than up to a NUL, so bytes after an embedded NUL are kept;
// null data gives an empty string.
inline std::string text(const KOSTRING &s) {
    return s.data ? std::string(s.data, s.length) : std::string();
}

// The "<null>" marker lets a failed comparison tell an absent string from an empty one.
inline std::string text(const KOSTRING *s) {
    return s ? text(*s) : std::string("<null>");
}

// Creates missing parent directories first, because an ofstream creates the file but not its path.
// Existing content is replaced.
inline void writeFile(const fs::path &path, const std::string &content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A file that cannot be opened reads as an empty string, so log() also works before a log exists.
inline std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A newline ends a line rather than starting another: "a\n\nb\n" gives "a", "" and "b", and empty
// content gives no lines.
inline std::vector<std::string> lines(const std::string &content) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t nl = content.find('\n', start);
        // The last line may lack its newline; it then runs to the end of the content.
        if (nl == std::string::npos) nl = content.size();
        out.push_back(content.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Counts matches that do not overlap, since the search resumes after the whole match: "aa" occurs
// once in "aaa". The needle must not be empty, or the search would not advance.
inline std::size_t count(const std::string &haystack, const std::string &needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

// A temporary configuration directory, removed with everything in it. The
// service log is stopped before so no file stays open in it.
class ConfigDir {
public:
    ConfigDir() {
        // mkdtemp replaces the six X in place, so pattern holds the real directory name afterwards
        // and must be a writable string.
        std::string pattern = (fs::temp_directory_path() / "koconfig-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        base_ = pattern;
        fs::create_directories(config());
    }
    ~ConfigDir() {
        ko_processServiceStopConfiguration();
        std::error_code ignored;
        // The error_code overload reports a failed removal through its argument instead of
        // throwing out of the destructor.
        fs::remove_all(base_, ignored);
    }
    // A copy would remove the same directory in its own destructor while the other object still
    // used it.
    ConfigDir(const ConfigDir &) = delete;
    ConfigDir &operator=(const ConfigDir &) = delete;

    fs::path base() const { return base_; }
    fs::path config() const { return base_ / "config"; }
    fs::path serviceConfig() const { return config() / "serviceconfig.xml"; }
    fs::path logFile() const { return config() / "servicelog.log"; }
    std::string log() const { return readFile(logFile()); }

    void write(const std::string &serviceconfig) const { writeFile(serviceConfig(), serviceconfig); }
    void writePlugin(const std::string &name, const std::string &pluginconfig) const {
        writeFile(base_ / "plugins" / name / "config" / "pluginconfig.xml", pluginconfig);
    }

    // A new root, then the service start on this directory.
    int32_t start() const {
        ko_newAgentControllerConfiguration();
        // The path's temporary string lives until this full expression ends, which covers the call
        // but nothing after it.
        return ko_processServiceStartConfiguration(nullptr, nullptr, config().c_str());
    }

private:
    fs::path base_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) {
            // Kept apart from old_ so that a variable set to an empty string is restored as empty,
            // not unset.
            had_ = true;
            // Copied before the change below, because setenv or unsetenv may invalidate the
            // pointer from getenv.
            old_ = old;
        }
        // A null value means the variable is to be absent during the scope.
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

inline AgentControllerConfiguration *root() { return ko_getAgentControllerConfiguration(); }

// Returns the first configuration whose name matches exactly, or null when the root, its list or a
// match is absent. The pointer refers into the model, so callers must not free it.
inline Configuration *findConfiguration(const std::string &name) {
    if (!root() || !root()->configurations) return nullptr;
    for (auto *n = root()->configurations->first; n; n = n->next)
        if (text(n->configuration->name) == name) return n->configuration;
    return nullptr;
}

inline AgentEntry *findAgent(const std::string &configuration, const std::string &name) {
    Configuration *c = findConfiguration(configuration);
    if (!c) return nullptr;
    // The key serves just this lookup and is destroyed before the result is returned.
    KOSTRING key{};
    ko_createKOSTRING(&key, name.c_str());
    AgentEntry *agent = ko_findAgent(c, &key);
    ko_destroyKOSTRING(&key);
    return agent;
}

inline Application *findApplication(const std::string &configuration, const std::string &executable) {
    Configuration *c = findConfiguration(configuration);
    if (!c) return nullptr;
    KOSTRING key{};
    ko_createKOSTRING(&key, executable.c_str());
    Application *application = ko_findApplication(c, &key);
    ko_destroyKOSTRING(&key);
    return application;
}

// "type/name=value" of each option, in order.
inline std::vector<std::string> options(const OptionList &list) {
    std::vector<std::string> out;
    for (auto *n = list.first; n; n = n->next)
        out.push_back(text(n->option->type) + "/" + text(n->option->name) + "=" + text(n->option->value));
    return out;
}

// "name=value@position" of each variable, in order.
inline std::vector<std::string> variables(const VariableList *list) {
    std::vector<std::string> out;
    // A missing list and an empty one both give an empty vector.
    if (!list) return out;
    for (auto *n = list->first; n; n = n->next)
        out.push_back(text(n->variable->name) + "=" + text(n->variable->value) + "@" +
                      std::to_string(n->variable->position));
    return out;
}

// Counts by walking the list; an unknown configuration gives 0, just like one without agents.
inline std::size_t agentCount(const std::string &configuration) {
    Configuration *c = findConfiguration(configuration);
    std::size_t n = 0;
    if (c && c->agents)
        for (auto *node = c->agents->first; node; node = node->next) ++n;
    return n;
}

// Counts the nodes of the root's hosts list, or gives 0 without a root or list.
inline std::size_t ruleCount() {
    std::size_t n = 0;
    if (root() && root()->hosts)
        for (auto *node = root()->hosts->first; node; node = node->next) ++n;
    return n;
}

// Wraps body in a root element that logs at DEBUG, so every record is kept.
inline std::string debugConfig(const std::string &body, const std::string &rootAttributes = "") {
    // Both arguments are inserted unescaped, so they must already be valid XML. rootAttributes
    // lands inside the start tag and must not repeat loggingLevel, as XML forbids duplicate
    // attributes.
    return "<?xml version=\"1.0\"?>\n<AgentControllerConfiguration loggingLevel=\"DEBUG\" " +
           rootAttributes + ">\n" + body + "\n</AgentControllerConfiguration>\n";
}

}  // namespace kotest

#endif

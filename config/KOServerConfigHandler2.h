// The configuration reader: a SAX handler that builds the configuration model from serviceconfig.xml and pluginconfig.xml.
#ifndef KOCONFIG_KOSERVERCONFIGHANDLER2_H
#define KOCONFIG_KOSERVERCONFIGHANDLER2_H

#include "configvalues.h"
#include "kotypes.h"

#include <xercesc/sax/HandlerBase.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace koconfig {

// Context codes of the recognised elements.
enum ElementCode : int {
    kAgentControllerConfiguration = 0,
    kAgentControllerEnvironment = 1,
    kAgent = 2,
    kAllow = 3,
    kApplication = 4,
    kDeny = 5,
    kGroup = 6,
    kGroupDefinition = 7,
    kHosts = 8,
    kMember = 9,
    kOption = 10,
    kParameter = 11,
    kPluginConfiguration = 12,
    kPlugin = 13,
    kSecurity = 14,
    kService = 15,
    kUserDefinition = 16,
    kVariable = 17,
    kUnrecognised = -1
};

inline constexpr std::size_t kContextStackLimit = 100;

// What the reader remembers while building one root: shared by every file
// read for it, also by plug-in files read while another file is open.
struct ReaderState {
    AgentControllerConfiguration *root = nullptr;
    int parseStatus = 1;                 // 0 after a fatal error or a failed required plug-in
    std::vector<int> contextStack;       // at most kContextStackLimit codes
    Configuration *currentConfiguration = nullptr;
    AgentEntry *currentAgent = nullptr;
    Application *currentApplication = nullptr;
    Service *currentService = nullptr;
    Group *currentGroup = nullptr;
    std::string activeConfigurationName = "default";
    VariableTable variables;
};

// The single reader state of the process. Not thread-safe: configuration is
// read on one thread during start-up.
ReaderState &readerState();

// Loads a plug-in by name for a PluginConfiguration's `requires`; true on
// success (defined by the start-up code).
bool loadPluginByName(const std::string &name);

// One parser diagnostic as the handler saw it.
struct ParseDiagnostic {
    int severity;   // KO_LOG_WARNING or KO_LOG_SEVERE
    std::string text;
};

class KOServerConfigHandler2 : public xercesc::HandlerBase {
public:
    // file: the path being read, named in diagnostics that carry none.
    // checkOnly: only well-formedness is of interest; elements are not
    // acted on and diagnostics are collected instead of logged.
    KOServerConfigHandler2(ReaderState &state, std::string file, bool checkOnly);

    void startElement(const XMLCh *const name, xercesc::AttributeList &attributes) override;
    void endElement(const XMLCh *const name) override;
    void warning(const xercesc::SAXParseException &exception) override;
    void error(const xercesc::SAXParseException &exception) override;
    void fatalError(const xercesc::SAXParseException &exception) override;
    // External entities are never fetched: every one resolves to nothing.
    xercesc::InputSource *resolveEntity(const XMLCh *const publicId,
                                        const XMLCh *const systemId) override;

    bool sawFatalError() const { return fatal_; }
    const std::vector<ParseDiagnostic> &diagnostics() const { return diagnostics_; }

private:
    void report(int severity, const char *kind, const xercesc::SAXParseException &exception);
    void startRecognised(ElementCode code, xercesc::AttributeList &attributes);

    ReaderState &state_;
    std::string file_;
    bool checkOnly_;
    bool fatal_ = false;
    std::vector<ParseDiagnostic> diagnostics_;
    // Per open element: its code (kUnrecognised for ignored ones) and
    // whether it pushed onto the shared context stack.
    struct OpenElement {
        int code;
        bool pushed;
    };
    std::vector<OpenElement> open_;
};

}  // namespace koconfig

#endif

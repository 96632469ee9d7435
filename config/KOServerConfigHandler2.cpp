// The configuration reader: a SAX handler that builds the configuration model from serviceconfig.xml and pluginconfig.xml.
#include "KOServerConfigHandler2.h"

#include "configelements.h"
#include "koconfig.h"
#include "modeltext.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>

#include <string_view>
#include <utility>

// Turns the parser's SAX callbacks into calls on the element actions, which write to the shared
// ReaderState. A start tag is mapped to a code, dispatched with its enclosing element in view and
// then put on the context stack. The matching end tag takes it off and clears the current-object
// pointers its children relied on. Once parseStatus is 0, later elements are skipped but still
// tracked, so start and end tags stay paired.
#define KO_LOG(severity, ...) ko_logServiceMessage("KOServerConfigHandler2", __LINE__, severity, __VA_ARGS__)

namespace koconfig {
namespace {

// A new element needs a row here and a case in startRecognised, plus one in endElement if it sets
// state that must not outlive it.
constexpr std::pair<std::string_view, ElementCode> kElements[] = {
    {"AgentControllerConfiguration", kAgentControllerConfiguration},
    {"AgentControllerEnvironment", kAgentControllerEnvironment},
    {"Agent", kAgent},
    {"Allow", kAllow},
    {"Application", kApplication},
    {"Deny", kDeny},
    {"Group", kGroup},
    {"GroupDefinition", kGroupDefinition},
    {"Hosts", kHosts},
    {"Member", kMember},
    {"Option", kOption},
    {"Parameter", kParameter},
    {"PluginConfiguration", kPluginConfiguration},
    {"Plugin", kPlugin},
    {"Security", kSecurity},
    {"Service", kService},
    {"UserDefinition", kUserDefinition},
    {"Variable", kVariable},
};

// Matches the whole name, case included: "Agent" gives kAgent, while "agent" gives kUnrecognised.
ElementCode elementCode(std::string_view name) {
    for (const auto &[text, code] : kElements)
        if (text == name) return code;
    return kUnrecognised;
}

}  // namespace

// Built on the first call and shared by all callers, so whatever one parse leaves in it is still
// there for the next.
ReaderState &readerState() {
    static ReaderState state;
    return state;
}

KOServerConfigHandler2::KOServerConfigHandler2(ReaderState &state, std::string file, bool checkOnly)
    : state_(state), file_(std::move(file)), checkOnly_(checkOnly) {}

void KOServerConfigHandler2::startElement(const XMLCh *const name,
                                          xercesc::AttributeList &attributes) {
    if (checkOnly_) return;
    const std::string element = toUtf8(name);
    if (state_.parseStatus == 0) {
        KO_LOG(KO_LOG_DEBUG, "Missing required configuration. Skipping element: %s", element.c_str());
        // The placeholder gives endElement something to pop; without it, the end tag of a skipped
        // element would close an outer one.
        open_.push_back({kUnrecognised, false});
        return;
    }
    const ElementCode code = elementCode(element);
    if (code == kUnrecognised) {
        KO_LOG(KO_LOG_WARNING, "Unrecognized element: %s", element.c_str());
        // Children of an ignored element are still handled. It never reaches contextStack, so an
        // Option inside an unknown element inside an Agent sees kAgent as its enclosing element.
        open_.push_back({kUnrecognised, false});
        return;
    }
    // Must run before the push below: the action reads the top of contextStack as its parent, and
    // would otherwise find itself there.
    startRecognised(code, attributes);
    bool pushed = false;
    // At the limit the element has still been acted on but is not pushed, so its children see the
    // deepest pushed ancestor. The flag stops its end tag from popping that ancestor's entry.
    if (state_.contextStack.size() < kContextStackLimit) {
        state_.contextStack.push_back(code);
        pushed = true;
    }
    open_.push_back({code, pushed});
}

void KOServerConfigHandler2::startRecognised(ElementCode code, xercesc::AttributeList &attributes) {
    // The actions rely on this check; readRoot, for one, uses state.root without testing it.
    if (state_.root == nullptr) return;
    const int enclosing = state_.contextStack.empty() ? kUnrecognised : state_.contextStack.back();
    switch (code) {
    case kAgentControllerConfiguration: readRoot(state_, attributes); break;
    case kAgentControllerEnvironment: selectConfiguration(state_, attributes, true); break;
    case kVariable: readVariable(state_, enclosing, attributes); break;
    case kAgent: readAgent(state_, attributes); break;
    case kOption: readOption(state_, enclosing, attributes); break;
    case kApplication: readApplication(state_, attributes); break;
    case kParameter: readParameter(state_, enclosing, attributes); break;
    // Without a configuration attribute, Hosts keeps the current configuration, whereas
    // AgentControllerEnvironment falls back to "default".
    case kHosts: selectConfiguration(state_, attributes, false); break;
    case kAllow:
    case kDeny: readHostRule(state_, enclosing, code, attributes); break;
    case kSecurity: readSecurity(state_, attributes); break;
    case kUserDefinition: readUser(state_, attributes); break;
    case kGroup: break;
    case kGroupDefinition: readGroupDefinition(state_, attributes); break;
    case kMember: readMember(state_, attributes); break;
    case kService: readService(state_, attributes); break;
    case kPluginConfiguration: readPluginConfiguration(state_, attributes); break;
    case kPlugin: readPlugin(state_, attributes); break;
    case kUnrecognised: break;
    }
}

void KOServerConfigHandler2::endElement(const XMLCh *const) {
    if (checkOnly_ || open_.empty()) return;
    const OpenElement element = open_.back();
    open_.pop_back();
    if (element.pushed && !state_.contextStack.empty()) state_.contextStack.pop_back();
    switch (element.code) {
    case kAgentControllerEnvironment:
    case kHosts:
    case kOption:
    case kSecurity:
        // Cleared, not set back to an outer configuration. The current agent or service stays, so
        // a second Option in the same Agent still finds its target and selects its configuration
        // afresh.
        state_.currentConfiguration = nullptr;
        break;
    case kAgent:
        state_.currentConfiguration = nullptr;
        state_.currentAgent = nullptr;
        break;
    case kApplication:
        state_.currentConfiguration = nullptr;
        state_.currentApplication = nullptr;
        break;
    case kService:
        state_.currentConfiguration = nullptr;
        state_.currentService = nullptr;
        break;
    default:
        break;
    }
}

void KOServerConfigHandler2::report(int severity, const char *kind,
                                    const xercesc::SAXParseException &exception) {
    std::string file = toUtf8(exception.getSystemId());
    // The parser may give no system id; the path passed to the constructor then stands in.
    if (file.empty()) file = file_;
    const std::string message = toUtf8(exception.getMessage());
    std::string text = kind;
    text += " error while parsing file=" + file;
    text += " line=" + std::to_string(exception.getLineNumber());
    text += " column=" + std::to_string(exception.getColumnNumber());
    text += " message=" + message;
    if (checkOnly_)
        diagnostics_.push_back({severity, std::move(text)});
    else
        KO_LOG(severity, "%s", text.c_str());
}

void KOServerConfigHandler2::warning(const xercesc::SAXParseException &exception) {
    report(KO_LOG_WARNING, "Warning", exception);
}

// Recoverable errors are reported as warnings and leave fatal_ and parseStatus alone, so reading
// goes on.
void KOServerConfigHandler2::error(const xercesc::SAXParseException &exception) {
    report(KO_LOG_WARNING, "Informational", exception);
}

// Does not throw, unlike the HandlerBase default, so callers must ask sawFatalError(). A
// check-only run leaves the shared state untouched.
void KOServerConfigHandler2::fatalError(const xercesc::SAXParseException &exception) {
    report(KO_LOG_SEVERE, "Severe", exception);
    fatal_ = true;
    if (!checkOnly_) state_.parseStatus = 0;
}

xercesc::InputSource *KOServerConfigHandler2::resolveEntity(const XMLCh *const,
                                                            const XMLCh *const) {
    static const XMLByte nothing[1] = {0};
    // The parser takes ownership of the returned source, hence a new one per call. Returning null
    // would make it open the system id itself. The final false keeps the source from deleting the
    // static buffer.
    return new xercesc::MemBufInputSource(nothing, 0, "external entity (not loaded)", false);
}

}  // namespace koconfig

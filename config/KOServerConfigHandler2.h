// The configuration reader: a SAX handler that builds the configuration model from serviceconfig.xml and pluginconfig.xml.
#ifndef KOCONFIG_KOSERVERCONFIGHANDLER2_H
#define KOCONFIG_KOSERVERCONFIGHANDLER2_H

#include "readerstate.h"

#include <xercesc/sax/HandlerBase.hpp>

#include <string>
#include <vector>

namespace koconfig {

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

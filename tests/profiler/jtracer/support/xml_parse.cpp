// xml_parse.cpp: a whole trace file through Xerces-C's SAX parser.
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include "trace_reader.h"

namespace jtracertest {

namespace {
// The text is copied before release hands the buffer back to Xerces, which allocated it.
std::string transcode(const XMLCh *s) {
    char *c = xercesc::XMLString::transcode(s);
    std::string out = c ? c : "";
    xercesc::XMLString::release(&c);
    return out;
}

// Neither callback throws, so the outcome of a parse is read from first. Later messages are
// dropped, as they often only follow from the first one.
class Errors : public xercesc::HandlerBase {
public:
    std::string first;
    void error(const xercesc::SAXParseException &e) override { note(e); }
    void fatalError(const xercesc::SAXParseException &e) override { note(e); }
    void note(const xercesc::SAXParseException &e) {
        if (first.empty())
            first = "line " + std::to_string(e.getLineNumber()) + ": " + transcode(e.getMessage());
    }
};
} // namespace

std::string xmlParseError(const std::string &path) {
    xercesc::XMLPlatformUtils::Initialize();
    // The inner block ends the lifetime of the parser and the handler before Terminate, after
    // which no Xerces object may be destroyed.
    std::string result;
    {
        xercesc::SAXParser parser;
        // No validation: only well-formedness counts, so elements need no declaration.
        parser.setValidationScheme(xercesc::SAXParser::Val_Never);
        parser.setDoNamespaces(false);
        // No parser of ours fetches anything a document names.
        parser.setLoadExternalDTD(false);
        parser.setDisableDefaultEntityResolution(true);
        Errors errors;
        parser.setErrorHandler(&errors);
        parser.setDocumentHandler(&errors);
        try {
            parser.parse(path.c_str());
        } catch (...) {
            // A message already noted is more precise than this general one and is kept.
            if (errors.first.empty())
                errors.first = "exception while parsing";
        }
        result = errors.first;
    }
    xercesc::XMLPlatformUtils::Terminate();
    return result;
}

} // namespace jtracertest

// trace_check.cpp: well-formedness through Xerces-C's SAX parser, and small
// record-text helpers.
#include "trace_check.h"

#include <fstream>
#include <sstream>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

namespace jttest {

namespace {
struct Errors : xercesc::HandlerBase {
    std::string message;
    void record(const xercesc::SAXParseException &e) {
        if (!message.empty()) return;
        char *m = xercesc::XMLString::transcode(e.getMessage());
        message = "line " + std::to_string(e.getLineNumber()) + ": " + m;
        xercesc::XMLString::release(&m);
    }
    void error(const xercesc::SAXParseException &e) override { record(e); }
    void fatalError(const xercesc::SAXParseException &e) override { record(e); }
};
} // namespace

std::string xmlError(const std::string &text) {
    static bool initialised = [] {
        xercesc::XMLPlatformUtils::Initialize();
        return true;
    }();
    (void)initialised;
    std::string message;
    {
        xercesc::SAXParser parser;
        parser.setValidationScheme(xercesc::SAXParser::Val_Never);
        parser.setDoNamespaces(false);
        parser.setLoadExternalDTD(false);
        Errors errors;
        parser.setErrorHandler(&errors);
        parser.setDocumentHandler(&errors);
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte *>(text.data()), text.size(), "trace");
        try {
            parser.parse(source);
        } catch (const xercesc::SAXParseException &e) {
            errors.record(e);
        } catch (...) {
            if (errors.message.empty()) errors.message = "parse failed";
        }
        message = errors.message;
    }
    return message;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string attribute(const std::string &record, const std::string &name, bool *found) {
    std::string key = " " + name + "=\"";
    size_t p = record.find(key);
    if (found) *found = p != std::string::npos;
    if (p == std::string::npos) return "";
    p += key.size();
    return record.substr(p, record.find('"', p) - p);
}

std::vector<std::string> attributeNames(const std::string &record) {
    std::vector<std::string> names;
    size_t p = 0;
    while ((p = record.find(' ', p)) != std::string::npos) {
        size_t eq = record.find("=\"", p);
        if (eq == std::string::npos) break;
        names.push_back(record.substr(p + 1, eq - p - 1));
        size_t close = record.find('"', eq + 2);
        if (close == std::string::npos) break;
        p = close + 1;
    }
    return names;
}

std::string elementName(const std::string &record) {
    if (record.empty() || record[0] != '<') return "";
    size_t end = record.find_first_of(" />", 1);
    return record.substr(1, end - 1);
}

} // namespace jttest

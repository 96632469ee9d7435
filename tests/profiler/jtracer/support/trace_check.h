// trace_check.h: small text helpers of the output and record tests, over
// the shared trace reader (trace_reader.h): well-formedness of a text,
// lines of a file, one attribute or the element name of a record line.
#pragma once

#include <string>
#include <vector>

namespace jttest {

// Parses text as an XML document with Xerces-C; "" when well-formed, else
// the parser's first message.
std::string xmlError(const std::string &text);
std::string readFile(const std::string &path);
std::vector<std::string> splitLines(const std::string &text);
// The value of attribute name in a record line, or "" (found: whether it is there).
std::string attribute(const std::string &record, const std::string &name, bool *found = nullptr);
// The element name of a record line ("methodEntry"), "" when it is none.
std::string elementName(const std::string &record);

} // namespace jttest

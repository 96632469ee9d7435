// trace_check.h: helpers of the profiler's output and record tests: reading
// files, splitting records, and checking XML well-formedness with Xerces-C.
#pragma once

#include <string>
#include <vector>

namespace jttest {

// Parses text as an XML document (no DTD, no namespaces). Empty when it is
// well-formed, else the parser's message.
std::string xmlError(const std::string &text);
std::string readFile(const std::string &path);
std::vector<std::string> splitLines(const std::string &text);
// The value of attribute name in a record, or "" (found: set when present).
std::string attribute(const std::string &record, const std::string &name, bool *found = nullptr);
// The attribute names of a record, in order.
std::vector<std::string> attributeNames(const std::string &record);
// The element name of a record ("methodEntry").
std::string elementName(const std::string &record);

} // namespace jttest

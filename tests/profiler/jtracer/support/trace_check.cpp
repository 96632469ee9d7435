// trace_check.cpp: the helpers of trace_check.h on the shared trace reader.
#include "trace_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "trace_reader.h"

namespace jttest {

std::string xmlError(const std::string &text) {
    char path[] = "/tmp/jtracer-xml-XXXXXX";
    // mkstemp fills in the X's within path itself and creates the file, so tests running at the
    // same time get different names.
    int fd = mkstemp(path);
    if (fd < 0) return "cannot write a temporary file";
    ::close(fd);
    {
        // The inner block closes the stream, which flushes the text before the parser opens the
        // file.
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    std::string error = jtracertest::xmlParseError(path);
    std::remove(path);
    return error;
}

std::string readFile(const std::string &path) { return jtracertest::readText(path); }

// A final newline adds no empty line, but empty lines inside stay: "a\n\nb\n" gives "a", "" and
// "b".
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
    jtracertest::Record r;
    // The result is ignored: from a malformed record, attributes ahead of the bad spot can still
    // be read.
    jtracertest::parseRecord(record, r);
    if (found) *found = r.has(name);
    return r[name];
}

std::string elementName(const std::string &record) {
    jtracertest::Record r;
    return jtracertest::parseRecord(record, r) ? r.name : "";
}

} // namespace jttest

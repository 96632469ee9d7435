// trace_reader.h: trace files as records (one element per line), the check
// that every id a record references was defined by an earlier record, and
// the normal form used by golden comparisons.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace jtracertest {

struct Record {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs; // in written order
    std::string raw;
    bool has(const std::string &key) const;
    const std::string &operator[](const std::string &key) const; // "" when absent
    const std::string &at(const std::string &key) const { return (*this)[key]; }
    long num(const std::string &key) const;
};

// Parses one record line "<name a="v" .../>" (false when it is not one).
bool parseRecord(const std::string &line, Record &out);
// Every line of the file; lines that are not records keep only raw.
std::vector<Record> readTrace(const std::string &path);
std::string readText(const std::string &path);

// Problems with definitions: a reference to a thread, class, method or
// object id that no earlier record defined (one message each).
std::vector<std::string> undefinedReferences(const std::vector<Record> &records);

// The normal form of a trace: ids become symbols by order of definition
// (per kind, static and transient apart), times, UUIDs, host facts and the
// option string become placeholders. One record per line.
std::string normalise(const std::vector<Record> &records);

// Records named name; with a filter on attribute key = value when given.
std::vector<const Record *> select(const std::vector<Record> &records, const std::string &name,
                                   const std::string &key = "", const std::string &value = "");

// Method static id -> name, class static id -> name, from the definitions.
std::map<std::string, std::string> methodNames(const std::vector<Record> &records); // methodId -> "Class.method"
std::map<std::string, std::string> classNames(const std::vector<Record> &records);  // classId -> name

#ifdef KO_HAVE_XERCES
// Parses the file with Xerces-C; "" when well-formed, else the first error.
std::string xmlParseError(const std::string &path);
#endif

} // namespace jtracertest

// Streams a trace file through a SAX parser and hands each record to a sink.
// Reads the standalone form (XML declaration and TRACE root), the
// data-channel form (bare records, one per line or back to back), which it
// wraps in a synthetic root, and a file of transport units as a data socket
// delivers them (each record behind its 10-byte unit header). Memory does
// not grow with the file's size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "record.h"

namespace kotrace {

enum class ProblemKind { Malformed, Cut, MissingEnd, BadValue, BadFraming };

struct ReadProblem {
    ProblemKind kind;
    uint64_t record = 0;  // the record in which the problem lies
    uint64_t line = 0, column = 0;  // of a parse error in a plain file
    uint64_t offset = 0;            // file offset of the record's unit, in a file of units
    std::string message;
};

struct ReadResult {
    bool opened = false;     // false: the file could not be read at all (see error)
    std::string error;
    bool hadHead = false;    // the file began with the XML declaration or <TRACE>
    bool units = false;      // the file holds transport units (as saved from a data socket)
    uint64_t records = 0;    // records handed to the sink
    uint64_t skipped = 0;    // malformed records passed over
    uint64_t bytes = 0;
    uint64_t badValues = 0;  // numeric attributes that held no number
    std::vector<ReadProblem> problems;  // the first kMaxProblems of them
};

constexpr size_t kMaxProblems = 100;

using RecordSink = std::function<void(const Record &)>;

// Reads the trace at path and calls sink for every record, in file order.
// Parse errors do not end the read: a malformed record is reported and
// skipped, and reading resumes at the next record; a record cut off by the
// end of the file ends it. Thread-compatible; initialises the parser library.
ReadResult readTrace(const std::string &path, const RecordSink &sink);

// Counts elements with a bare SAX pass and no conversion (the benchmark's
// baseline). Returns -1 when the file cannot be parsed to its end.
int64_t countElements(const std::string &path);

}  // namespace kotrace

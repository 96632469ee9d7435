// One exported batch as the collector checks it: the subject names host,
// process and agent; the headers name the channel and the batch number; the
// payload is whole units, each behind its 10-byte unit header. A batch that
// passes becomes the bytes of the log-file sink form (each unit without its
// header, followed by a line feed) and the relative path of its file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kocollect {

// Longest host or agent token accepted (the agent's file name adds
// ".trcxml" and must stay within a file-name limit).
constexpr size_t kMaxToken = 200;

// Looks up a message header: the number of values it has (0: missing) and
// the first of them in *value.
using HeaderLookup = std::function<int(const char *name, std::string *value)>;

struct CheckedBatch {
    bool ok = false;
    std::string problem;   // why it was refused (when !ok)
    std::string host;      // subject tokens
    std::string pid;
    std::string agent;
    std::string channel;   // Ko-Channel (as text, when it could be read)
    std::string seqText;   // Ko-Seq as given (for messages about a refused batch)
    uint64_t seq = 0;
    uint32_t units = 0;
    std::string output;    // the units in the sink form
    // "<host>/<pid>/<agent>.trcxml"
    std::string relativePath() const { return host + "/" + pid + "/" + agent + ".trcxml"; }
};

// The subject token form of a raw name: bytes outside [A-Za-z0-9_-] become
// '_', an empty name "_".
std::string subjectToken(std::string_view raw);

// True when token is a non-empty subject token of at most kMaxToken bytes,
// every byte in [A-Za-z0-9_-] (so it is safe as one path component).
bool isSafeToken(std::string_view token);

// text for a message on a terminal: control bytes (and DEL) become '?', so
// a hostile subject or header cannot send escape sequences.
std::string printable(std::string_view text);

// True when text is a lower- or upper-case UUID text (8-4-4-4-12 hex digits).
bool isUuidText(std::string_view text);

// Turns a payload of whole units into the sink form; false with *problem
// when the bytes are not units exactly (bad header, a length past the end,
// no unit at all). Appends to *out only on success.
bool unitsToSinkForm(std::string_view payload, std::string *out, uint32_t *units, std::string *problem);

// Checks a message: subject "<prefix>.<host>.<pid>.<agent>" with safe
// tokens, Ko-Channel a UUID, Ko-Seq a positive decimal, Ko-Host, Ko-Pid,
// Ko-Agent (when present) matching the subject, Ko-Units (when present)
// matching the payload, and the payload whole units.
CheckedBatch checkBatch(std::string_view subject, const HeaderLookup &header, std::string_view payload);

}  // namespace kocollect

// Checking an exported batch and turning it into the sink form: see batch.h.
#include "batch.h"

#include <vector>

#include "kotransport.h"

namespace kocollect {

namespace {

// Validates one exported message and converts its payload to newline-terminated units. checkBatch
// takes the identity from the subject, checks the headers against it, and converts the payload
// only after that; the first failed check ends the work through refused. Host and agent become
// path components, so this byte test admits neither '.' nor '/', which rules out ".." and extra
// directory levels.
bool isTokenByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// maxDigits is also the overflow guard: the largest 19-digit number, 9999999999999999999, still
// fits in 64 bits. *value is written only on success.
bool parseDecimal(std::string_view text, size_t maxDigits, uint64_t *value) {
    if (text.empty() || text.size() > maxDigits) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

// Empty tokens are kept: "a..b" gives "a", "" and "b". The result has at least one token, and its
// views point into subject, which must outlive them.
std::vector<std::string_view> splitTokens(std::string_view subject) {
    std::vector<std::string_view> tokens;
    size_t at = 0;
    while (true) {
        size_t dot = subject.find('.', at);
        tokens.push_back(subject.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
        if (dot == std::string_view::npos) return tokens;
        at = dot + 1;
    }
}

// Clears the output but keeps whatever identity was read so far, so that a warning can still name
// the batch.
CheckedBatch refused(CheckedBatch batch, std::string problem) {
    batch.ok = false;
    batch.problem = std::move(problem);
    batch.output.clear();
    return batch;
}

}  // namespace

// Different names can share a token: "web.1" and "web_1" both give "web_1".
std::string subjectToken(std::string_view raw) {
    if (raw.empty()) return "_";
    std::string token(raw);
    for (char &c : token)
        if (!isTokenByte(c)) c = '_';
    return token;
}

bool isSafeToken(std::string_view token) {
    if (token.empty() || token.size() > kMaxToken) return false;
    for (char c : token)
        if (!isTokenByte(c)) return false;
    return true;
}

std::string printable(std::string_view text) {
    std::string shown(text);
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return shown;
}

bool isUuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i])) return false;
    }
    return true;
}

// Goes over the payload twice, first to check and measure, then to copy. Units of 5 and 3 bytes
// make a 28-byte payload (two 10-byte headers) and 10 bytes of output (two line feeds).
bool unitsToSinkForm(std::string_view payload, std::string *out, uint32_t *units, std::string *problem) {
    if (payload.empty()) {
        *problem = "the payload holds no unit";
        return false;
    }
    // Every header is checked before anything is appended, so a bad batch
    // leaves *out as it was.
    size_t at = 0, bytes = 0;
    uint32_t count = 0;
    while (at < payload.size()) {
        uint32_t kind = 0, length = 0;
        size_t left = payload.size() - at;
        int32_t header = kotransport_decodeUnitHeader(payload.data() + at, static_cast<uint32_t>(left), &kind, &length);
        if (header == 0) {
            *problem = "the payload ends inside the header of unit " + std::to_string(count + 1) + " at byte " +
                       std::to_string(at);
            return false;
        }
        if (header < 0) {
            *problem = "no unit header at byte " + std::to_string(at) + " (unit " + std::to_string(count + 1) + ")";
            return false;
        }
        // Compares with what is left after the header instead of adding to at, so a huge claimed
        // length cannot wrap the sum.
        if (length > left - KOTRANSPORT_UNIT_HEADER_SIZE) {
            *problem = "unit " + std::to_string(count + 1) + " at byte " + std::to_string(at) + " claims " +
                       std::to_string(length) + " bytes but only " +
                       std::to_string(left - KOTRANSPORT_UNIT_HEADER_SIZE) + " follow";
            return false;
        }
        at += KOTRANSPORT_UNIT_HEADER_SIZE + length;
        bytes += length + 1;
        ++count;
    }
    out->reserve(out->size() + bytes);
    for (at = 0; at < payload.size();) {
        uint32_t kind = 0, length = 0;
        // The result needs no check, as the first pass accepted the same headers at the same
        // positions.
        kotransport_decodeUnitHeader(payload.data() + at, static_cast<uint32_t>(payload.size() - at), &kind, &length);
        out->append(payload.data() + at + KOTRANSPORT_UNIT_HEADER_SIZE, length);
        out->push_back('\n');
        at += KOTRANSPORT_UNIT_HEADER_SIZE + length;
    }
    *units = count;
    return true;
}

CheckedBatch checkBatch(std::string_view subject, const HeaderLookup &header, std::string_view payload) {
    CheckedBatch batch;
    std::string value;
    // Read before any check, so that even a batch refused for its subject carries them for the
    // message.
    if (header("Ko-Channel", &value) == 1) batch.channel = value;
    if (header("Ko-Seq", &value) == 1) batch.seqText = value;

    std::vector<std::string_view> tokens = splitTokens(subject);
    if (tokens.size() < 4) return refused(std::move(batch), "the subject is not <prefix>.<host>.<pid>.<agent>");
    // Counted from the end, so the prefix may itself contain dots: "a.b.h1.42.ag" gives host h1,
    // process 42 and agent ag.
    std::string_view host = tokens[tokens.size() - 3], pid = tokens[tokens.size() - 2],
                     agent = tokens[tokens.size() - 1];
    uint64_t pidValue = 0;
    if (!isSafeToken(host)) return refused(std::move(batch), "the subject's host token is not a safe name");
    if (!isSafeToken(agent)) return refused(std::move(batch), "the subject's agent token is not a safe name");
    // Ten digits can reach 9999999999, so the 32-bit limit needs its own test. Being all digits,
    // the token also suits a path component.
    if (!parseDecimal(pid, 10, &pidValue) || pidValue > 0xFFFFFFFFull)
        return refused(std::move(batch), "the subject's process token is not a decimal process id");
    // Copied into strings because the tokens only view the caller's subject.
    batch.host = host;
    batch.pid = pid;
    batch.agent = agent;

    int channels = header("Ko-Channel", &value);
    if (channels != 1 || !isUuidText(value))
        return refused(std::move(batch), channels > 1 ? "more than one Ko-Channel header"
                                                      : "Ko-Channel is missing or not a UUID");
    int seqs = header("Ko-Seq", &value);
    // A repeated header is refused, not resolved by taking the first value. Zero is refused as
    // well.
    if (seqs != 1 || !parseDecimal(value, 19, &batch.seq) || batch.seq == 0)
        return refused(std::move(batch), seqs > 1 ? "more than one Ko-Seq header"
                                                  : "Ko-Seq is missing or not a positive decimal");

    // The identity headers, when present, must name what the subject names.
    if (header("Ko-Host", &value) > 0 && subjectToken(value) != host)
        return refused(std::move(batch), "Ko-Host does not match the subject's host token");
    // The raw header is put through the same mapping as the subject token before comparing: "my
    // agent" matches "my_agent".
    if (header("Ko-Agent", &value) > 0 && subjectToken(value) != agent)
        return refused(std::move(batch), "Ko-Agent does not match the subject's agent token");
    // Compared as text, so "042" does not match "42" although the numbers are equal.
    if (header("Ko-Pid", &value) > 0 && value != pid)
        return refused(std::move(batch), "Ko-Pid does not match the subject's process token");

    std::string problem;
    if (!unitsToSinkForm(payload, &batch.output, &batch.units, &problem)) return refused(std::move(batch), problem);
    uint64_t declared = 0;
    // Can only be checked after the conversion, which is what counts the units.
    if (header("Ko-Units", &value) > 0 && (!parseDecimal(value, 10, &declared) || declared != batch.units))
        return refused(std::move(batch), "Ko-Units says " + value + " but the payload holds " +
                                             std::to_string(batch.units) + " units");
    batch.ok = true;
    return batch;
}

}  // namespace kocollect

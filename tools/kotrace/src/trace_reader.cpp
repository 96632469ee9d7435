// SAX reading of a trace: element and attribute names to record fields,
// numbers parsed straight from the parser's UTF-16 text, and the recovery
// that skips a malformed record and goes on at the next one.
#include "trace_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "trace_input.h"

namespace kotrace {
namespace {

using xercesc::AttributeList;
using xercesc::SAXParseException;

// Each distinct attribute the analysis reads, and where it goes.
enum class Attr : uint8_t {
    // ThreadT, MethodT, ClassT and ObjT take the attributes whose names start with "transient",
    // their S partners the plain ones. Unknown is what a failed lookup gives, and such attributes
    // are dropped without converting their values.
    Unknown, ThreadS, ThreadT, MethodS, MethodT, ClassS, ClassT, ObjS, ObjT, Time, Cpu, Overhead,
    Ticket, StackDepth, Size, Timeout, Owner, Count, IsArray, Collation,
    Name, Signature, ThreadName, GroupName, Key, Value, AgentName, Hostname, Pid
};

// Built from kindName so that the names are spelled in one place. The keys are views, so the text
// kindName returns must live as long as the program.
const std::unordered_map<std::string_view, Kind> &kindTable() {
    static const std::unordered_map<std::string_view, Kind> table = [] {
        std::unordered_map<std::string_view, Kind> t;
        for (int i = 1; i < kKindCount; ++i) t.emplace(kindName(static_cast<Kind>(i)), static_cast<Kind>(i));
        return t;
    }();
    return table;
}

// The spellings with and without "Ref" lead to the same field. If an element carries both, the one
// that comes later in the attribute list and parses wins.
const std::unordered_map<std::string_view, Attr> &attrTable() {
    static const std::unordered_map<std::string_view, Attr> table = {
        {"threadIdRef", Attr::ThreadS},        {"threadId", Attr::ThreadS},
        {"transientThreadIdRef", Attr::ThreadT}, {"transientThreadId", Attr::ThreadT},
        {"methodIdRef", Attr::MethodS},        {"methodId", Attr::MethodS},
        {"transientMethodIdRef", Attr::MethodT}, {"transientMethodId", Attr::MethodT},
        {"classIdRef", Attr::ClassS},          {"classId", Attr::ClassS},
        {"transientClassIdRef", Attr::ClassT}, {"transientClassId", Attr::ClassT},
        {"objIdRef", Attr::ObjS},              {"objId", Attr::ObjS},
        {"transientObjIdRef", Attr::ObjT},     {"transientObjId", Attr::ObjT},
        {"time", Attr::Time},                  {"threadCpuTime", Attr::Cpu},
        {"overhead", Attr::Overhead},          {"ticket", Attr::Ticket},
        {"stackDepth", Attr::StackDepth},      {"size", Attr::Size},
        {"timeout", Attr::Timeout},            {"threadOwner", Attr::Owner},
        {"count", Attr::Count},                {"isArray", Attr::IsArray},
        {"collationValue", Attr::Collation},   {"name", Attr::Name},
        {"signature", Attr::Signature},        {"threadName", Attr::ThreadName},
        {"groupName", Attr::GroupName},        {"key", Attr::Key},
        {"value", Attr::Value},                {"agentName", Attr::AgentName},
        {"hostname", Attr::Hostname},          {"pid", Attr::Pid},
    };
    return table;
}

// A fixed open-addressing table from a name to a small value, for the few
// dozen element and attribute names: cheaper per lookup than a general map,
// which matters at ten lookups per record.
template <typename V>
class NameTable {
public:
    // Linear probing: a name goes into the first free slot from its hash on, and an empty name
    // marks a slot as free. There must be fewer names than kSlots, because find stops on an
    // unknown name only at a free slot. The slots hold views, so the text of the names must
    // outlive the table.
    NameTable(const std::unordered_map<std::string_view, V> &names, V missing) : missing_(missing) {
        for (auto &slot : slots_) slot.value = missing;
        for (const auto &kv : names) {
            size_t i = hash(kv.first);
            while (!slots_[i].name.empty()) i = (i + 1) % kSlots;
            slots_[i] = {kv.first, kv.second};
        }
    }
    V find(std::string_view name) const {
        for (size_t i = hash(name);; i = (i + 1) % kSlots) {
            if (slots_[i].name.empty()) return missing_;
            if (slots_[i].name == name) return slots_[i].value;
        }
    }

private:
    static constexpr size_t kSlots = 256;
    // Mixes the length with the first, middle and last character, so the cost does not grow with
    // the name. For "time" that is 4*131 + 116*31 + 109*7 + 101 = 4984, which modulo 256 is slot
    // 120.
    static size_t hash(std::string_view s) {
        // An empty view has no first or last character to read.
        if (s.empty()) return 0;
        return (s.size() * 131 + static_cast<unsigned char>(s[0]) * 31 + static_cast<unsigned char>(s[s.size() / 2]) * 7 +
                static_cast<unsigned char>(s.back())) % kSlots;
    }
    struct Slot {
        std::string_view name;
        V value;
    };
    Slot slots_[kSlots];
    V missing_;
};

// Copies an ASCII name into buf; false when it is longer or not ASCII.
bool asciiName(const XMLCh *s, char *buf, size_t cap, std::string_view *out) {
    size_t n = 0;
    for (; s[n] != 0; ++n) {
        // One place of cap stays unused, so the 64-byte buffer in startElement takes names of up
        // to 63 characters. The view handed back points into buf and is good only until the next
        // name is copied there.
        if (n + 1 >= cap || s[n] > 0x7f) return false;
        buf[n] = static_cast<char>(s[n]);
    }
    *out = std::string_view(buf, n);
    return true;
}

// Accepts an optional minus and decimal digits, nothing else: no plus, blanks or empty text. The
// target is written only on success, so a bad value leaves the field as it was.
bool parseInt(const XMLCh *s, int64_t *out) {
    bool negative = false;
    if (*s == u'-') {
        negative = true;
        ++s;
    }
    if (*s == 0) return false;
    uint64_t v = 0;
    for (; *s != 0; ++s) {
        // The limit is tested before the next digit is added. With v at most 10^17 the result is
        // at most 10^18 + 9, which fits int64_t with either sign.
        if (*s < u'0' || *s > u'9' || v > 100000000000000000ULL) return false;
        v = v * 10 + static_cast<uint64_t>(*s - u'0');
    }
    *out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

// Narrows the text to at most 47 ASCII characters for parseSeconds, which does the conversion;
// longer or non-ASCII text fails here.
bool parseTime(const XMLCh *s, int64_t *out) {
    char buf[48];
    size_t n = 0;
    for (; s[n] != 0; ++n) {
        if (n + 1 >= sizeof buf || s[n] > 0x7f) return false;
        buf[n] = static_cast<char>(s[n]);
    }
    return parseSeconds(std::string_view(buf, n), out);
}

// Clearing rather than replacing the string lets the reused record keep its storage from one
// element to the next.
void toUtf8(const XMLCh *s, std::string *out) {
    out->clear();
    for (; *s != 0; ++s) {
        uint32_t c = *s;
        // Reading s[1] is fine at the end of the text, since the terminating zero is no low
        // surrogate. The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as the
        // four bytes F0 9F 98 80.
        if (c >= 0xD800 && c <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
            ++s;
        }
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (c >> 6)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (c >> 12)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (c >> 18)));
            out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

std::string transcode(const XMLCh *s) {
    std::string out;
    toUtf8(s, &out);
    return out;
}

// Turns each start tag below the root into one Record and passes it to the sink from inside the
// parse. The same record_ is refilled for the next element, so no reference to it may be kept
// after the sink returns. Record numbers run on in the ReadResult, which lets one handler serve
// all the segments of a file.
class TraceHandler : public xercesc::HandlerBase {
public:
    TraceHandler(const RecordSink &sink, ReadResult *result)
        : sink_(sink), result_(result), kinds_(kindTable(), Kind::Other), attrs_(attrTable(), Attr::Unknown) {}

    void startElement(const XMLCh *const name, AttributeList &attrs) override {
        // Elements at any depth below the root become records, nested ones too.
        if (depth_++ == 0) return;  // the TRACE root, given or synthetic
        Record &r = record_;
        r.clear();
        r.number = ++result_->records;
        char buf[64];
        std::string_view n;
        // A name that is too long or not ASCII cannot be in the table, so the kind stays as
        // clear() left it.
        if (asciiName(name, buf, sizeof buf, &n)) r.kind = kinds_.find(n);
        const XMLSize_t count = attrs.getLength();
        for (XMLSize_t i = 0; i < count; ++i) {
            if (!asciiName(attrs.getName(i), buf, sizeof buf, &n)) continue;
            Attr a = attrs_.find(n);
            if (a != Attr::Unknown) take(r, a, attrs.getValue(i), n);
        }
        // The record goes out at its start tag, so records before a later parse error have already
        // been delivered.
        sink_(r);
    }

    void endElement(const XMLCh *const) override { --depth_; }

    // Leaves the parse by exception; readTrace catches it and resumes behind the bad record, while
    // countElements gives up.
    void fatalError(const SAXParseException &e) override { throw e; }
    void error(const SAXParseException &) override {}
    void warning(const SAXParseException &) override {}

    // Needed before each segment: an exception skips the pending endElement calls, and with depth_
    // above 0 the next root would be taken for a record.
    void resetDepth() { depth_ = 0; }

private:
    // The has bit is set only when the value parsed, so consumers can tell a real 0 from an absent
    // or unreadable attribute.
    void number(Record &r, uint32_t bit, int64_t *slot, const XMLCh *v, std::string_view attr) {
        if (parseInt(v, slot)) {
            r.has |= bit;
        } else {
            badValue(r, v, attr);
        }
    }

    void time(Record &r, uint32_t bit, int64_t *slot, const XMLCh *v, std::string_view attr) {
        if (parseTime(v, slot)) {
            r.has |= bit;
        } else {
            badValue(r, v, attr);
        }
    }

    void badValue(const Record &r, const XMLCh *v, std::string_view attr) {
        std::string text = transcode(v);
        if (text == "-Unavailable-") return;  // the format's word for an id the agent could not get
        ++result_->badValues;
        // The list of problems is capped, but badValues above counts on beyond the cap. The quoted
        // value is cut to 40 bytes.
        if (result_->problems.size() < kMaxProblems) {
            result_->problems.push_back({ProblemKind::BadValue, r.number, 0, 0, 0,
                                         "attribute " + std::string(attr) + "=\"" + text.substr(0, 40) +
                                             "\" of " + kindName(r.kind) + " is not a number; ignored"});
        }
    }

    // Numbers and times set a bit in has; the text attributes from Name to Pid do not, so their
    // presence shows only as a string that is not empty.
    void take(Record &r, Attr a, const XMLCh *v, std::string_view attr) {
        switch (a) {
        case Attr::ThreadS: return number(r, kThreadS, &r.threadS, v, attr);
        case Attr::ThreadT: return number(r, kThreadT, &r.threadT, v, attr);
        case Attr::MethodS: return number(r, kMethodS, &r.methodS, v, attr);
        case Attr::MethodT: return number(r, kMethodT, &r.methodT, v, attr);
        case Attr::ClassS: return number(r, kClassS, &r.classS, v, attr);
        case Attr::ClassT: return number(r, kClassT, &r.classT, v, attr);
        case Attr::ObjS: return number(r, kObjS, &r.objS, v, attr);
        case Attr::ObjT: return number(r, kObjT, &r.objT, v, attr);
        case Attr::Time: return time(r, kTime, &r.timeNs, v, attr);
        case Attr::Cpu: return time(r, kCpu, &r.cpuNs, v, attr);
        case Attr::Overhead: return time(r, kOverhead, &r.overheadNs, v, attr);
        case Attr::Ticket: return number(r, kTicket, &r.ticket, v, attr);
        case Attr::StackDepth: return number(r, kStackDepth, &r.stackDepth, v, attr);
        case Attr::Size: return number(r, kSize, &r.size, v, attr);
        case Attr::Timeout: return number(r, kTimeout, &r.timeout, v, attr);
        case Attr::Owner: return number(r, kOwner, &r.owner, v, attr);
        case Attr::Count: return number(r, kCount, &r.count, v, attr);
        case Attr::IsArray: return number(r, kIsArray, &r.isArray, v, attr);
        case Attr::Collation: return number(r, kCollation, &r.collation, v, attr);
        case Attr::Name: return toUtf8(v, &r.name);
        case Attr::Signature: return toUtf8(v, &r.signature);
        case Attr::ThreadName: return toUtf8(v, &r.threadName);
        case Attr::GroupName: return toUtf8(v, &r.groupName);
        case Attr::Key: return toUtf8(v, &r.key);
        case Attr::Value: return toUtf8(v, &r.value);
        case Attr::AgentName: return toUtf8(v, &r.agentName);
        case Attr::Hostname: return toUtf8(v, &r.hostname);
        case Attr::Pid: return toUtf8(v, &r.pid);
        case Attr::Unknown: return;
        }
    }

    // Only a reference: the sink must outlive the handler.
    const RecordSink &sink_;
    ReadResult *result_;
    Record record_;
    NameTable<Kind> kinds_;
    NameTable<Attr> attrs_;
    int depth_ = 0;
};

// Counts elements only; the baseline of the benchmark.
class CountingHandler : public xercesc::HandlerBase {
public:
    // The root is counted too, whether it stands in the file or is synthetic.
    void startElement(const XMLCh *const, AttributeList &) override { ++count; }
    void fatalError(const SAXParseException &e) override { throw e; }
    int64_t count = 0;
};

// Must run before any Xerces object is made. call_once lets several threads get here and still
// initialises the platform a single time.
void initialiseXerces() {
    static std::once_flag once;
    std::call_once(once, [] { xercesc::XMLPlatformUtils::Initialize(); });
}

// Keeps the security manager together with the parser, which stores only a pointer to it.
struct Parser {
    std::unique_ptr<xercesc::SAXParser> parser;
    xercesc::SecurityManager security;
};

// The handler receives both the elements and the errors. The parser does not own it, so callers
// declare the handler first and it is destroyed last.
std::unique_ptr<Parser> makeParser(xercesc::HandlerBase *handler) {
    auto p = std::make_unique<Parser>();
    p->parser = std::make_unique<xercesc::SAXParser>();
    // The well-formedness scanner: no grammar, no validation state kept per element.
    p->parser->useScanner(xercesc::XMLUni::fgWFXMLScanner);
    p->parser->setValidationScheme(xercesc::SAXParser::Val_Never);
    p->parser->setDoNamespaces(false);
    p->parser->setDoSchema(false);
    // Together with the next setting this keeps the parser from opening files or addresses that a
    // document names; it reads just the stream it is given.
    p->parser->setLoadExternalDTD(false);
    p->parser->setDisableDefaultEntityResolution(true);
    // Errors are placed by line and column instead, which byteOffsetOf turns into a file offset.
    p->parser->setCalculateSrcOfs(false);
    // A trace holds no entities; a file that declares some must not blow up.
    p->security.setEntityExpansionLimit(1000);
    p->parser->setSecurityManager(&p->security);
    p->parser->setDocumentHandler(handler);
    p->parser->setErrorHandler(handler);
    return p;
}

// Reads the file between [from, from + n) into out.
bool readAt(int fd, uint64_t from, size_t n, std::string *out) {
    out->resize(n);
    // pread leaves the descriptor's position alone. Near the end of the file it returns less, and
    // out shrinks to match, so callers must look at its size; at the end itself the result is true
    // with an empty string.
    ssize_t got = ::pread(fd, out->data(), n, static_cast<off_t>(from));
    if (got < 0) return false;
    out->resize(static_cast<size_t>(got));
    return true;
}

// The byte offset in the file of a parser position (1-based line, column in
// UTF-16 units) in a segment that starts at segmentStart with a prefix of
// prefixLength characters on its first line. Returns the file size when the
// position lies past the file's end.
uint64_t byteOffsetOf(int fd, uint64_t fileSize, uint64_t segmentStart, size_t prefixLength, uint64_t line,
                      uint64_t column) {
    uint64_t pos = segmentStart;
    std::string chunk;
    uint64_t currentLine = 1;
    while (currentLine < line && pos < fileSize) {
        if (!readAt(fd, pos, 1 << 20, &chunk) || chunk.empty()) return fileSize;
        const char *nl = nullptr;
        const char *p = chunk.data();
        const char *end = chunk.data() + chunk.size();
        while (currentLine < line && (nl = static_cast<const char *>(std::memchr(p, '\n', end - p))) != nullptr) {
            ++currentLine;
            p = nl + 1;
        }
        pos += static_cast<uint64_t>(p - chunk.data());
        if (currentLine < line && p == end) continue;
    }
    if (currentLine < line) return fileSize;
    uint64_t units = column > 0 ? column - 1 : 0;
    if (line == 1) units = units > prefixLength ? units - prefixLength : 0;
    while (units > 0 && pos < fileSize) {
        if (!readAt(fd, pos, 1 << 16, &chunk) || chunk.empty()) return fileSize;
        size_t i = 0;
        while (units > 0 && i < chunk.size()) {
            unsigned char c = static_cast<unsigned char>(chunk[i]);
            // The lead byte gives the length of the character. One of four bytes is a surrogate
            // pair in the parser's text and so counts as two column units.
            size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            units -= std::min<uint64_t>(units, len == 4 ? 2 : 1);
            i += len;
        }
        // When a character straddles the end of the chunk, i is larger than the chunk, and pos
        // still lands on the start of the next character.
        pos += i;
    }
    return std::min(pos, fileSize);
}

// The offset of the first record start at or after from, or fileSize when
// none: a '<' and a letter, right after the end of a record or tag ('>') or
// white space, so that a '<' inside a broken value does not count.
uint64_t nextRecordStart(int fd, uint64_t fileSize, uint64_t from) {
    std::string chunk;
    uint64_t base = from > 0 ? from - 1 : 0;  // one byte before, for the test of what precedes
    while (base < fileSize) {
        if (!readAt(fd, base, 1 << 20, &chunk) || chunk.size() < 2) break;
        for (size_t i = 1; i + 1 < chunk.size(); ++i) {
            if (chunk[i] != '<' || base + i < from) continue;
            char before = chunk[i - 1], after = chunk[i + 1];
            bool boundary = before == '>' || before == '\n' || before == '\r' || before == ' ' || before == '\t';
            // A '/' is accepted so that a closing tag counts as well: if the last record is
            // broken, reading resumes at "</TRACE>", which then closes the synthetic root.
            bool name = (after >= 'a' && after <= 'z') || (after >= 'A' && after <= 'Z') || after == '_' || after == '/';
            if (boundary && name) return base + i;
        }
        base += chunk.size() - 1;  // keep the last byte as the next chunk's "before"
        if (chunk.size() < (1u << 20)) break;
    }
    return fileSize;
}

// Whether the file's last non-blank bytes close a record ("/>") or the root.
bool endsWithCompleteRecord(int fd, uint64_t fileSize) {
    std::string tail;
    // Only the last 64 bytes are looked at, so a file with more trailing blanks than that does not
    // count as complete.
    uint64_t from = fileSize > 64 ? fileSize - 64 : 0;
    if (!readAt(fd, from, fileSize - from, &tail)) return false;
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ' || tail.back() == '\t'))
        tail.pop_back();
    return tail.size() >= 2 && tail.compare(tail.size() - 2, 2, "/>") == 0;
}

// Skips a byte-order mark and white space; tells whether the file starts
// with its own head (declaration or root element) and whether it holds
// transport units.
uint64_t detectHead(int fd, bool *hadHead, Framing *framing) {
    std::string start;
    readAt(fd, 0, 256, &start);
    uint32_t length = 0;
    size_t i = 0;
    *framing = Framing::Plain;
    if (decodeUnitHeader(reinterpret_cast<const unsigned char *>(start.data()), start.size(), &length)) {
        *framing = Framing::Units;
        // The head, if there is one, is looked for in the first unit's payload, behind its header.
        i = kUnitHeaderSize;
    } else if (start.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        i = 3;
    }
    size_t headAt = i;
    while (i < start.size() && (start[i] == ' ' || start[i] == '\n' || start[i] == '\r' || start[i] == '\t')) ++i;
    *hadHead = start.compare(i, 5, "<?xml") == 0 || start.compare(i, 6, "<TRACE") == 0;
    // The stream must start at the first unit header, so nothing is skipped here.
    if (*framing == Framing::Units) return 0;
    // A file with its own head is read from byte 0. Bare records start behind the byte-order mark
    // and blanks, because "<TRACE>" is put before them and the mark has its meaning only at the
    // very start: a mark and one line feed give 4.
    return *hadHead ? 0 : (i > headAt ? i : headAt);
}

// In a file of units: the offset of the unit after the one at offset (the
// next valid header when none stands there), or fileSize.
uint64_t unitAfter(int fd, uint64_t fileSize, uint64_t offset) {
    std::string h;
    if (!readAt(fd, offset, kUnitHeaderSize, &h)) return fileSize;
    uint32_t length = 0;
    // A valid header gives the distance directly: a unit at 100 with 50 payload bytes is followed
    // by one at 160. The min covers a unit that the end of the file cuts.
    if (decodeUnitHeader(reinterpret_cast<const unsigned char *>(h.data()), h.size(), &length))
        return std::min(fileSize, offset + kUnitHeaderSize + length);
    std::string chunk;
    for (uint64_t at = offset + 1; at < fileSize;) {
        if (!readAt(fd, at, 1 << 16, &chunk) || chunk.size() < kUnitHeaderSize) return fileSize;
        for (size_t i = 0; i + kUnitHeaderSize <= chunk.size(); ++i)
            if (decodeUnitHeader(reinterpret_cast<const unsigned char *>(chunk.data()) + i, chunk.size() - i, &length))
                return at + i;
        // Consecutive chunks overlap by kUnitHeaderSize - 1 bytes, so a header that straddles two
        // of them is still found whole.
        at += chunk.size() - kUnitHeaderSize + 1;
    }
    return fileSize;
}

// In a file of units: the offset of unit number n (1-based) counted from the
// unit at offset.
uint64_t unitNumber(int fd, uint64_t fileSize, uint64_t offset, uint64_t n) {
    // Walks from header to header, so the cost grows with n; for n = 1 the given offset comes back
    // without a read.
    for (uint64_t i = 1; i < n && offset < fileSize; ++i) offset = unitAfter(fd, fileSize, offset);
    return offset;
}

std::string message(const SAXParseException &e) {
    char *text = xercesc::XMLString::transcode(e.getMessage());
    std::string out = text != nullptr ? text : "parse error";
    // transcode allocates the text, which must go back through Xerces' own release, after it has
    // been copied.
    xercesc::XMLString::release(&text);
    return out;
}

}  // namespace

// Parses the file in segments. Each parse runs until the end or the first fatal error; on an error
// the bad record is located in the file, the next record start behind it is found, and a new parse
// begins there behind a synthetic root. Record numbers, counts and the stream state carry on
// across segments. A file that cannot be opened or is not regular returns with error set and
// opened false; other problems are listed in the result beside the records already delivered.
ReadResult readTrace(const std::string &path, const RecordSink &sink) {
    ReadResult result;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return result;
    }
    struct stat st {};
    // Recovery reads at arbitrary offsets and opens the path anew for each segment, which a pipe
    // or socket cannot offer.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result.error = path + " is not a regular file";
        ::close(fd);
        return result;
    }
    result.opened = true;
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    // Comes before the handler and the parser, which need the platform to be initialised.
    initialiseXerces();
    TraceHandler handler(sink, &result);
    auto parser = makeParser(&handler);
    StreamState stream;

    Framing framing;
    uint64_t offset = detectHead(fd, &result.hadHead, &framing);
    result.units = framing == Framing::Units;
    // The prefix holds no line feed, so line numbers in the stream still match those of the
    // segment, or its units.
    std::string prefix = result.hadHead ? "" : "<TRACE>";
    std::string suffix = result.hadHead ? "" : "</TRACE>";
    auto keep = [&](ReadProblem p) {
        if (result.problems.size() < kMaxProblems) result.problems.push_back(std::move(p));
    };
    // Bounds the restarts, since each malformed record costs one segment.
    const size_t kMaxSegments = 100000;
    for (size_t segment = 0; segment < kMaxSegments; ++segment) {
        handler.resetDepth();
        try {
            TraceInputSource source(path, offset, framing, prefix, suffix, &stream);
            parser->parser->parse(source);
            // The parse reached the end without a fatal error, so no further segment is needed.
            break;
        } catch (const SAXParseException &e) {
            // A record broken inside its start tag never reached startElement and is not counted
            // yet, hence the + 1: after 41 good records the broken one is number 42.
            ReadProblem problem{ProblemKind::Malformed, result.records + 1, static_cast<uint64_t>(e.getLineNumber()),
                                static_cast<uint64_t>(e.getColumnNumber()), 0, message(e)};
            uint64_t next;
            if (framing == Framing::Units) {
                // Line n of the deframed stream is the segment's unit n.
                uint64_t bad = unitNumber(fd, fileSize, offset, problem.line);
                problem.offset = bad;
                // Lines and columns belong to the stream without headers, so for units the file
                // offset is reported instead.
                problem.line = problem.column = 0;
                next = bad < fileSize ? unitAfter(fd, fileSize, bad) : fileSize;
            } else {
                uint64_t at = byteOffsetOf(fd, fileSize, offset, prefix.size(), problem.line, problem.column);
                // Resume at the record after the one the error lies in: the
                // next record start after the error, or the one it stands on.
                next = nextRecordStart(fd, fileSize, at > offset ? at - 1 : offset);
                // Each segment must start later than the one before, or the same error would come
                // back. If the search stops at the segment's own start, say 500, it is repeated
                // from 501.
                if (next <= offset) next = nextRecordStart(fd, fileSize, offset + 1);
            }
            if (next >= fileSize) {
                // No record follows the error. If the file still ends in a complete record and no
                // unit was cut, just the closing root tag is missing, and the problem is tied to
                // the last record read; otherwise the file was cut short.
                if (endsWithCompleteRecord(fd, fileSize) && !stream.cutUnit) {
                    problem.kind = ProblemKind::MissingEnd;
                    problem.record = result.records;
                } else {
                    problem.kind = ProblemKind::Cut;
                }
                keep(std::move(problem));
                break;
            }
            // With 41 good records before it, the broken one takes number 42 and the next good one
            // is 43, so numbers still match positions in the file.
            ++result.records;  // the malformed record keeps its number
            ++result.skipped;
            keep(std::move(problem));
            offset = next;
            prefix = "<TRACE>";
            // The new segment starts inside the root, so its opening tag must be supplied. The
            // closing one is supplied only for bare records; a file with its own head still has
            // "</TRACE>" ahead.
            suffix = result.hadHead ? "" : "</TRACE>";
        } catch (const xercesc::XMLException &e) {
            char *text = xercesc::XMLString::transcode(e.getMessage());
            // This is no error in a single record, so there is no restart; what the sink already
            // received stands.
            result.error = text != nullptr ? text : "read error";
            xercesc::XMLString::release(&text);
            break;
        }
    }
    // A restart reads again what was buffered beyond the error, so this can be more than the file
    // size.
    result.bytes = stream.bytesRead;
    // Skipped framing bytes are reported once for the whole file, with their total and the offset
    // of the first.
    if (stream.badFramingBytes > 0) {
        ReadProblem p{ProblemKind::BadFraming, 0, 0, 0, stream.firstBadFraming,
                      std::to_string(stream.badFramingBytes) + " bytes that are no unit header were skipped"};
        keep(std::move(p));
    }
    ::close(fd);
    return result;
}

// Uses the same parser settings and stream as readTrace, so that a comparison shows the cost of
// building records. It returns -1 when the file cannot be opened or parsed.
int64_t countElements(const std::string &path) {
    initialiseXerces();
    CountingHandler handler;
    auto parser = makeParser(&handler);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    bool hadHead = false;
    Framing framing;
    // The descriptor serves only to look at the head; the source opens its own.
    uint64_t offset = detectHead(fd, &hadHead, &framing);
    ::close(fd);
    StreamState stream;
    try {
        TraceInputSource source(path, offset, framing, hadHead ? "" : "<TRACE>", hadHead ? "" : "</TRACE>", &stream);
        parser->parser->parse(source);
    } catch (...) {
        // There is no recovery here: one malformed record fails the whole count.
        return -1;
    }
    return handler.count;
}

}  // namespace kotrace

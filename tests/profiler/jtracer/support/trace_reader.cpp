// trace_reader.cpp: reading, checking and normalising trace files.
#include "trace_reader.h"

#include <fstream>
#include <set>
#include <sstream>

namespace jtracertest {

bool Record::has(const std::string &key) const {
    for (auto &a : attrs)
        if (a.first == key)
            return true;
    return false;
}

const std::string &Record::operator[](const std::string &key) const {
    // A static string, so the reference returned for an absent key stays valid after the call.
    static const std::string empty;
    for (auto &a : attrs)
        if (a.first == key)
            return a.second;
    return empty;
}

// An absent or non-numeric value gives 0, and parsing stops at the first character that is no
// digit: "1.5" gives 1.
long Record::num(const std::string &key) const { return std::strtol((*this)[key].c_str(), nullptr, 10); }

// Values are kept as written, with entities such as &amp; not decoded. On false, out still holds
// raw, and perhaps the name and the attributes read before the error.
bool parseRecord(const std::string &line, Record &out) {
    out = Record();
    out.raw = line;
    // The length test comes first because size() - 2 would wrap around for a shorter line. XML
    // headers and the tags around the records fail here, so their name stays empty.
    if (line.size() < 3 || line[0] != '<' || line.compare(line.size() - 2, 2, "/>") != 0)
        return false;
    size_t p = 1;
    while (p < line.size() && line[p] != ' ' && line[p] != '/')
        ++p;
    out.name = line.substr(1, p - 1);
    // Index of the '/' in the closing "/>"; attributes must end before it.
    const size_t end = line.size() - 2;
    while (p < end) {
        if (line[p] != ' ')
            return false;
        size_t eq = line.find("=\"", p);
        if (eq == std::string::npos || eq >= end)
            return false;
        size_t close = line.find('"', eq + 2);
        if (close == std::string::npos || close > end)
            return false;
        // For ` a="1"` with p at the space, eq is p + 2 and close is p + 5, which yields "a" and
        // "1"; p then moves past the quote to the next space or to end.
        out.attrs.emplace_back(line.substr(p + 1, eq - p - 1), line.substr(eq + 2, close - eq - 2));
        p = close + 1;
    }
    return true;
}

std::string readText(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<Record> readTrace(const std::string &path) {
    std::vector<Record> out;
    std::istringstream in(readText(path));
    std::string line;
    while (std::getline(in, line)) {
        Record r;
        // The result is not needed: a line that is no record is kept too, so the order and number
        // of lines match the file.
        parseRecord(line, r);
        out.push_back(std::move(r));
    }
    return out;
}

namespace {
// Attribute name -> (kind, defining?) for ids.
struct IdAttr {
    const char *attr;
    const char *kind; // t, c, m, o (static); T, C, M, O (transient)
    bool defines;
};
// Lower and upper case kinds keep static and transient ids apart. An attribute missing from this
// table, such as threadOwner, is neither checked nor turned into a symbol.
const IdAttr kIdAttrs[] = {
    {"threadId", "t", true},           {"transientThreadId", "T", true},
    {"threadIdRef", "t", false},       {"transientThreadIdRef", "T", false},
    {"classId", "c", true},            {"transientClassId", "C", true},
    {"classIdRef", "c", false},        {"transientClassIdRef", "C", false},
    {"methodId", "m", true},           {"transientMethodId", "M", true},
    {"methodIdRef", "m", false},       {"transientMethodIdRef", "M", false},
    {"objId", "o", true},              {"transientObjId", "O", true},
    {"objIdRef", "o", false},          {"transientObjIdRef", "O", false},
};

const IdAttr *idAttr(const std::string &record, const std::string &attr) {
    for (const IdAttr &a : kIdAttrs)
        if (attr == a.attr) {
            // the definitions of a classDef and methodDef, and objAlloc's objId
            return &a;
        }
    (void)record;
    return nullptr;
}

// References that may be 0 (or -1) meaning "none".
bool noneValue(const IdAttr &a, const std::string &v) {
    // A thread reference has no "none" value, so a threadIdRef of 0 counts as a real id and needs
    // a definition.
    const char k = a.kind[0];
    if (k == 't' || k == 'T')
        return false;
    return v == "0" || v == "-1";
}
} // namespace

std::vector<std::string> undefinedReferences(const std::vector<Record> &records) {
    std::set<std::string> defined; // kind + ":" + value
    std::vector<std::string> problems;
    for (const Record &r : records) {
        // Definitions are collected before the references of the same record are checked, so a
        // record may refer to an id it defines itself, in whatever order the attributes stand.
        for (auto &[k, v] : r.attrs) {
            const IdAttr *a = idAttr(r.name, k);
            // The kind is part of the key, so thread 5 ("t:5") does not satisfy a reference to
            // class 5 ("c:5"). Ids are not taken out again when an object is freed or a class
            // unloaded.
            if (a && a->defines)
                defined.insert(std::string(a->kind) + ":" + v);
        }
        for (auto &[k, v] : r.attrs) {
            const IdAttr *a = idAttr(r.name, k);
            if (!a || a->defines || noneValue(*a, v))
                continue;
            // a threadStart's objIdRef names the thread object, which may have no record
            if (r.name == "threadStart")
                continue;
            if (!defined.count(std::string(a->kind) + ":" + v))
                problems.push_back(k + "=" + v + " undefined in " + r.raw.substr(0, 200));
        }
    }
    return problems;
}

std::string normalise(const std::vector<Record> &records) {
    static const std::set<std::string> masked = {
        "time",    "overhead", "threadCpuTime", "traceId",      "traceIdRef", "nodeId",         "nodeIdRef",
        "agentId", "agentIdRef", "processId",   "processIdRef", "pid",        "hostname",       "ipaddress",
        "timezone", "agentParameters"};
    std::map<std::string, std::map<std::string, std::string>> symbols; // kind -> value -> symbol
    std::ostringstream out;
    for (const Record &r : records) {
        // Lines that are not records are copied as they are.
        if (r.name.empty()) {
            out << r.raw << "\n";
            continue;
        }
        out << "<" << r.name;
        for (auto &[k, v] : r.attrs) {
            std::string value = v;
            if (masked.count(k)) {
                value = "*";
            } else if (const IdAttr *a = idAttr(r.name, k)) {
                // "None" values stay literal, so that 0 or -1 does not use up a symbol.
                if (!(a->defines) && noneValue(*a, v)) {
                    value = v;
                } else {
                    auto &table = symbols[a->kind];
                    auto it = table.find(v);
                    if (it == table.end()) {
                        // Symbols count up per kind: the first threadId becomes t1, the next new
                        // one t2, whatever the real numbers were. Two runs with different ids thus
                        // give the same text.
                        std::string sym = std::string(a->kind) + std::to_string(table.size() + 1);
                        // A reference ahead of its definition is made visible, and its entry stays
                        // in the table for later uses of that value. A threadStart is exempt
                        // because its thread object may have no record.
                        if (!a->defines && r.name != "threadStart")
                            sym = "UNDEFINED(" + v + ")";
                        it = table.emplace(v, sym).first;
                    }
                    value = it->second;
                }
            }
            out << " " << k << "=\"" << value << "\"";
        }
        out << "/>\n";
    }
    return out.str();
}

// The result points into records, so the caller's vector must outlive it and stay unchanged. With
// a key and an empty value, records lacking that attribute match as well, since an absent one
// reads as "".
std::vector<const Record *> select(const std::vector<Record> &records, const std::string &name, const std::string &key,
                                   const std::string &value) {
    std::vector<const Record *> out;
    for (const Record &r : records)
        if (r.name == name && (key.empty() || r[key] == value))
            out.push_back(&r);
    return out;
}

std::map<std::string, std::string> classNames(const std::vector<Record> &records) {
    std::map<std::string, std::string> out;
    for (const Record &r : records)
        if (r.name == "classDef")
            out[r["classId"]] = r["name"];
    return out;
}

std::map<std::string, std::string> methodNames(const std::vector<Record> &records) {
    // The class names are gathered over the whole trace first, so a method may be defined ahead of
    // its class. An unknown class gives an empty name, as in ".run".
    auto classes = classNames(records);
    std::map<std::string, std::string> out;
    for (const Record &r : records)
        if (r.name == "methodDef")
            out[r["methodId"]] = classes[r["classIdRef"]] + "." + r["name"];
    return out;
}

} // namespace jtracertest

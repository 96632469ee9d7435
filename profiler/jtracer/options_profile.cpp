// options_profile.cpp: setting an option by its key (profile file lines and
// the controller's SETOPTION) and the profile file reader.
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>

#include "option_words.h"
#include "options.h"

namespace jtracer {

namespace {
// Maps textual keys and values onto the fields and flag bits of an AgentOptions, for profile lines
// and for controller requests alike. Profile text is cut into key and value line by line, and each
// pair goes through the same setter that serves single settings. Flags marked as fixed make the
// setter leave certain options alone, and a value it rejects leaves the old setting in place. A
// default GC kind depends on other options, so it is settled once more after the last line. The
// hook pointer below is the only mutable state outside the options object.
ExceptionTracingHook g_exceptionHook = nullptr;

struct BoolKey {
    const char *key;
    uint32_t bit;
};
// A plain on/off option needs only a row here. EXCEPTION_TRACING is handled separately because it
// can be fixed and has to notify a hook.
const BoolKey kBoolKeys[] = {
    {"UNREFERENCED_SYMBOLS", OPT_UNREFERENCED_SYMBOLS},
    {"TIMESTAMPS", OPT_TIMESTAMPS},
    {"FILTERS", OPT_FILTERS},
    {"OPTIONS", OPT_OPTIONS},
    {"TRACE_IDREFS", OPT_TRACE_IDREFS},
    {"METHOD_COUNTS", OPT_METHOD_COUNTS},
    {"CLASS_LOAD_DETAILS", OPT_CLASS_LOAD_DETAILS},
    {"METHOD_DETAILS", OPT_METHOD_DETAILS},
    {"OBJ_ALLOC_IS_ARRAY", OPT_OBJ_ALLOC_IS_ARRAY},
    {"CONTEXT_FLOW", OPT_CONTEXT_FLOW},
    {"TICKET", OPT_TICKET},
    {"COLLATION_VALUES", OPT_COLLATION_VALUES},
    {"THREAD_CPU_TIME", OPT_THREAD_CPU_TIME},
    {"LLDATA_ENABLED", OPT_LLDATA_ENABLED},
};

void invalid(FILE *err, const char *key, const char *value) {
    std::fprintf(err, "Invalid %s option value \"%s\"\n", key, value);
}

// On false, out is left untouched; callers pass an uninitialised bool, so they must test the
// result before reading it.
bool parseBool(const char *v, bool &out) {
    if (wordIs(v, "true"))
        out = true;
    else if (wordIs(v, "false"))
        out = false;
    else
        return false;
    return true;
}

// Picks the index of value among words (case-insensitive); -1 when none.
int pick(const char *value, std::initializer_list<const char *> words) {
    int i = 0;
    for (const char *w : words) {
        if (wordIs(value, w))
            return i;
        ++i;
    }
    return -1;
}

// A name the controller may set: a plain file name, nothing that leads
// elsewhere in the file system.
bool plainFileName(const char *v) {
    return v && *v && !std::strchr(v, '/') && std::strcmp(v, ".") != 0 && std::strcmp(v, "..") != 0;
}

// Accepts 0 to 65535 inclusive; 65536 is refused instead of wrapping to 0, and out keeps its value
// on failure.
bool parse16(const char *v, uint16_t &out) {
    long n = 0;
    if (!parseDecimal(v, n) || n < 0 || n > 65535)
        return false;
    out = static_cast<uint16_t>(n);
    return true;
}
} // namespace

void setExceptionTracingHook(ExceptionTracingHook hook) { g_exceptionHook = hook; }

void setOptionByKey(AgentOptions &o, const char *key, const char *value, OptionSource source, FILE *err) {
    if (!key)
        return;
    // A null value is handled as an empty one, so the comparisons, the %s in messages and the
    // string assignments below always get a valid pointer.
    if (!value)
        value = "";
    for (const BoolKey &b : kBoolKeys) {
        if (strcasecmp(key, b.key) != 0)
            continue;
        bool on;
        if (!parseBool(value, on))
            invalid(err, key, value);
        else
            o.setFlag(b.bit, on);
        // A matching key ends here even when its value was bad, so it never reaches the chain
        // below.
        return;
    }
    if (!strcasecmp(key, "EXCEPTION_TRACING")) {
        // A fixed setting wins silently: the value is not even parsed, so a bad one gives no
        // message.
        if (o.flag(OPT_FIXED_EXCEPTION_TRACING))
            return;
        bool on;
        if (!parseBool(value, on)) {
            invalid(err, key, value);
            return;
        }
        bool changed = on != o.flag(OPT_EXCEPTION_TRACING);
        o.setFlag(OPT_EXCEPTION_TRACING, on);
        // The hook runs only on a real change, and after the flag is stored, so repeating the
        // current value does not trigger it.
        if (changed && g_exceptionHook)
            g_exceptionHook(on);
    } else if (!strcasecmp(key, "TRACE_MODE")) {
        TraceMode m;
        if (!parseTraceMode(value, m)) {
            invalid(err, key, value);
            return;
        }
        // Checked after parsing, so a bad mode is still reported when the mode is fixed.
        if (o.flag(OPT_FIXED_MODE))
            return;
        o.traceMode = m;
        // While the GC kind is on default, the heap modes pull it to Moves at once, without
        // waiting for the end of a profile.
        if (o.flag(OPT_GC_DEFAULT) && (m == TraceMode::Heap || m == TraceMode::OptHeap))
            o.gcKind = GcKind::Moves;
    } else if (!strcasecmp(key, "ALLOCATION_INFORMATION")) {
        // Any word other than the two tested, including an unknown one, selects Full without a
        // message.
        o.traceMode = wordIs(value, "none")      ? TraceMode::NoObjectCorrelation
                      : wordIs(value, "optHeap") ? TraceMode::OptHeap
                                                 : TraceMode::Full;
    } else if (!strcasecmp(key, "GC") || !strcasecmp(key, "TRACK_GC_EVENT_TYPES")) {
        int i = pick(value, {"default", "none", "deletes", "frees", "moves", "deletesAndMoves", "movesAndFrees"});
        if (i < 0) {
            invalid(err, key, value);
            return;
        }
        if (o.flag(OPT_FIXED_GC))
            return;
        // Parallel to the word list above, so both must change together: "moves" is index 4 and
        // gives Moves, "deletes" is index 2 and gives Frees. Entry 0 is not read, since default is
        // handled apart.
        static const GcKind kinds[] = {GcKind::Frees, GcKind::None, GcKind::Frees, GcKind::Frees,
                                       GcKind::Moves, GcKind::MovesAndFrees, GcKind::MovesAndFrees};
        if (i == 0) {
            o.setFlag(OPT_GC_DEFAULT, true);
        } else {
            // Clearing the flag keeps the final step of applyProfileText from overwriting an
            // explicit choice.
            o.setFlag(OPT_GC_DEFAULT, false);
            o.gcKind = kinds[i];
        }
    } else if (!strcasecmp(key, "ID_STYLE")) {
        int i = pick(value, {"static", "relocatable", "staticAndRelocatable"});
        if (i < 0)
            invalid(err, key, value);
        else
            o.idStyle = static_cast<IdStyle>(i);
    } else if (!strcasecmp(key, "OBJ_REF_MODE")) {
        int i = pick(value, {"respectFilter", "filterOwner", "ignoreFilter"});
        if (i < 0)
            invalid(err, key, value);
        else
            o.objRefMode = static_cast<ObjRefMode>(i);
    } else if (!strcasecmp(key, "STACK_INFORMATION")) {
        int i = pick(value, {"none", "normal", "contiguous", "boundary", "boundaryAndContiguous"});
        if (i < 0)
            invalid(err, key, value);
        else
            o.stackInfo = static_cast<StackInfo>(i);
    } else if (!strcasecmp(key, "BURST_MODE")) {
        int i = pick(value, {"none", "seconds", "invocations", "secondsAndInvocations"});
        // An unknown word keeps the former mode and prints nothing.
        if (i >= 0)
            o.burstMode = static_cast<BurstMode>(i);
    } else if (!strcasecmp(key, "TRACE_START_MODE")) {
        int i = pick(value, {"filter", "triggerSingleThreaded", "triggerMultiThreaded"});
        if (i >= 0)
            o.traceStartMode = static_cast<TraceStartMode>(i);
    } else if (!strcasecmp(key, "MONITOR_MODE")) {
        o.monitorMode = wordIs(value, "all") ? MonitorMode::All : MonitorMode::Off;
    } else if (!strcasecmp(key, "BURST_INVOCATIONS") || !strcasecmp(key, "BURST_SECONDS") ||
               !strcasecmp(key, "BOUNDARY_DEPTH")) {
        uint16_t n;
        if (!parse16(value, n)) {
            invalid(err, key, value);
            return;
        }
        (!strcasecmp(key, "BURST_INVOCATIONS") ? o.burstInvocations
         : !strcasecmp(key, "BURST_SECONDS")   ? o.burstSeconds
                                               : o.boundaryDepth) = n;
    } else if (!strcasecmp(key, "HEAP_INFO_COUNT")) {
        if (o.flag(OPT_FIXED_HEAP_COUNT))
            return;
        long n = 0;
        if (!parseDecimal(value, n) || n < 2 || n > 50) {
            std::fprintf(err, "Invalid %s option value \"%s\", it must be between 2 and 50\n", key, value);
            return;
        }
        o.heapInfoCount = static_cast<uint32_t>(n);
    } else if (!strcasecmp(key, "HEAP_INFO_FILE_PREFIX")) {
        if (o.flag(OPT_FIXED_HEAP_PREFIX))
            return;
        // Only controller values are restricted to a bare name; a local profile may give a path.
        if (source == OptionSource::Controller && !plainFileName(value)) {
            invalid(err, key, value);
            return;
        }
        o.heapFilePrefix = value;
    } else if (!strcasecmp(key, "EXTENSION_LIBRARY")) {
        if (source == OptionSource::Controller && !plainFileName(value)) {
            invalid(err, key, value);
            return;
        }
        o.extensionLibrary = value;
    }
    // any other key: ignored
}

void applyProfileText(AgentOptions &o, const std::string &text, FILE *err) {
    std::istringstream in(text);
    std::string line;
    // Carriage return counts as space, so lines ending in CR LF parse the same although the file
    // is read in binary.
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (std::getline(in, line)) {
        // A star starts a comment anywhere in the line, so no value can contain one.
        size_t star = line.find('*');
        if (star != std::string::npos)
            line.erase(star);
        size_t p = 0;
        while (p < line.size() && isSpace(line[p]))
            ++p;
        if (p == line.size())
            continue;
        size_t k = p;
        while (k < line.size() && !isSpace(line[k]) && line[k] != '=')
            ++k;
        std::string key = line.substr(p, k - p);
        while (k < line.size() && isSpace(line[k]))
            ++k;
        if (k == line.size() || line[k] != '=') {
            std::fputs("Syntax error in profile file\n", err);
            // A line without an equals sign stops the reading: later lines are skipped, earlier
            // settings stay, and the GC step below still runs.
            break;
        }
        ++k;
        while (k < line.size() && isSpace(line[k]))
            ++k;
        // The value ends at the first space, so "KEY = a b" yields "a"; "KEY=" yields an empty
        // value, which is still passed on.
        size_t v = k;
        while (v < line.size() && !isSpace(line[v]))
            ++v;
        std::string value = line.substr(k, v - k);
        setOptionByKey(o, key.c_str(), value.c_str(), OptionSource::Local, err);
    }
    // Done after the loop so that the order of lines does not matter: ALLOCATION_INFORMATION=none
    // with a non-static ID style ends as MovesAndFrees, whichever came first.
    if (o.flag(OPT_GC_DEFAULT)) {
        if (o.traceMode == TraceMode::Heap || o.traceMode == TraceMode::OptHeap)
            o.gcKind = GcKind::Moves;
        else if (o.idStyle != IdStyle::Static)
            o.gcKind = GcKind::MovesAndFrees;
        else
            o.gcKind = GcKind::Frees;
    }
}

void readProfileFile(AgentOptions &o, FILE *err) {
    std::ifstream f(o.profileFile, std::ios::binary);
    std::string text;
    if (f) {
        std::ostringstream ss;
        ss << f.rdbuf();
        text = ss.str();
    }
    // A missing file is not an error; the default GC kind is resolved anyway.
    applyProfileText(o, text, err);
}

} // namespace jtracer

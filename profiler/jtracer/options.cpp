// options.cpp: the option record's defaults, the option string, and the
// echo names of the enumerated options.
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "option_words.h"

namespace jtracer {

namespace {
// Never destroyed: VM threads may still read the options while the process
// exits and runs static destructors.
AgentOptions &g_options = *new AgentOptions;
} // namespace

// The initialiser here replaces the in-class default of 0 for flags; the other members keep the
// defaults given in the header.
AgentOptions::AgentOptions()
    : flags(OPT_TIMESTAMPS | OPT_FILTERS | OPT_OPTIONS | OPT_OBJ_ALLOC_IS_ARRAY | OPT_TICKET | OPT_GC_DEFAULT) {}

const AgentOptions &agentOptions() { return g_options; }
AgentOptions &agentOptionsMutable() { return g_options; }
// Assigns over the existing object instead of replacing it, so references handed out by the two
// accessors stay valid.
void resetAgentOptions() { g_options = AgentOptions(); }

bool wordIs(const char *value, const char *word) { return value && strcasecmp(value, word) == 0; }

// The position in the table is the enum value, so names must stay in the order of TraceMode, and
// the loop bound must follow its length. On failure m is left untouched.
bool parseTraceMode(const char *v, TraceMode &m) {
    static const char *const names[] = {"full", "noObjectCorrelation", "sampling", "heap", "optHeap", "none"};
    for (uint32_t i = 0; i < 6; ++i)
        if (wordIs(v, names[i])) {
            m = static_cast<TraceMode>(i);
            return true;
        }
    return false;
}

namespace {
// Returns false so that callers can report and fail in one statement.
bool failBad(FILE *err) {
    std::fputs("Bad JTracer option\n", err);
    return false;
}

// Applies one name=value item of the option string; false fails the load.
bool applyItem(AgentOptions &o, const std::string &name, const std::string &value, uint32_t &seen, FILE *err) {
    // One bit for each option that may appear only once. The caller keeps the word for a single
    // pass over the string, so a repeat such as file=a,file=b fails on the second item. Options
    // without a bit, such as filters or profile, may repeat and the last value wins.
    enum : uint32_t { SEEN_FILE = 1, SEEN_MODE = 2, SEEN_GC = 4, SEEN_PREFIX = 8, SEEN_COUNT = 16 };
    auto once = [&](uint32_t bit) {
        if (seen & bit)
            return false;
        seen |= bit;
        return true;
    };
    const char *n = name.c_str(), *v = value.c_str();
    if (!strcasecmp(n, "file")) {
        if (!once(SEEN_FILE))
            return failBad(err);
        o.outputFile = value;
    } else if (!strcasecmp(n, "filters")) {
        o.filterFile = value;
    } else if (!strcasecmp(n, "profile")) {
        o.profileFile = value;
    } else if (!strcasecmp(n, "workDir")) {
        // An existing directory is fine. EEXIST is also what mkdir gives when a plain file has
        // that name, hence the stat below. Only the last path component is created, and the
        // directory stays even if a later item fails the parse.
        if (::mkdir(v, 0777) != 0 && errno != EEXIST) {
            std::fprintf(err, "%s: %s\n", v, std::strerror(errno));
            return false;
        }
        struct stat st {};
        if (::stat(v, &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::fprintf(err, "%s: %s\n", v, std::strerror(ENOTDIR));
            return false;
        }
        o.workDir = value;
    } else if (!strcasecmp(n, "extensionLibrary")) {
        o.extensionLibrary = value;
    } else if (!strcasecmp(n, "server")) {
        // Standalone clears enabled too, and controlledMode() needs both clear. The two
        // application words repeat the enabled and controlled settings and add the application
        // flag, which the Profiler class's initialize0 requires.
        if (wordIs(v, "standalone")) {
            o.standalone = true;
            o.enabled = false;
        } else if (wordIs(v, "enabled")) {
            o.standalone = false;
            o.enabled = true;
        } else if (wordIs(v, "controlled")) {
            o.standalone = false;
            o.enabled = false;
        } else if (wordIs(v, "application")) {
            o.standalone = false;
            o.enabled = true;
            o.application = true;
        } else if (wordIs(v, "applicationControlled")) {
            o.standalone = false;
            o.enabled = false;
            o.application = true;
        } else {
            return failBad(err);
        }
    } else if (!strcasecmp(n, "mode")) {
        TraceMode m;
        if (!once(SEEN_MODE) || !parseTraceMode(v, m))
            return failBad(err);
        o.traceMode = m;
        o.setFlag(OPT_FIXED_MODE, true);
    } else if (!strcasecmp(n, "trackGcEvent")) {
        if (!once(SEEN_GC))
            return failBad(err);
        // With default the kind stays open, so the end of parseOptionString may still derive it
        // from the mode. A named kind clears OPT_GC_DEFAULT and is kept whatever the mode. Both
        // count as set by the option string.
        if (wordIs(v, "default")) {
            o.setFlag(OPT_GC_DEFAULT, true);
        } else {
            GcKind k;
            if (wordIs(v, "none"))
                k = GcKind::None;
            else if (wordIs(v, "frees"))
                k = GcKind::Frees;
            else if (wordIs(v, "moves"))
                k = GcKind::Moves;
            else if (wordIs(v, "movesAndFrees"))
                k = GcKind::MovesAndFrees;
            else
                return failBad(err);
            o.setFlag(OPT_GC_DEFAULT, false);
            o.gcKind = k;
        }
        o.setFlag(OPT_FIXED_GC, true);
    } else if (!strcasecmp(n, "enableExceptionTracing")) {
        if (!wordIs(v, "yes") && !wordIs(v, "no"))
            return failBad(err);
        // Yes only requests the hook. Reporting itself starts off for either word, and the
        // callback natives drop exceptions until OPT_EXCEPTION_TRACING is set.
        o.setFlag(OPT_EXCEPTION_HOOK, wordIs(v, "yes"));
        o.setFlag(OPT_EXCEPTION_TRACING, false);
        o.setFlag(OPT_FIXED_EXCEPTION_TRACING, true);
    } else if (!strcasecmp(n, "enableLineCoverage")) {
        if (!wordIs(v, "yes") && !wordIs(v, "no"))
            return failBad(err);
        o.setFlag(OPT_LINE_COVERAGE_HOOK, wordIs(v, "yes"));
        o.setFlag(OPT_FIXED_LINE_COVERAGE, true);
    } else if (!strcasecmp(n, "optHeapFilePrefix")) {
        if (!once(SEEN_PREFIX))
            return failBad(err);
        o.heapFilePrefix = value;
        o.setFlag(OPT_FIXED_HEAP_PREFIX, true);
    } else if (!strcasecmp(n, "optHeapCount")) {
        if (!once(SEEN_COUNT))
            return failBad(err);
        long count = 0;
        // Both limits are inclusive: 2 and 50 pass, while 1, 51 and 7x fail.
        if (!parseDecimal(v, count) || count < 2 || count > 50) {
            std::fprintf(err, "optHeapCount=%s, it must be between 2 and 50", v);
            return false;
        }
        o.heapInfoCount = static_cast<uint32_t>(count);
        o.setFlag(OPT_FIXED_HEAP_COUNT, true);
    } else if (!strcasecmp(n, "debug")) {
        // The word hash is accepted but changes nothing in the record.
        if (!wordIs(v, "hash"))
            return failBad(err);
    } else if (!strncasecmp(n, "ext-", 4)) {
        // reserved for extensions
    } else {
        std::fprintf(err, "Unknown option \"%s\"\n", n);
        return failBad(err);
    }
    return true;
}
} // namespace

bool parseDecimal(const char *v, long &out) {
    if (!v || !*v)
        return false;
    // strtol signals overflow only through errno, which it never clears itself, so an old error
    // would otherwise reject a good number.
    errno = 0;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    // The end pointer must reach the terminator: 12x stops at x and fails, and a lone sign fails
    // because nothing is consumed. out is written only on success.
    if (errno != 0 || *end != '\0')
        return false;
    out = n;
    return true;
}

// Items are applied as they are read, so after a failure the record keeps the changes of the items
// before it.
bool parseOptionString(AgentOptions &o, const char *options, FILE *err) {
    if (!options || !*options)
        return true;
    if (!strcasecmp(options, "help"))
        return false;
    const std::string s(options);
    uint32_t seen = 0;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t eq = s.find('=', pos);
        size_t comma = s.find(',', pos);
        // Rejects an item with no equals sign, one whose comma comes first (mode,file=x), and one
        // with an empty name (=x).
        if (eq == std::string::npos || (comma != std::string::npos && comma < eq) || eq == pos)
            return failBad(err); // name not delimited
        std::string name = s.substr(pos, eq - pos);
        size_t valueEnd = comma == std::string::npos ? s.size() : comma;
        // For mode=heap,file=a.xml the first pass has pos 0, eq 4 and comma 9, giving mode and
        // heap, and moves pos to 10. The second has eq 14 and no comma, so the value runs to the
        // end at 20. A value may contain further equals signs but no comma.
        std::string value = s.substr(eq + 1, valueEnd - eq - 1);
        // An empty value is refused only in the last item; before a comma it goes on to applyItem.
        // A trailing comma after a complete item is accepted, since pos then equals the size and
        // the loop ends.
        if (value.empty() && comma == std::string::npos)
            return failBad(err); // empty value at the end
        if (!applyItem(o, name, value, seen, err))
            return false;
        pos = comma == std::string::npos ? s.size() : comma + 1;
    }
    // Done after the loop so that the order of mode and trackGcEvent does not matter. mode=heap
    // alone changes Frees to Moves, while mode=heap,trackGcEvent=frees keeps Frees.
    if (o.flag(OPT_GC_DEFAULT) && (o.traceMode == TraceMode::Heap || o.traceMode == TraceMode::OptHeap))
        o.gcKind = GcKind::Moves;
    return true;
}

bool checkOptionConsistency(const AgentOptions &o, FILE *err, FILE *out) {
    if (o.traceMode != TraceMode::OptHeap)
        return true;
    // True for the server words enabled and application, and for the defaults. So mode=optHeap
    // alone fails, while mode=optHeap,server=standalone passes, its GC kind having been derived as
    // Moves. Only the first broken rule is reported.
    if (!o.standalone && o.enabled)
        std::fputs("The TraceOptimizedHeap trace-mode can be set either in stand-alone or controlled mode.\n", err);
    else if (o.gcKind != GcKind::Moves && o.gcKind != GcKind::None)
        std::fputs("In TraceOptimizedHeap trace-mode, TrackGcEvent must be either Moves or None\n", err);
    else
        return true;
    std::fputs("Specified options are not consistent\n", err);
    printUsage(out);
    return false;
}

const char *traceModeName(TraceMode m) {
    // Same order as the table in parseTraceMode; a new mode has to go into both, and into both
    // bounds. The range check covers values cast from plain integers.
    static const char *const names[] = {"full", "noObjectCorrelation", "sampling", "heap", "optHeap", "none"};
    uint32_t i = static_cast<uint32_t>(m);
    return i < 6 ? names[i] : "unknown_mode_value";
}

const char *gcKindEchoName(GcKind k) {
    // The last name differs from the option string's word, movesAndFrees, so an echoed value
    // cannot always be passed back as trackGcEvent.
    static const char *const names[] = {"none", "frees", "moves", "freesAndMoves"};
    uint32_t i = static_cast<uint32_t>(k);
    return i < 4 ? names[i] : "none";
}

const char *idStyleName(IdStyle s) {
    static const char *const names[] = {"static", "relocatable", "staticAndRelocatable"};
    uint32_t i = static_cast<uint32_t>(s);
    return i < 3 ? names[i] : "static";
}

const char *objRefModeName(ObjRefMode m) {
    static const char *const names[] = {"respectFilter", "filterOwner", "ignoreFilter"};
    uint32_t i = static_cast<uint32_t>(m);
    // Out of range falls back to the record's default mode here, not to the first name.
    return i < 3 ? names[i] : "filterOwner";
}

const char *stackInfoName(StackInfo s) {
    static const char *const names[] = {"none", "normal", "contiguous", "boundary", "boundaryAndContiguous"};
    uint32_t i = static_cast<uint32_t>(s);
    return i < 5 ? names[i] : "none";
}

const char *traceStartModeName(TraceStartMode m) {
    static const char *const names[] = {"filter", "triggerSingleThreaded", "triggerMultiThreaded"};
    uint32_t i = static_cast<uint32_t>(m);
    return i < 3 ? names[i] : "filter";
}

const char *burstModeName(BurstMode m) {
    static const char *const names[] = {"none", "seconds", "invocations", "secondsAndInvocations"};
    uint32_t i = static_cast<uint32_t>(m);
    return i < 4 ? names[i] : "none";
}

} // namespace jtracer

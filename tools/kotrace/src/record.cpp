// Element names of the record kinds and the time-value parser.
#include "record.h"

namespace kotrace {

const char *kindName(Kind kind) {
    // Indexed by the enum value, so the order must follow Kind exactly. An entry left out would
    // shift the later names and leave a null pointer at the end.
    static const char *const kNames[kKindCount] = {
        "other",         "node",          "processCreate",   "agentCreate",        "traceStart",
        "traceEnd",      "agentDestroy",  "option",          "filter",             "threadStart",
        "threadEnd",     "classDef",      "staticField",     "instanceField",      "methodDef",
        "methodEntry",   "methodExit",    "methodCount",     "objAlloc",           "objFree",
        "objMove",       "classUnload",   "gcStart",         "gcFinish",           "monContendedEnter",
        "monContendedEntered", "monWait", "monWaited",       "throw",              "catch",
        "line",          "runtimeInitDone", "runtimeShutdown", "heapDumpDef",      "gcRoot",
        "objReference"};
    int i = static_cast<int>(kind);
    return i >= 0 && i < kKindCount ? kNames[i] : "other";
}

// Resets has but not the numeric attributes, which keep the values of the previous record. Test
// hasField before using one. The record number is also left as it is.
void Record::clear() {
    kind = Kind::Other;
    has = 0;
    name.clear();
    signature.clear();
    threadName.clear();
    groupName.clear();
    key.clear();
    value.clear();
    agentName.clear();
    hostname.clear();
    pid.clear();
}

bool parseSeconds(std::string_view text, int64_t *ns) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    int64_t seconds = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        if (seconds > 9000000000LL) return false;  // beyond what nanoseconds in 64 bits hold
        seconds = seconds * 10 + (text[i] - '0');
    }
    int64_t fraction = 0;
    int scale = 0;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            // Digits after the ninth are still consumed, so the end-of-text check below passes,
            // but they no longer change the value.
            if (scale < 9) {
                fraction = fraction * 10 + (text[i] - '0');
                ++scale;
            }
        }
    }
    // Digits are counted on both sides of the point, so "5." and ".5" parse while "", "-" and "."
    // fail. On failure *ns is not written.
    if (digits == 0 || i != text.size()) return false;
    // Scales the fraction to nanoseconds: "1.5" leaves fraction 5 with scale 1, and eight
    // multiplications make it 500000000.
    for (; scale < 9; ++scale) fraction *= 10;
    int64_t value = seconds * 1000000000LL + fraction;
    *ns = negative ? -value : value;
    return true;
}

}  // namespace kotrace

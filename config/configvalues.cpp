// Value conversions of the configuration grammar: %-expansion, the variable table, sizes, numbers, lists.
#include "configvalues.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace koconfig {

// Malformed text is not reported as an error here: it falls back to a default, zero, a clamped
// number or the literal characters. VariableTable holds the only state, and expandValue consults
// it at call time, so a definition must be entered before any value that refers to it is expanded.
// Both number parsers accumulate through digitsValue, which clamps instead of wrapping. The two
// splitters differ in whether empty pieces survive.
Position parsePosition(const char *text) {
    if (text == nullptr) return kAppend;
    if (std::strcmp(text, "prepend") == 0) return kPrepend;
    if (std::strcmp(text, "replace") == 0) return kReplace;
    return kAppend;
}

void VariableTable::define(const std::string &configuration, const std::string &name,
                           const std::string &value, Position position) {
    auto key = std::make_pair(configuration, name);
    auto it = values_.find(key);
    if (it == values_.end()) {
        // The first definition ignores position, so a single value never gains a stray separator.
        values_.emplace(std::move(key), value);
        return;
    }
    switch (position) {
    case kReplace: it->second = value; break;
    case kAppend: it->second = it->second + kListSeparator + value; break;
    case kPrepend: it->second = value + kListSeparator + it->second; break;
    }
}

// The pointer leads into the map: clear() invalidates it, and a later define() for the same key
// changes the text it points to.
const std::string *VariableTable::find(const std::string &configuration,
                                       const std::string &name) const {
    auto it = values_.find(std::make_pair(configuration, name));
    return it == values_.end() ? nullptr : &it->second;
}

// One pass from left to right. For "a%X%b" with X defined as 1, open is 1, close is 3 and scanning
// resumes at 4, giving "a1b".
std::string expandValue(const std::string &value, const std::string &configuration,
                        const VariableTable &table) {
    std::string out;
    out.reserve(value.size());
    std::size_t i = 0;
    while (i < value.size()) {
        const std::size_t open = value.find('%', i);
        if (open == std::string::npos) {
            out.append(value, i, std::string::npos);
            break;
        }
        out.append(value, i, open - i);
        const std::size_t close = value.find('%', open + 1);
        if (close == std::string::npos) {
            out.append(value, open, std::string::npos);
            break;
        }
        const std::string name = value.substr(open + 1, close - open - 1);
        if (const std::string *defined = table.find(configuration, name)) {
            // The empty name in "%%" is never looked up in the environment, so the pair vanishes
            // unless the table defines an empty name.
            out += *defined;
        } else if (!name.empty()) {
            if (const char *env = std::getenv(name.c_str())) out += env;
        }
        // Resuming after the closing % means inserted text is not expanded again, so a value that
        // mentions itself cannot loop.
        i = close + 1;
    }
    return out;
}

namespace {

// Callers pass only digits. Testing after each one keeps v far below the 64-bit limit, however
// long the run; a count of 0 gives 0.
uint32_t digitsValue(const char *digits, std::size_t count) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        v = v * 10 + static_cast<uint64_t>(digits[i] - '0');
        if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(v);
}

// Widening first keeps the product exact: 4095M fits, while 4096M is 2^32 and becomes 4294967295.
uint32_t scaled(uint32_t value, uint64_t factor) {
    const uint64_t v = static_cast<uint64_t>(value) * factor;
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                     : static_cast<uint32_t>(v);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

uint32_t parseSizeValue(const char *text) {
    if (text == nullptr) return 0;
    const std::size_t length = std::strlen(text);
    if (length == 0) return 0;
    std::size_t k = 0;
    while (k < length && isDigit(text[k])) ++k;
    // At most one character may follow the digits: "64K" passes with k = 2 and gives 65536, but
    // "12KB" gives 0.
    if (k + 1 < length) return 0;
    const char last = text[length - 1];
    if (last == 'M') return scaled(digitsValue(text, k), 1048576);
    if (last == 'K') return scaled(digitsValue(text, k), 1024);
    if (k + 1 == length) return 0;
    return digitsValue(text, k);
}

uint32_t parseDecimal(const char *text) {
    if (text == nullptr) return 0;
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    std::size_t count = 0;
    while (isDigit(p[count])) ++count;
    const uint32_t magnitude = digitsValue(p, count);
    // The sign is applied after clamping, so "-1" gives 4294967295 and "-5000000000" gives 1.
    if (!negative) return magnitude;
    // A negative number wraps as a C conversion to u32 would.
    return static_cast<uint32_t>(0u - magnitude);
}

// Empty text yields one empty piece, and "a,,b," yields "a", "", "b" and "".
std::vector<std::string> splitAtCommas(const std::string &text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

std::vector<std::string> splitNames(const std::string &text, std::size_t limit) {
    std::vector<std::string> names;
    std::size_t i = 0;
    auto separator = [](char c) { return c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < text.size() && names.size() < limit) {
        while (i < text.size() && separator(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !separator(text[i])) ++i;
        // Trailing separators leave i equal to start, so no empty name is added.
        if (i > start) names.push_back(text.substr(start, i - start));
    }
    return names;
}

}  // namespace koconfig

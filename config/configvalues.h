// Value conversions of the configuration grammar: %-expansion, the variable table, sizes, numbers, lists.
#ifndef KOCONFIG_CONFIGVALUES_H
#define KOCONFIG_CONFIGVALUES_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace koconfig {

// Joins the values of one environment variable (PATH, CLASSPATH, ...).
inline constexpr char kListSeparator = ':';

// Positions of Variable and Parameter: how a value combines with one before it.
enum Position : uint32_t { kPrepend = 0, kAppend = 1, kReplace = 2 };

// "append" (also the default for anything else), "prepend" or "replace";
// null means absent.
Position parsePosition(const char *text);

// (configuration name, variable name) -> value, for %-expansion.
class VariableTable {
public:
    // Enters a definition; a second one for the same key combines with the
    // stored value by position (old:new, new:old or new).
    void define(const std::string &configuration, const std::string &name,
                const std::string &value, Position position);
    // The stored value, or null.
    const std::string *find(const std::string &configuration, const std::string &name) const;
    void clear() { values_.clear(); }

private:
    std::map<std::pair<std::string, std::string>, std::string> values_;
};

// Replaces every %NAME% by the table's value for (configuration, NAME), else
// the process environment's, else nothing. A % without a closing % stays
// with the rest of the text.
std::string expandValue(const std::string &value, const std::string &configuration,
                        const VariableTable &table);

// dataChannelSize: digits, optionally followed by K or M; anything else is 0.
// Values beyond 32 bits saturate.
uint32_t parseSizeValue(const char *text);

// Leading-digit decimal conversion: optional blanks and sign, then digits up
// to the first other character; no digits gives 0. Saturates at 32 bits.
uint32_t parseDecimal(const char *text);

// Splits at every comma, keeping empty pieces and blanks.
std::vector<std::string> splitAtCommas(const std::string &text);

// Splits at runs of blanks and commas, skipping empty names; at most
// `limit` names.
std::vector<std::string> splitNames(const std::string &text, std::size_t limit);

}  // namespace koconfig

#endif

// Rendering of report tables.
#include "table.h"

#include <algorithm>

namespace kotrace {
namespace {

// Turns a report table into aligned text, CSV or JSON. A column's type decides which field of a
// cell is read; text output shortens the numbers for reading, while CSV and JSON share one machine
// form. The text writer renders all cells before it prints, because the column widths depend on
// every row; the other two build their output in one pass. A row may be shorter than the column
// list, and the writers then fill in empty cells.
std::string cellText(const Column &c, const Cell &cell) {
    switch (c.type) {
    case ColumnType::Text: return cell.text;
    case ColumnType::Int: return std::to_string(cell.number);
    case ColumnType::Time: return formatMs(cell.number);
    case ColumnType::Percent: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f%%", cell.percent);
        return buf;
    }
    }
    return {};
}

// Time stays in whole nanoseconds and a percentage has no percent sign: 1234567 ns is "1234567"
// here but "1.234" in text, and 12.3456 is "12.346" here but "12.3%" there.
std::string cellMachine(const Column &c, const Cell &cell) {
    switch (c.type) {
    case ColumnType::Text: return cell.text;
    case ColumnType::Int:
    case ColumnType::Time: return std::to_string(cell.number);
    case ColumnType::Percent: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.3f", cell.percent);
        return buf;
    }
    }
    return {};
}

// Display width of UTF-8 text: one column per character.
size_t width(const std::string &s) {
    size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte "é" adds
    // one.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// Digits past the microsecond are cut, not rounded: 1234567 gives "1.234". The minus is printed
// separately because -500000 has a whole part of 0, which would lose it; the result is "-0.500".
std::string formatMs(int64_t ns) {
    char buf[48];
    const char *sign = ns < 0 ? "-" : "";
    uint64_t v = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
    std::snprintf(buf, sizeof buf, "%s%llu.%03llu", sign, static_cast<unsigned long long>(v / 1000000),
                  static_cast<unsigned long long>((v / 1000) % 1000));
    return buf;
}

std::string jsonString(const std::string &s) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 0x20; they are copied
    // unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;  // keeps "</script>" out of a page that embeds the JSON
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out += "\"";
    return out;
}

// Quotes a field only when a comma, quote or line break in it needs that, and doubles inner
// quotes: a"b becomes "a""b".
std::string csvField(const std::string &s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    out += "\"";
    return out;
}

void writeText(std::FILE *out, const Table &t) {
    if (!t.title.empty()) std::fprintf(out, "%s\n", t.title.c_str());
    std::vector<size_t> widths(t.columns.size());
    std::vector<std::vector<std::string>> texts;
    texts.reserve(t.rows.size());
    for (size_t c = 0; c < t.columns.size(); ++c) widths[c] = width(t.columns[c].title);
    for (const auto &row : t.rows) {
        std::vector<std::string> line;
        for (size_t c = 0; c < t.columns.size(); ++c) {
            // A missing cell becomes an empty string, so each line has one entry per column and
            // emit can index it by column.
            line.push_back(c < row.size() ? cellText(t.columns[c], row[c]) : std::string());
            widths[c] = std::max(widths[c], width(line.back()));
        }
        texts.push_back(std::move(line));
    }
    auto emit = [&](const std::vector<std::string> &line) {
        std::string s;
        for (size_t c = 0; c < t.columns.size(); ++c) {
            bool last = c + 1 == t.columns.size();
            // The min keeps the unsigned subtraction from wrapping.
            size_t pad = widths[c] - std::min(widths[c], width(line[c]));
            if (c > 0) s += "  ";
            if (t.columns[c].type == ColumnType::Text) {
                s += line[c];
                if (!last) s.append(pad, ' ');
            } else {
                s.append(pad, ' ');
                s += line[c];
            }
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        std::fprintf(out, "%s\n", s.c_str());
    };
    std::vector<std::string> header;
    for (const auto &c : t.columns) header.push_back(c.title);
    emit(header);
    for (const auto &line : texts) emit(line);
}

void writeCsv(std::FILE *out, const Table &t) {
    std::string s;
    for (size_t c = 0; c < t.columns.size(); ++c) s += (c ? "," : "") + csvField(t.columns[c].key);
    std::fprintf(out, "%s\n", s.c_str());
    for (const auto &row : t.rows) {
        s.clear();
        for (size_t c = 0; c < t.columns.size(); ++c)
            s += (c ? "," : "") + csvField(c < row.size() ? cellMachine(t.columns[c], row[c]) : std::string());
        std::fprintf(out, "%s\n", s.c_str());
    }
}

std::string tableJson(const Table &t) {
    std::string s = "[";
    for (size_t r = 0; r < t.rows.size(); ++r) {
        s += r ? ",\n {" : "\n {";
        for (size_t c = 0; c < t.columns.size(); ++c) {
            // A missing cell comes out as "" in a text column and as zero in a numeric one,
            // whereas CSV leaves the field empty.
            const Cell empty;
            const Cell &cell = c < t.rows[r].size() ? t.rows[r][c] : empty;
            s += (c ? ", " : "") + jsonString(t.columns[c].key) + ": ";
            s += t.columns[c].type == ColumnType::Text ? jsonString(cell.text) : cellMachine(t.columns[c], cell);
        }
        s += "}";
    }
    s += t.rows.empty() ? "]" : "\n]";
    return s;
}

}  // namespace kotrace

// A report table and its three renderings: aligned text for a terminal, CSV
// and JSON for tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kotrace {

enum class ColumnType { Text, Int, Time, Percent };

struct Column {
    std::string title;  // in text output
    std::string key;    // in CSV and JSON output
    ColumnType type = ColumnType::Text;
};

struct Cell {
    std::string text;
    int64_t number = 0;
    double percent = 0;
};

struct Table {
    std::string title;
    std::vector<Column> columns;
    std::vector<std::vector<Cell>> rows;
    // The last text column may hold a tree; its cells are printed as they are.
    void add(std::vector<Cell> row) { rows.push_back(std::move(row)); }
};

inline Cell textCell(std::string s) { return Cell{std::move(s), 0, 0}; }
inline Cell intCell(int64_t n) { return Cell{{}, n, 0}; }
inline Cell percentCell(double p) { return Cell{{}, 0, p}; }

enum class Format { Text, Csv, Json };

// Milliseconds with three decimals, from nanoseconds.
std::string formatMs(int64_t ns);
std::string jsonString(const std::string &s);
std::string csvField(const std::string &s);

void writeText(std::FILE *out, const Table &t);
void writeCsv(std::FILE *out, const Table &t);
// One JSON array of objects, keyed by the columns' keys.
std::string tableJson(const Table &t);

}  // namespace kotrace

// The self-contained report page: the drawing library, the page's script and
// style and the trace's figures as JSON, all in one HTML file that opens
// without a server or network.
#pragma once

#include <cstdint>
#include <string>

#include "analysis.h"

namespace kotrace {

// The smallest value (total time, or calls in a trace without times) of a
// call path the flame graph draws: a trace of more call paths than the page
// can draw keeps its largest ones. 0 when every path is drawn.
int64_t flameThreshold(const Analysis &a);

// The figures the page draws, as one JSON document.
std::string pageData(const TraceReport &t, const std::string &tracePath);

// Writes the page to outPath. Returns false with *error set when the file
// cannot be written.
bool writeHtmlReport(const TraceReport &t, const std::string &tracePath, const std::string &outPath,
                     std::string *error);

// The assets compiled into the program (see assets.cmake).
struct Asset {
    const unsigned char *data;
    unsigned long size;
};
Asset assetD3();
Asset assetScript();
Asset assetStyle();
Asset assetPage();

}  // namespace kotrace

// The report page of a trace checked in a real headless browser (Debian's
// chromium, started for each check with a profile of its own).
#pragma once

#include <string>

#include "trace_fixture.h"

namespace kotrace_test {

// The chromium program, or empty when it is not installed.
std::string chromium();

// Writes the page of trace into artefacts/report.html, loads it with its
// self-check (the workload's recursive method under its caller: its frame's
// tooltip and counts, zooming into it, searching its name) and takes a
// screenshot beside it (report.png); returns the DOM the browser built.
std::string checkPage(const std::string &trace, const Workload &w, const std::string &artefacts);

}  // namespace kotrace_test

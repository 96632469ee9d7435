// The assertions every trace of the known workload must pass, whoever wrote
// the trace: this suite's generator or the profiler on the real program.
#pragma once

#include <string>

#include "trace_fixture.h"

namespace kotrace_test {

// Checks the reports of the trace at path against the workload. exact, when
// given, adds the figures only the generator knows (times, owners, records).
void checkKnownWorkload(const std::string &path, const Workload &w, const Exact *exact);

// The workload's figures with overrides from a file of key=value lines
// (keys as the Workload members: mainThread, recursive, allocCount, ...;
// '#' starts a comment line). An empty recursive or allocClass leaves out
// the checks of calls or of allocations, for a trace of a mode that records
// only the other.
Workload workloadFromFile(const std::string &path);

// Runs the kotrace program; returns its exit status, with its standard output
// and error in out and err.
int runKotrace(const std::string &args, std::string *out, std::string *err);

}  // namespace kotrace_test

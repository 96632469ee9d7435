// The command line of kocollect.
#pragma once

#include <string>

#include "collector.h"

namespace kocollect {

extern const char kUsage[];

enum class ParseResult { Run, Help, Usage };

// Parses argv into *settings; on Usage *error says what is wrong.
ParseResult parseOptions(int argc, char **argv, CollectorSettings *settings, std::string *error);

// True when filter is a subject filter: dot-separated non-empty tokens of
// printable bytes without spaces, '*' a whole token, '>' only as the last.
bool isSubjectFilter(const std::string &filter);

// True when name can name a stream or durable consumer (and a state file):
// [A-Za-z0-9_-], at most 200 bytes.
bool isConsumerName(const std::string &name);

}  // namespace kocollect

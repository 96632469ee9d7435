// option_words.h: small parsing helpers shared by the option sources.
#pragma once

#include "options.h"

namespace jtracer {

// Case-insensitive comparison of an option value with a word.
bool wordIs(const char *value, const char *word);
bool parseTraceMode(const char *value, TraceMode &mode);
// A whole decimal integer (optional sign); false for anything else.
bool parseDecimal(const char *value, long &out);

} // namespace jtracer

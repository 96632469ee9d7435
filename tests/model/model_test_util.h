// Helpers shared by the kotypes tests.
#ifndef MODEL_TEST_UTIL_H
#define MODEL_TEST_UTIL_H

#include <cstring>
#include <string>

#include "kotypes.h"

// A KOSTRING that borrows a literal (never freed).
inline KOSTRING view(const char *text) {
    return KOSTRING{static_cast<uint32_t>(std::strlen(text)), const_cast<char *>(text)};
}

inline std::string str(const KOSTRING &text) {
    return text.data == nullptr ? std::string() : std::string(text.data, text.length);
}

// Stores an owned copy of text in target (released by the model).
inline void setText(KOSTRING &target, const char *text) {
    ko_createKOSTRING(&target, text);
}

#endif

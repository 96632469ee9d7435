// Service log internals shared by the start-up code: file opening, level and detail.
#ifndef KOCONFIG_SERVICELOG_H
#define KOCONFIG_SERVICELOG_H

#include <string>

namespace koconfig::servicelog {

// Makes sure the pending buffer exists and sets the level to information
// (1) and detail to 0; records already pending are kept. Thread-safe.
void prepareStart();

// Opens <directory>/servicelog.log for appending (created 0600 when
// missing), replacing any file already open, and writes what is pending.
// Returns 0, or the system error when it cannot be opened (the file is then
// left closed and records stay in memory). Does not set the last error.
// Thread-safe.
[[nodiscard]] int openFile(const std::string &directory);

// Sets the lowest severity written and the detail flag. Thread-safe.
void setLevel(int level, int detail);

// Closes the file when open; later records stay in memory. Thread-safe.
void closeFile();

}  // namespace koconfig::servicelog

#endif

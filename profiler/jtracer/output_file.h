// output_file.h: the file sink inside the output layer (the public calls
// are in output.h).
#pragma once

#include <cstddef>

namespace jtracer {

// Appends one record and its line feed when the file sink is open; false
// when it is not (the record then goes to the data channel, if any).
bool fileSinkAppend(const char *record, size_t length);

} // namespace jtracer

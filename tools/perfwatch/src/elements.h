// The XML elements perfwatch sends: splitting the libraries' entries into
// fields, escaping, and the growing output buffer.
#pragma once

#include <cstddef>
#include <string>

namespace perfwatch {

// Splits count NUL-separated fields of entry into fields[0..count). While
// doing so, in place: every '"' and '\'' becomes '_', every byte with the
// top bit set and every control byte becomes a space (such bytes are not
// well-formed XML text).
void splitEntry(char *entry, int count, const char **fields);

// text with '&', '<' and '>' written as entities, so that names such as
// process names (chosen by other users) cannot break the XML.
std::string escapeXml(const char *text);

// The output buffer: 204,800 bytes at first, doubled whenever an element
// does not fit.
class OutputBuffer {
public:
    static constexpr size_t kInitialSize = 204800;
    OutputBuffer();
    ~OutputBuffer();
    OutputBuffer(const OutputBuffer &) = delete;
    OutputBuffer &operator=(const OutputBuffer &) = delete;

    bool valid() const { return data_ != nullptr; }
    const char *data() const { return data_; }
    size_t length() const { return length_; }
    size_t capacity() const { return capacity_; }
    void clear();
    // Appends the formatted element; false only when memory is exhausted.
    bool append(const char *format, ...) __attribute__((format(printf, 2, 3)));

private:
    char *data_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

}  // namespace perfwatch

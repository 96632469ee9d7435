// Entry splitting, escaping and the output buffer.
#include "elements.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace perfwatch {

// Turns raw library entries into XML-ready text and collects the result. splitEntry cuts an entry
// in place, escapeXml then makes a field's markup characters harmless, and OutputBuffer gathers
// formatted elements until its user reads them and calls clear(). The fields point into the entry,
// so they are usable only while it exists.
void splitEntry(char *entry, int count, const char **fields) {
    char *at = entry;
    for (int i = 0; i < count; ++i) {
        fields[i] = at;
        for (; *at != '\0'; ++at) {
            const unsigned char c = static_cast<unsigned char>(*at);
            if (c == '"' || c == '\'') {
                *at = '_';
            } else if (c >= 0x80 || c < 0x20) {
                *at = ' ';
            }
        }
        // Steps over the NUL to the next field, so entry must hold at least count terminated
        // fields.
        ++at;
    }
}

std::string escapeXml(const char *text) {
    std::string out;
    for (const char *c = text; *c != '\0'; ++c) {
        // Quotes have no case here: splitEntry has already made them '_' in the fields it cuts.
        switch (*c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += *c; break;
        }
    }
    return out;
}

OutputBuffer::OutputBuffer() {
    data_ = static_cast<char *>(std::malloc(kInitialSize));
    if (data_ != nullptr) {
        capacity_ = kInitialSize;
        data_[0] = '\0';
    }
}

OutputBuffer::~OutputBuffer() { std::free(data_); }

void OutputBuffer::clear() {
    length_ = 0;
    if (data_ != nullptr) data_[0] = '\0';
}

bool OutputBuffer::append(const char *format, ...) {
    for (;;) {
        va_list arguments;
        va_start(arguments, format);
        const int needed = std::vsnprintf(data_ + length_, capacity_ - length_, format, arguments);
        va_end(arguments);
        if (needed < 0) return false;
        // The terminator needs a byte too: with 100 bytes left, 99 characters fit and 100 do not.
        if (static_cast<size_t>(needed) < capacity_ - length_) {
            length_ += static_cast<size_t>(needed);
            return true;
        }
        // Does not fit: double the buffer and format the element again.
        char *larger = static_cast<char *>(std::realloc(data_, capacity_ * 2));
        // A failed realloc keeps the old block; ending it at length_ drops the half-written
        // element.
        if (larger == nullptr) {
            data_[length_] = '\0';
            return false;
        }
        data_ = larger;
        capacity_ *= 2;
    }
}

}  // namespace perfwatch

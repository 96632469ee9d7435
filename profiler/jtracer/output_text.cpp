// output_text.cpp: value texts of trace records: UTF-8 cleaning, XML
// escaping, decimal numbers, times and CPU times, without a formatted print.
#include <cstring>

#include "output.h"

namespace jtracer {
namespace {

// Bytes that may be copied unchanged: printable ASCII other than the five
// escaped characters. Tab, line feed and carriage return are kept too but
// take the slow path (rare in names).
struct PlainTable {
    bool plain[256];
    constexpr PlainTable() : plain() {
        for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
        plain[static_cast<int>('<')] = plain[static_cast<int>('>')] = plain[static_cast<int>('&')] = false;
        plain[static_cast<int>('"')] = plain[static_cast<int>('\'')] = false;
    }
};
constexpr PlainTable kPlain;

} // namespace

// Length of the well-formed sequence starting at p (at most n bytes left),
// or 0 when the lead byte starts none; *bad is set to the number of bytes
// to drop otherwise (the lead and the continuation bytes accepted so far).
static size_t utf8Sequence(const unsigned char *p, size_t n, size_t *bad) {
    unsigned char c = p[0];
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else { *bad = 1; return 0; }
    for (size_t i = 1; i <= need; ++i) {
        if (i >= n) { *bad = i; return 0; } // cut off by the end
        unsigned char b = p[i];
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) { *bad = i; return 0; } // resume at the offending byte
    }
    return need + 1;
}

size_t plainPrefix(const char *text, size_t length) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < length && kPlain.plain[p[i]]) ++i;
    return i;
}

// Kept units of the cleaned text, one call per unit.
template <class Unit>
void forEachCleanUnit(const char *text, size_t length, Unit &&unit) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < length) {
        unsigned char c = p[i];
        if (c < 0x80) {
            if (c >= 0x20 || c == 9 || c == 10 || c == 13) {
                if (!unit(text + i, 1)) return;
            }
            ++i;
            continue;
        }
        size_t bad = 0;
        size_t n = utf8Sequence(p + i, length - i, &bad);
        if (!n) {
            i += bad;
            continue;
        }
        // U+FFFE and U+FFFF are not characters.
        if (!(n == 3 && c == 0xEF && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF))) {
            if (!unit(text + i, n)) return;
        }
        i += n;
    }
}

size_t cleanUtf8(const char *text, size_t length, char *out) {
    size_t o = 0;
    forEachCleanUnit(text, length, [&](const char *u, size_t n) {
        memcpy(out + o, u, n);
        o += n;
        return true;
    });
    return o;
}

// The entity of an escaped character, or null.
static inline const char *entityOf(char c, size_t *len) {
    switch (c) {
    case '<': *len = 4; return "&lt;";
    case '>': *len = 4; return "&gt;";
    case '&': *len = 5; return "&amp;";
    case '"': *len = 6; return "&quot;";
    case '\'': *len = 6; return "&apos;";
    default: return nullptr;
    }
}

size_t escapeXml(const char *text, size_t length, char *out) {
    size_t o = 0;
    for (size_t i = 0; i < length; ++i) {
        size_t n;
        if (const char *e = entityOf(text[i], &n)) {
            memcpy(out + o, e, n);
            o += n;
        } else {
            out[o++] = text[i];
        }
    }
    return o;
}

// ------------------------------------------------------------------ numbers

size_t formatSeconds(double seconds, char *out) {
    size_t o = 0;
    if (seconds < 0) {
        out[o++] = '-';
        seconds = -seconds;
    }
    double whole = static_cast<double>(static_cast<uint64_t>(seconds));
    o += formatU64(static_cast<uint64_t>(seconds), out + o);
    out[o++] = '.';
    double frac = seconds - whole;
    for (int i = 0; i < 9; ++i) {
        frac *= 10;
        int d = static_cast<int>(frac);
        if (d > 9) d = 9;
        out[o++] = static_cast<char>('0' + d);
        frac -= d;
    }
    return o;
}

// ------------------------------------------------------------ text values

void RecordBuilder::text(const char *value) {
    if (!value) {
        text(value, 0);
        return;
    }
    text(value, strlen(value));
}

void RecordBuilder::text(const char *value, size_t length) {
    if (!value) {
        value = "";
        length = 0;
    }
    if (plainPrefix(value, length) == length) {
        if (texts_ < kMaxTexts && textCap_ == SIZE_MAX) textLen_[texts_++] = length;
        put(value, length < textCap_ ? length : textCap_);
        return;
    }
    textSlow(value, length);
}

// Cleans and escapes unit by unit; with a cap, stops before the unit that
// would pass it, so the cut falls between characters and never inside an
// entity.
void RecordBuilder::textSlow(const char *value, size_t length) {
    size_t written = 0;
    size_t cap = textCap_;
    forEachCleanUnit(value, length, [&](const char *u, size_t n) {
        size_t len = n;
        const char *bytes = u;
        if (n == 1) {
            if (const char *e = entityOf(*u, &len)) bytes = e;
        }
        if (written + len > cap) return false;
        put(bytes, len);
        written += len;
        return true;
    });
    if (texts_ < kMaxTexts && textCap_ == SIZE_MAX) textLen_[texts_++] = written;
}

} // namespace jtracer

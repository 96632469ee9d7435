// Command lines of launched applications: building one from the
// configuration's parameters, and splitting arguments into words.
#include <algorithm>
#include <cstring>

#include "daemon.h"
#include "launcher.h"

namespace {

// The command line buffer starts at the larger of this and the needed size
// and grows in steps of it.
constexpr std::size_t kCommandLineStep = 128;

// Grows the capacity only when it is too small and never shrinks it. For needed = 300 and a fresh
// short string, size goes 128, 256, 384.
void reserveFor(std::string *line, std::size_t needed) {
    if (line->capacity() >= needed) return;
    std::size_t size = std::max(kCommandLineStep, line->capacity());
    while (size < needed) size += kCommandLineStep;
    line->reserve(size);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

// Builds the quoted path, a space, then the arguments, and applies the parameters in list order,
// so each one acts on the result of those before it. Null arguments count as empty.
std::string buildCommandLine(const Application &application, const char *arguments) {
    const char *path = text(application.path);
    std::string line;
    reserveFor(&line, std::strlen(path) + 3 + std::strlen(arguments != nullptr ? arguments : "") + 1);
    line += '"';
    line += path;
    line += "\" ";
    // Everything before this offset is the quoted path and its space; prepend and replace work
    // from here, so neither can alter the program.
    const std::size_t start = line.size();
    if (arguments != nullptr) line += arguments;

    if (application.parameters == nullptr) return line;
    for (ParameterListNode *node = application.parameters->first; node != nullptr; node = node->next) {
        const Parameter *parameter = node->parameter;
        if (parameter == nullptr) continue;
        const char *value = text(parameter->value);
        switch (parameter->position) {
        case KO_POSITION_PREPEND:
            reserveFor(&line, line.size() + std::strlen(value) + 2);
            // Each prepend goes in front of earlier ones: with arguments "x", prepending A and
            // then B gives "B A x".
            line.insert(start, std::string(value) + " ");
            break;
        case KO_POSITION_APPEND:
            reserveFor(&line, line.size() + std::strlen(value) + 2);
            line += ' ';
            line += value;
            break;
        case KO_POSITION_REPLACE:
            reserveFor(&line, start + std::strlen(value) + 1);
            // Drops the arguments together with whatever earlier parameters added; later
            // parameters still apply to the new text.
            line.replace(start, std::string::npos, value);
            break;
        default:
            break;
        }
    }
    return line;
}

// Splits at blanks outside quotes; adjacent quoted and plain pieces join, so a"b c"d is the single
// word ab cd. On false, error is set and words keeps those completed before the fault.
bool splitArguments(const std::string &text, std::vector<std::string> *words, std::string *error) {
    words->clear();
    std::string word;
    bool inWord = false;  // a word is open (possibly empty, after "" or '')
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (isBlank(c)) {
            if (inWord) {
                words->push_back(word);
                word.clear();
                inWord = false;
            }
            ++i;
            continue;
        }
        // Set before the character is examined, so that "" alone still yields an empty word.
        inWord = true;
        if (c == '\'') {
            std::size_t close = text.find('\'', i + 1);
            if (close == std::string::npos) {
                *error = "unterminated single quote at offset " + std::to_string(i);
                return false;
            }
            // Text between single quotes is copied verbatim, backslashes included.
            word.append(text, i + 1, close - i - 1);
            i = close + 1;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (;;) {
                if (j >= n) {
                    *error = "unterminated double quote at offset " + std::to_string(i);
                    return false;
                }
                char d = text[j];
                if (d == '"') break;
                // Before other characters the backslash is kept as ordinary text: "a\b" stays a\b.
                if (d == '\\' && j + 1 < n &&
                    (text[j + 1] == '"' || text[j + 1] == '\\' || text[j + 1] == '$' || text[j + 1] == '`' ||
                     text[j + 1] == '\n')) {
                    word += text[j + 1];
                    j += 2;
                    continue;
                }
                word += d;
                ++j;
            }
            i = j + 1;
        } else if (c == '\\') {
            if (i + 1 >= n) {
                *error = "backslash at the end of the arguments";
                return false;
            }
            word += text[i + 1];
            i += 2;
        } else {
            word += c;
            ++i;
        }
    }
    // The last word has no blank after it to close it.
    if (inWord) words->push_back(word);
    return true;
}

// A resource library for perfwatch's tests: serves the results and tree
// that the test wrote into $PWTEST_DIR (results.txt: "descriptor<TAB>value"
// lines; tree.txt: "parent<TAB>id<TAB>name<TAB>description<TAB>help<TAB>type"
// lines), re-read at every call, and records every call in calls.log.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "perfwatch.h"
#include "recorder_log.h"

// Turns text files into the arrays of C strings that perfwatch asks for. Each request goes through
// readLines() and join(), which packs one line into one block. Results stay owned by g_results
// until the next request or the shutdown, whereas a tree is handed out without being kept.
#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Gives every line exactly the requested number of parts: with 2 fields, a lone "a" becomes "a"
// and "", and a third part is cut off. A file that cannot be opened yields no lines.
std::vector<std::vector<std::string>> readLines(const char *name, size_t fields) {
    std::ifstream in(pwtest::directory() + "/" + name, std::ios::binary);
    std::vector<std::vector<std::string>> lines;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> parts;
        std::stringstream split(line);
        std::string part;
        while (std::getline(split, part, '\t')) parts.push_back(part);
        parts.resize(fields);
        lines.push_back(parts);
    }
    return lines;
}

// Packs the fields into one malloc block, each ended by a NUL: "cpu" and "42" take 4 + 3 = 7
// bytes.
char *join(const std::vector<std::string> &fields) {
    std::string entry;
    for (const std::string &field : fields) {
        entry += field;
        entry += '\0';
    }
    char *copy = static_cast<char *>(std::malloc(entry.size()));
    std::memcpy(copy, entry.data(), entry.size());
    return copy;
}

// The results of the latest call; perfwatch rewrites them in place.
std::vector<char *> g_results;

// Clearing the vector keeps a shutdown after a request from freeing the same entries twice.
void freeResults() {
    for (char *entry : g_results) std::free(entry);
    g_results.clear();
}

}  // namespace

TEST_EXPORT const char *DC_CollectionGetAgentName(DC_SendMessageFn send) {
    pwtest::record("get-agent-name send=%p", reinterpret_cast<void *>(send));
    return "recorder";
}

TEST_EXPORT void DC_CollectionStartup(DC_Map *control, DC_Map *second, DC_Map *expanded) {
    pwtest::record("collection-startup control=%p second=%p expanded=%p", static_cast<void *>(control),
                   static_cast<void *>(second), static_cast<void *>(expanded));
}

// The returned array is the vector's own storage, so it and its strings are valid only until the
// next call or the shutdown.
TEST_EXPORT char **DC_CollectionGetResults(int *count) {
    freeResults();
    for (const auto &fields : readLines("results.txt", 2)) g_results.push_back(join(fields));
    *count = static_cast<int>(g_results.size());
    pwtest::record("get-results %d", *count);
    return g_results.data();
}

TEST_EXPORT char **DC_CollectionGetTree(int *count) {
    const auto lines = readLines("tree.txt", 6);
    // The extra zeroed slot leaves a null pointer after the last entry and keeps the allocation
    // size above zero for an empty tree.
    char **tree = static_cast<char **>(std::calloc(lines.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < lines.size(); ++i) tree[i] = join(lines[i]);
    *count = static_cast<int>(lines.size());
    pwtest::record("get-tree %d", *count);
    return tree;
}

TEST_EXPORT void DC_CollectionShutdown(void) {
    freeResults();
    pwtest::record("collection-shutdown");
}

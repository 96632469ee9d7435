// A communications library for perfwatch's tests. Records every call in
// $PWTEST_DIR/calls.log and every sent message in sent.log ("<length>\n"
// followed by the bytes and a line feed). Takes commands from the FIFO
// $PWTEST_DIR/control.fifo, one per line, on a thread of its own:
//   put <key> <value>       control variable
//   expand <id>             expanded map: id -> 1
//   second <key>            second map: key -> 1
//   get <key>               records "value <key> <value>" of the control map
//   count <map>             records "count <map> <entries>" (control, second, expanded)
//   dump <map>              records the map's raw layout: "layout <map> <bucket count>
//                           <entries> <threshold> <bucket>:<key>,<key> ..."
// Environment: PWTEST_INITIAL "key=value,key=value" put at start-up;
// PWTEST_STARTUP_FAIL / PWTEST_SHUTDOWN_FAIL make those calls fail.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "perfwatch.h"
#include "recorder_log.h"

#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

DC_Map *g_maps[3] = {nullptr, nullptr, nullptr};
const char *const kMapNames[3] = {"control", "second", "expanded"};
int g_fifo = -1;
std::thread g_reader;

DC_Map *mapNamed(const std::string &name) {
    for (int i = 0; i < 3; ++i)
        if (name == kMapNames[i]) return g_maps[i];
    return nullptr;
}

// Reads the map through its published layout only, not through dcmap.
std::string layoutOf(const std::string &name, DC_Map *map) {
    const auto *raw = reinterpret_cast<const unsigned char *>(map);
    DC_MapNode *const *buckets;
    int32_t bucketCount, entries, threshold;
    std::memcpy(&buckets, raw, sizeof buckets);
    std::memcpy(&bucketCount, raw + sizeof(void *), 4);
    std::memcpy(&entries, raw + sizeof(void *) + 4, 4);
    std::memcpy(&threshold, raw + sizeof(void *) + 8, 4);
    pthread_mutex_lock(&map->lock);
    std::ostringstream out;
    out << "layout " << name << " " << bucketCount << " " << entries << " " << threshold;
    for (int32_t b = 0; b < bucketCount; ++b) {
        if (buckets[b] == nullptr) continue;
        out << " " << b << ":";
        for (const DC_MapNode *node = buckets[b]; node; node = node->next)
            out << (node == buckets[b] ? "" : ",") << node->key << "#" << node->hash;
    }
    pthread_mutex_unlock(&map->lock);
    return out.str();
}

void runCommand(const std::string &line) {
    std::istringstream in(line);
    std::string verb, argument;
    in >> verb >> argument;
    if (verb == "put") {
        long long value = 0;
        in >> value;
        dcmap_put(g_maps[0], argument.c_str(), value);
    } else if (verb == "expand") {
        dcmap_put(g_maps[2], argument.c_str(), 1);
    } else if (verb == "second") {
        dcmap_put(g_maps[1], argument.c_str(), 1);
    } else if (verb == "get") {
        pwtest::record("value %s %lld", argument.c_str(), static_cast<long long>(dcmap_get(g_maps[0], argument.c_str())));
    } else if (verb == "count") {
        if (DC_Map *map = mapNamed(argument)) pwtest::record("count %s %d", argument.c_str(), map->entryCount);
    } else if (verb == "dump") {
        if (DC_Map *map = mapNamed(argument)) pwtest::record("%s", layoutOf(argument, map).c_str());
    }
    pwtest::record("done %s", line.c_str());
}

void readCommands() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(g_fifo, buffer, sizeof buffer);
        if (got <= 0) return;
        pending.append(buffer, static_cast<size_t>(got));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "quit") return;
            runCommand(line);
        }
    }
}

}  // namespace

TEST_EXPORT void DC_SendMessage(const char *buffer, int reserved, int length);

TEST_EXPORT void DC_TransferSetAgentName(const char *name) { pwtest::record("set-agent-name %s", name); }

TEST_EXPORT int DC_TransferStartup(DC_Map *control, DC_Map *second, DC_Map *expanded) {
    g_maps[0] = control;
    g_maps[1] = second;
    g_maps[2] = expanded;
    pwtest::record("transfer-startup control=%p second=%p expanded=%p send=%p", static_cast<void *>(control),
                   static_cast<void *>(second), static_cast<void *>(expanded),
                   reinterpret_cast<void *>(&DC_SendMessage));
    pwtest::record("%s", layoutOf("control", control).c_str());
    for (const char *key : {DC_MONITORING, DC_FINISHED, DC_WAITTIME, DC_TREE_REQUESTED})
        pwtest::record("initial %s %lld", key, static_cast<long long>(dcmap_get(control, key)));
    if (const char *initial = std::getenv("PWTEST_INITIAL")) {
        std::stringstream list(initial);
        std::string pair;
        while (std::getline(list, pair, ',')) {
            const size_t equals = pair.find('=');
            if (equals != std::string::npos)
                dcmap_put(control, pair.substr(0, equals).c_str(), std::atoll(pair.c_str() + equals + 1));
        }
    }
    if (std::getenv("PWTEST_STARTUP_FAIL") != nullptr) return 1;
    const std::string fifo = pwtest::directory() + "/control.fifo";
    g_fifo = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // read-write: never blocks, never ends
    if (g_fifo >= 0) g_reader = std::thread(readCommands);
    return 0;
}

TEST_EXPORT void DC_SendMessage(const char *buffer, int reserved, int length) {
    pwtest::record("send %d reserved=%d", length, reserved);
    std::string entry = std::to_string(length) + "\n";
    entry.append(buffer, static_cast<size_t>(length));
    entry += '\n';
    pwtest::appendFile("sent.log", entry);
}

TEST_EXPORT int DC_TransferShutdown(void) {
    if (g_fifo >= 0) {
        ssize_t ignored = ::write(g_fifo, "quit\n", 5);
        (void)ignored;
        g_reader.join();
        ::close(g_fifo);
        g_fifo = -1;
    }
    pwtest::record("transfer-shutdown");
    return std::getenv("PWTEST_SHUTDOWN_FAIL") != nullptr ? 1 : 0;
}

// Hostile level-1 heap dump bytes: the optimized writer's first pass (which
// reads every record to find the class dumps) and the heap file reader's
// dump decoder must stay inside the bytes they were given. The first input
// byte picks the interface and static counts the fake VM reports.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "heap_file.h"
#include "heap_writer.h"

namespace {

class Source final : public jtracer::DumpSource {
public:
    uint32_t interfaces = 0, statics = 0;
    int classInfo(uint32_t id, jtracer::DumpClassInfo &out) override {
        if (id % 3 == 0)
            return 1; // an unknown class
        out = {"c", interfaces, statics};
        return 0;
    }
};

class NullWriter final : public jtracer::HeapDumpWriter {
public:
    size_t written = 0;
    void addFreed(uint32_t) override {}
    void addMoved(uint32_t, uint32_t) override {}
    void writeClass(uint32_t, const std::string &name, uint32_t, uint32_t, uint32_t) override {
        written += name.size();
    }
    void writeClassUnload(uint32_t) override {}
    void writeDump(const char *begin, uint32_t length) override {
        // Touch every byte: a range past the input shows up here.
        for (uint32_t i = 0; i < length; ++i)
            written += static_cast<unsigned char>(begin[i]);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    Source source;
    source.interfaces = data[0] & 3;
    source.statics = (data[0] >> 2) & 7;
    // An exact-size copy, so that any read past the end is caught.
    std::vector<char> bytes(data + 1, data + size);
    NullWriter writer;
    jtracer::HeapDumpProcessor processor(writer, source);
    const char *b = bytes.data();
    processor.processDump(b, b + bytes.size());

    std::vector<kotraceheap::ClassRecord> classes;
    for (uint32_t id = 1; id < 64; ++id)
        if (id % 3)
            classes.push_back({id, "c", source.statics, source.interfaces, 16});
    kotraceheap::Dump dump;
    const std::string s(bytes.begin(), bytes.end());
    kotraceheap::decodeDump(s, classes, dump);
    return 0;
}

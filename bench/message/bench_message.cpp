// Encode and decode throughput of three typical messages, each as a ratio to
// a plain memcpy of the same encoded bytes measured in the same run.
// Decoding includes releasing the decoded message (what a receiver pays); the
// summary also gives encode + decode (one message's round trip through the
// codec) in ns and as a ratio to memcpy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kocommon.h"

namespace {

// Builds a small message with two strings and little structure. The caller owns the result and
// releases it with ko_destroyMessage().
Message *customWith100Bytes() {
    Message *message = ko_createMessage(KO_MESSAGE_CONTROL, 1);
    Command *command = ko_addCommandToMessage(message, nullptr);
    // The tag says which member of info is in use, so it has to match the member filled in below.
    command->tag = CMD_CUSTOM;
    command->info.custom.context = 1;
    command->info.custom.processId = 4242;
    ko_createKOSTRING(&command->info.custom.agentName, "org.example.profiler");
    std::string data(100, 'd');
    // This variant takes an explicit length, so the data is passed as 100 bytes rather than as
    // text that ends at a zero.
    ko_createKOSTRING3(&command->info.custom.data, data.data(), 100);
    return message;
}

// Builds a message dominated by strings: five in the command and three in each of the ten entries,
// 35 in all.
Message *configurationWith10Entries() {
    Message *message = ko_createMessage(KO_MESSAGE_CONTROL, 2);
    Command *command = ko_addCommandToMessage(message, nullptr);
    command->tag = CMD_AGENT_CONFIGURATION;
    KOCmdAgentConfiguration &c = command->info.agent_configuration;
    c.processId = 4242;
    ko_createKOSTRING(&c.processUUID, "0f8fad5b-d9cb-469f-a165-70867728950e");
    ko_createKOSTRING(&c.agentName, "jtracer");
    ko_createKOSTRING(&c.agentUUID, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
    ko_createKOSTRING(&c.agentType, "Profiler");
    ko_createKOSTRING(&c.nodeUUID, "e4eaaaf2-d142-11e1-b3e4-080027620cdd");
    c.entries.count = 10;
    // The list is an array of pointers with a separate block per entry. All of it comes from
    // ko_malloc because it becomes part of the message that ko_destroyMessage() releases.
    c.entries.data = static_cast<KOEntry **>(ko_malloc(10 * sizeof(KOEntry *)));
    for (int i = 0; i < 10; ++i) {
        KOEntry *entry = static_cast<KOEntry *>(ko_malloc(sizeof(KOEntry)));
        ko_createKOSTRING(&entry->type, "option");
        ko_createKOSTRING(&entry->name, ("OPTION_NAME_" + std::to_string(i)).c_str());
        ko_createKOSTRING(&entry->value, ("value-of-option-" + std::to_string(i)).c_str());
        c.entries.data[i] = entry;
    }
    return message;
}

// Builds a message of many tiny items: each id has its own allocation behind a pointer, so the
// cost of walking the list outweighs the bytes carried.
Message *processListWith1000Ids() {
    Message *message = ko_createMessage(KO_MESSAGE_CONTROL, 3);
    Command *command = ko_addCommandToMessage(message, nullptr);
    command->tag = CMD_PROCESS_LIST;
    KONumberList &ids = command->info.process_list.processIds;
    ids.count = 1000;
    ids.data = static_cast<uint32_t **>(ko_malloc(1000 * sizeof(uint32_t *)));
    // The ids run from 1000 in steps of 7, so the last one is 1000 + 999 * 7 = 7993.
    for (uint32_t i = 0; i < 1000; ++i) {
        ids.data[i] = static_cast<uint32_t *>(ko_malloc(sizeof(uint32_t)));
        *ids.data[i] = 1000 + i * 7;
    }
    return message;
}

using Builder = Message *(*)();

// The name becomes part of the benchmark names and is also the key by which the summary finds the
// times again.
struct Case {
    const char *name;
    Builder build;
};
const Case kCases[] = {{"custom_100B", customWith100Bytes},
                       {"agent_configuration_10", configurationWith10Entries},
                       {"process_list_1000", processListWith1000Ids}};

// Encodes a fresh message once and releases it. The length has to be determined first, because the
// writer fills a buffer of exactly that size.
std::vector<uint8_t> encoded(Builder build) {
    Message *message = build();
    uint32_t length = ko_determineMessageLength(message);
    std::vector<uint8_t> bytes(length, 0);
    ko_writeMessageToBuffer(bytes.data(), length, message);
    ko_destroyMessage(message, 1);
    return bytes;
}

// The message and buffer are made once outside the loop, so only encoding is timed.
void encode(benchmark::State &state, Builder build) {
    Message *message = build();
    std::vector<uint8_t> buffer(ko_determineMessageLength(message), 0);
    for (auto _ : state) {
        // The length is worked out again on each round because a sender has to do so for each
        // message. The result fits the buffer, which was sized by the same call on the same
        // unchanged message.
        uint32_t length = ko_determineMessageLength(message);
        int32_t written = ko_writeMessageToBuffer(buffer.data(), length, message);
        // Using the result and clobbering memory keep the compiler from treating the encoded bytes
        // as unused.
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    ko_destroyMessage(message, 1);
}

void decode(benchmark::State &state, Builder build) {
    std::vector<uint8_t> bytes = encoded(build);
    for (auto _ : state) {
        Message *message =
            ko_readMessageFromBufferBounded(bytes.data(), static_cast<uint32_t>(bytes.size()));
        benchmark::DoNotOptimize(message);
        // Releasing inside the loop counts towards the decode time and also keeps memory from
        // growing with the number of iterations.
        ko_destroyMessage(message, 1);
    }
    state.SetItemsProcessed(state.iterations());
}

void copy(benchmark::State &state, Builder build) {
    std::vector<uint8_t> bytes = encoded(build);
    std::vector<uint8_t> target(bytes.size());
    for (auto _ : state) {
        // Exposing the source pointer stops the compiler from assuming what the bytes are, and the
        // clobber after the copy makes it carry out the stores.
        benchmark::DoNotOptimize(bytes.data());
        std::memcpy(target.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// Prints the usual table, then each encode/decode time as a multiple of the
// memcpy time of the same case.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The base class prints its table first; the times are then stored for the summary.
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for the case.
        for (const Run &run : runs) {
            // A single run is stored directly. With repetitions the single runs are passed over
            // and only the median aggregate is kept. No benchmark here sets a time unit, so the
            // values are in the library's default, nanoseconds.
            if (run.run_type == Run::RT_Iteration && run.repetitions <= 1)
                nanos_[run.run_name.function_name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                nanos_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
    // Runs after the last benchmark, when the three times of each case can be set against each
    // other.
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-24s %6s %14s %14s %10s\n", "message", "bytes", "encode msg/s", "decode msg/s",
                    "memcpy ns");
        for (const Case &c : kCases) {
            double copy = nanos_["memcpy/" + std::string(c.name)];
            double enc = nanos_["encode/" + std::string(c.name)];
            double dec = nanos_["decode/" + std::string(c.name)];
            // A name that was never stored reads as 0 from the map, so a case left incomplete by a
            // benchmark filter is skipped instead of divided by zero.
            if (copy <= 0 || enc <= 0 || dec <= 0) continue;
            // With encode at 200 ns, decode at 300 ns and memcpy at 4 ns, the line shows 5,000,000
            // encodes per second, ratios of 50.0x and 75.0x, and 500.0 ns or 125.0x for both
            // together. The size comes from encoding the case once more.
            std::printf("%-24s %6zu %14.0f %14.0f %10.1f   encode = %.1fx memcpy, decode = %.1fx memcpy, "
                        "encode + decode = %.1f ns = %.1fx memcpy\n",
                        c.name, encoded(c.build).size(), 1e9 / enc, 1e9 / dec, copy, enc / copy,
                        dec / copy, enc + dec, (enc + dec) / copy);
        }
    }

private:
    std::map<std::string, double> nanos_;
};

}  // namespace

int main(int argc, char **argv) {
    // The prefixes must match the ones Finalize() looks up, otherwise the case disappears from the
    // summary. The builder is passed on as the extra argument of each function.
    for (const Case &c : kCases) {
        benchmark::RegisterBenchmark((std::string("memcpy/") + c.name).c_str(), copy, c.build);
        benchmark::RegisterBenchmark((std::string("encode/") + c.name).c_str(), encode, c.build);
        benchmark::RegisterBenchmark((std::string("decode/") + c.name).c_str(), decode, c.build);
    }
    benchmark::Initialize(&argc, argv);
    // Passed to the run in place of the default console reporter, so its overrides get the
    // results.
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

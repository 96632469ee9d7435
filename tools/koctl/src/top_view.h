// What 'koctl top' shows: perfwatch's stream of descriptors and
// observations, gathered tick by tick and drawn as a table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace koctl {

// One element of the stream with its attributes (entities decoded).
struct StreamElement {
    std::string name;
    std::map<std::string, std::string> attributes;
};

// Splits perfwatch's XML text into elements as they complete; what is not
// complete yet stays for the next feed.
class ElementReader {
public:
    void feed(const std::string &text);
    // The elements completed so far, in order (taken by the caller).
    std::vector<StreamElement> take();

private:
    std::string pending_;
    std::vector<StreamElement> elements_;
};

// The latest values, one tick at a time.
class TopView {
public:
    // Adds an element; returns true when it began a new tick, i.e. the
    // previous tick is complete and may be drawn.
    bool add(const StreamElement &element);
    bool hasTick() const { return !current_.empty(); }
    // True once descriptors (the names of hosts and processes) have come.
    bool hasNames() const { return !names_.empty(); }
    // Takes the tick being gathered as complete (nothing more came for a
    // while); false when there is none.
    bool completeTick();
    // The table of the current tick's values.
    std::string render(uint32_t processId, int64_t periodMs) const;

private:
    std::string value(const std::string &id) const;
    std::map<std::string, std::string> names_;    // descriptor id -> name
    std::map<std::string, std::string> current_;  // counter id -> value
    std::map<std::string, std::string> building_;
    std::string currentTime_, buildingTime_;
};

}  // namespace koctl

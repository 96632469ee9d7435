// heap_graph.h: questions about one decoded dump: the class name of each
// object, instances per class, and the objects of a class that the roots
// reach.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "heap_file.h"

namespace kotraceheap {

class HeapGraph {
public:
    HeapGraph(const Dump &dump, const std::vector<ClassRecord> &classes);
    // "pkg/Name" for an instance, "pkg/Name[]" for an object array, "int[]"
    // for a primitive array, "java/lang/Class" for a class object.
    std::string className(const Object &o) const;
    std::string nameOfClass(uint32_t classId) const;
    std::map<std::string, size_t> instancesPerClass() const;
    // Ids of the objects of that class reachable from the roots (sticky
    // class roots reach their class's statics), in id order.
    std::vector<uint32_t> reachable(const std::string &className) const;
    const Object *find(uint32_t id) const;

private:
    const Dump &dump_;
    std::map<uint32_t, std::string> names_;
    std::map<uint32_t, size_t> index_;
};

} // namespace kotraceheap

// heap_graph.cpp: class names, counts and reachability over a dump.
#include "heap_graph.h"

#include <algorithm>
#include <deque>
#include <set>

namespace kotraceheap {

HeapGraph::HeapGraph(const Dump &dump, const std::vector<ClassRecord> &classes) : dump_(dump) {
    // A repeated class id takes the last name, while emplace keeps the first object for a repeated
    // object id. dump_ and the positions in index_ refer to the caller's dump, which must outlive
    // the graph and not change.
    for (const ClassRecord &c : classes) names_[c.classId] = c.name;
    for (size_t i = 0; i < dump.objects.size(); ++i) index_.emplace(dump.objects[i].id, i);
}

std::string HeapGraph::nameOfClass(uint32_t classId) const {
    auto it = names_.find(classId);
    return it != names_.end() ? it->second : "class#" + std::to_string(classId);
}

std::string HeapGraph::className(const Object &o) const {
    switch (o.kind) {
    case Object::Instance: return nameOfClass(o.classId);
    case Object::ClassObject: return "java/lang/Class";
    case Object::ObjectArray: return nameOfClass(o.classId) + "[]";
    case Object::PrimitiveArray: return std::string(primitiveTypeName(o.primitiveType)) + "[]";
    }
    return "?";
}

const Object *HeapGraph::find(uint32_t id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &dump_.objects[it->second];
}

std::map<std::string, size_t> HeapGraph::instancesPerClass() const {
    std::map<std::string, size_t> out;
    for (const Object &o : dump_.objects) ++out[className(o)];
    return out;
}

std::vector<uint32_t> HeapGraph::reachable(const std::string &cls) const {
    std::set<uint32_t> seen;
    std::deque<uint32_t> work;
    // Breadth-first walk: an id enters seen when it is queued, so cycles end and an object reached
    // by several paths is listed once.
    for (const Root &r : dump_.roots)
        if (r.id && seen.insert(r.id).second) work.push_back(r.id);
    std::vector<uint32_t> out;
    while (!work.empty()) {
        const uint32_t id = work.front();
        work.pop_front();
        const Object *o = find(id);
        // An id that has no object in the dump is a dead end.
        if (!o) continue;
        if (className(*o) == cls) out.push_back(id);
        // Superclass links, marked by slot UINT32_MAX, are not followed, so a superclass is
        // visited only if a root or another reference leads to it.
        for (const auto &ref : o->references)
            if (ref.first != UINT32_MAX && seen.insert(ref.second).second) work.push_back(ref.second);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace kotraceheap

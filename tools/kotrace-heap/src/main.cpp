// kotrace-heap: a reader of optimized heap dump files.
//
//   kotrace-heap list DIR              the cycles of the files in DIR
//   kotrace-heap show FILE             everything a file holds
//   kotrace-heap count FILE            instances per class of a dump file
//   kotrace-heap reachable FILE CLASS  objects of CLASS the roots reach
//
// Class names are written as the VM gives them (pkg/Name). Exit status 0,
// 1 for a file that cannot be read completely, 2 for a usage error.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

#include "heap_file.h"
#include "heap_graph.h"

using namespace kotraceheap;

namespace {

int usage() {
    std::fputs("usage: kotrace-heap list DIR\n"
               "       kotrace-heap show FILE\n"
               "       kotrace-heap count FILE\n"
               "       kotrace-heap reachable FILE CLASS\n",
               stderr);
    return 2;
}

bool isHeaderFile(const std::string &path) {
    // The directory part is dropped before parsing. A name that does not fit the pattern counts as
    // having no header, so the file's first byte is then taken as a record tag.
    FileName n;
    return parseFileName(std::filesystem::path(path).filename().string(), n) && n.file == 0;
}

int list(const char *dir) {
    // Keyed by stem and cycle, then by file number, so the maps put the output in order by
    // themselves. Numbers are compared, not text, so file 2 comes before file 10.
    std::map<std::pair<std::string, int>, std::map<int, std::string>> cycles;
    std::error_code ec;
    // If the directory cannot be opened, the iterator starts at its end and the loop body does not
    // run; ec is tested afterwards.
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        FileName n;
        if (e.is_regular_file() && parseFileName(e.path().filename().string(), n))
            cycles[{n.stem, n.cycle}][n.file] = e.path().string();
    }
    if (ec) {
        std::fprintf(stderr, "kotrace-heap: cannot read %s: %s\n", dir, ec.message().c_str());
        return 1;
    }
    int status = 0;
    for (const auto &[key, files] : cycles) {
        std::printf("cycle %02d of %s: %zu files\n", key.second, key.first.c_str(), files.size());
        for (const auto &[number, path] : files) {
            HeapFile f = readHeapFile(path, number == 0);
            // The label rests on the number alone: 0 is the header, odd numbers are dumps, other
            // even numbers are events. An odd file in which no dump record was read is therefore
            // marked as such below.
            const char *kind = number == 0 ? "header" : number % 2 ? "dump" : "events";
            std::printf("  %02d %-6s %s", number, kind, std::filesystem::path(path).filename().c_str());
            if (number == 0)
                std::printf("  %u MHz", f.mhz);
            else if (number % 2)
                std::printf("  %zu classes, %zu objects, %zu roots%s", f.classes.size(), f.dump.objects.size(),
                            f.dump.roots.size(), f.hasDump ? "" : ", no dump record");
            else
                std::printf("  %zu moves, %zu frees", f.moves.size(), f.frees.size());
            // A bad file still shows what was read before the error and sets the exit status, and
            // the remaining files are listed all the same.
            if (!f.error.empty()) {
                std::printf("  ERROR: %s", f.error.c_str());
                status = 1;
            }
            std::printf("\n");
        }
    }
    return status;
}

int show(const char *path) {
    HeapFile f = readHeapFile(path, isHeaderFile(path));
    if (f.hasHeader) {
        time_t t = static_cast<time_t>(f.headerTime);
        char when[64];
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
        std::printf("header: %u MHz, written %s\n", f.mhz, when);
    }
    // The graph refers to f.dump, so f must stay alive and unchanged while g is in use.
    HeapGraph g(f.dump, f.classes);
    for (const ClassRecord &c : f.classes)
        std::printf("class %u %s instanceSize=%u interfaces=%u referenceStatics=%u\n", c.classId, c.name.c_str(),
                    c.instanceSize, c.interfaces, c.refStatics);
    for (const Root &r : f.dump.roots)
        std::printf("root %s %u\n", rootKindName(r.kind), r.id);
    for (const Object &o : f.dump.objects) {
        std::printf("object %u %s", o.id, g.className(o).c_str());
        // className gives java/lang/Class for a class object, so the class it stands for is added
        // in brackets.
        if (o.kind == Object::ClassObject) std::printf(" (%s)", g.nameOfClass(o.id).c_str());
        if (o.kind == Object::ObjectArray || o.kind == Object::PrimitiveArray) std::printf(" length=%u", o.length);
        std::printf("\n");
        for (const auto &[slot, target] : o.references) {
            // UINT32_MAX has to be tested first, because it also has the kConstantPoolSlot bit
            // set. That bit marks a pool entry only in class objects; elsewhere the slot is a
            // plain index. Slot 0x80000005 of a class object prints as constant #5.
            if (slot == UINT32_MAX)
                std::printf("  superclass -> %u\n", target);
            else if (o.kind == Object::ClassObject && (slot & kConstantPoolSlot))
                std::printf("  constant #%u -> %u\n", slot & ~kConstantPoolSlot, target);
            else
                std::printf("  %s%u -> %u\n", o.kind == Object::ObjectArray ? "[" : o.kind == Object::ClassObject ? "static " : "field ",
                            slot, target);
        }
    }
    for (uint32_t c : f.unloadedClasses) std::printf("class unload %u\n", c);
    for (const auto &[from, to] : f.moves) std::printf("move %u -> %u\n", from, to);
    for (uint32_t id : f.frees) std::printf("free %u\n", id);
    // The error is reported last, so whatever was read before it has already been printed when the
    // status becomes 1.
    if (!f.error.empty()) {
        std::fprintf(stderr, "kotrace-heap: %s: %s\n", path, f.error.c_str());
        return 1;
    }
    return 0;
}

int count(const char *path) {
    HeapFile f = readHeapFile(path, isHeaderFile(path));
    HeapGraph g(f.dump, f.classes);
    auto counts = g.instancesPerClass();
    std::vector<std::pair<std::string, size_t>> sorted(counts.begin(), counts.end());
    // The pairs arrive from the map in name order, and a stable sort keeps that order among
    // classes with equal counts.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    for (const auto &[name, n] : sorted) std::printf("%10zu %s\n", n, name.c_str());
    if (!f.error.empty()) {
        std::fprintf(stderr, "kotrace-heap: %s: %s\n", path, f.error.c_str());
        return 1;
    }
    return 0;
}

int reachable(const char *path, const char *cls) {
    HeapFile f = readHeapFile(path, isHeaderFile(path));
    HeapGraph g(f.dump, f.classes);
    std::string name = cls;
    // Names in the dump use slashes, so this lets the user type pkg.Name as well as pkg/Name.
    std::replace(name.begin(), name.end(), '.', '/');
    auto ids = g.reachable(name);
    std::printf("%zu objects of %s reachable from roots\n", ids.size(), name.c_str());
    for (uint32_t id : ids) std::printf("%u\n", id);
    if (!f.error.empty()) {
        std::fprintf(stderr, "kotrace-heap: %s: %s\n", path, f.error.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // The argument count is part of the match, so a known command with too few or too many
    // arguments ends in the usage text.
    if (argc == 3 && !std::strcmp(argv[1], "list")) return list(argv[2]);
    if (argc == 3 && !std::strcmp(argv[1], "show")) return show(argv[2]);
    if (argc == 3 && !std::strcmp(argv[1], "count")) return count(argv[2]);
    if (argc == 4 && !std::strcmp(argv[1], "reachable")) return reachable(argv[2], argv[3]);
    return usage();
}

// filters_apply.cpp: the filter verdicts stored in the table records: the
// primitive-array classes after a commit, the trace header's filter echo,
// and APPLYFILTERS over every known class, method and object.
#include "filters.h"
#include "lifecycle.h"
#include "records.h"

namespace jtracer {

namespace {
// Stores the active filters' verdicts as flag bits in the class, method and object records,
// together with each method's trigger count. Applying filters commits the pending list, then walks
// the class table before the object table, because an object's bit is copied from its class's bit.
// The trace echo reads a copy of the active list instead and casts pattern kinds by number, so
// both enums must keep matching values.
FilterMatch echoMatch(PatternKind k) { return static_cast<FilterMatch>(static_cast<uint32_t>(k)); }

void setBit(uint32_t &flags, uint32_t bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); }

int reevaluateClass(IdNode *node, void *) {
    ClassRecord *c = classOf(node);
    if (!c || !c->name || c->classId == 0)
        return 0; // primitive-array classes are refreshed on commit
    setBit(c->flags, kClassIncluded, classVerdict(c->name));
    for (int32_t i = 0; i < c->numMethods; ++i) {
        MethodRecord *m = methodOf(c->methods ? c->methods[i] : nullptr);
        if (!m)
            continue;
        const char *name = m->name ? m->name : "";
        setBit(m->flags, kMethodIncluded, methodVerdict(c->name, name));
        m->triggerCount = static_cast<uint32_t>(triggerCount(c->name, name));
    }
    return 0;
}

// Asks no filter itself: the class's bit must already be up to date. An object without a class
// record keeps its old bit.
int reevaluateObject(IdNode *node, void *) {
    ObjectRecord *o = objectOf(node);
    ClassRecord *c = classOf(o ? o->classNode : nullptr);
    if (o && c)
        setBit(o->flags, kObjectIncluded, (c->flags & kClassIncluded) != 0);
    return 0;
}

bool primitiveVerdict(const char *name) { return classVerdict(name ? name : ""); }
} // namespace

void refreshPrimitiveClasses() {
    setPrimitiveClassVerdict(primitiveVerdict);
    for (int type = kFirstPrimitiveType; type <= kLastPrimitiveType; ++type)
        if (ClassRecord *c = classOf(primitiveArrayClass(type)))
            setBit(c->flags, kClassIncluded, classVerdict(c->name ? c->name : ""));
}

bool commitFiltersAndRefresh() {
    if (!commitFilters())
        return false;
    refreshPrimitiveClasses();
    return true;
}

void applyFilters() {
    // The result is ignored on purpose: with nothing pending, the tables are still re-evaluated
    // against the active list.
    commitFiltersAndRefresh();
    tableForEach(kClassTable, reevaluateClass, nullptr);
    tableForEach(kObjectTable, reevaluateObject, nullptr);
}

void writeFilterRecords(ThreadRecord *t) {
    for (const FilterEntry &e : activeFilters()) {
        // The text pointers borrow from the copied entry, which lives until the loop ends. An
        // entry without rules is echoed as an include with no method pattern.
        FilterText f{e.cls.text.c_str(), true, echoMatch(e.cls.kind), nullptr, true, FilterMatch::None};
        if (e.rules.empty()) {
            writeFilter(t, f);
            continue;
        }
        // One record per rule: a class with three rules gives three records that repeat the class
        // pattern. Each pass overwrites the four rule-dependent fields of f.
        for (const MethodRule &r : e.rules) {
            f.include = r.include;
            // A rule for every method is the class's own mode.
            f.methodPattern = r.method.text.empty() ? nullptr : r.method.text.c_str();
            f.methodInclude = r.include;
            f.methodMatch = echoMatch(r.method.kind);
            writeFilter(t, f);
        }
    }
}

} // namespace jtracer

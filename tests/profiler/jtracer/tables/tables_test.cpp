// Identity tables: find, insert, remove, re-key, hide, for-each, the
// definition marks, emptying, thread records and the primitive classes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tables.h"

using namespace jtracer;

namespace {

// Checks the identity tables through their calls: nodes are inserted, looked up, moved, hidden and
// removed, and the finds are compared with the node pointer that the insert returned. The tables
// are shared state of the process, not objects a test owns, so the fixture builds them anew for
// each test. SetUp destroys before it creates, which means tablesDestroy has to accept tables that
// are already gone: it runs again right after the TearDown of the test before.
struct TablesTest : ::testing::Test {
    void SetUp() override {
        tablesDestroy();
        tablesCreate();
    }
    void TearDown() override { tablesDestroy(); }

    // The record belongs to the table once inserted, so tests drop it with tableRemove and do not
    // free it themselves.
    static IdNode *object(uintptr_t key) {
        ObjectRecord *o = newObjectRecord();
        o->size = static_cast<uint32_t>(key);
        return tableInsert(kObjectTable, key, o);
    }
};

TEST_F(TablesTest, FindsWhatWasInsertedAndNothingAfterRemoval) {
    IdNode *a = object(100);
    // Adding kObjectBuckets to a key keeps its bucket, so both nodes share a chain. Removing the
    // first one must leave the second reachable, which the finds after the removal check.
    IdNode *b = object(100 + kObjectBuckets); // same bucket, other key
    EXPECT_EQ(tableFind(kObjectTable, 100), a);
    EXPECT_EQ(tableFind(kObjectTable, 100 + kObjectBuckets), b);
    EXPECT_EQ(tableFind(kObjectTable, 101), nullptr);
    EXPECT_EQ(tableElementCount(kObjectTable), 2);
    EXPECT_TRUE(tableRemove(a));
    EXPECT_EQ(tableFind(kObjectTable, 100), nullptr);
    EXPECT_EQ(tableFind(kObjectTable, 100 + kObjectBuckets), b);
    EXPECT_EQ(tableElementCount(kObjectTable), 1);
}

TEST_F(TablesTest, RekeyedObjectIsFoundOnlyUnderItsNewId) {
    // The steps cover a move within one bucket, to the next bucket and to a bucket 9 further on:
    // multiples of kObjectBuckets do not change the bucket, so only the + 9 counts in the last
    // case.
    struct Case {
        uintptr_t from, to;
        const char *what;
    } cases[] = {
        {500, 500 + 3 * kObjectBuckets, "same bucket"},
        {600, 601, "other bucket"},
        {700, 700 + 5 * kObjectBuckets + 9, "other bucket, far"},
    };
    for (const Case &c : cases) {
        IdNode *n = object(c.from);
        // Kept before the move, because re-keying must change the key alone: the node pointer and
        // the static id stay as they were.
        uint32_t staticId = objectOf(n)->staticId;
        tableRekey(n, c.to);
        EXPECT_EQ(tableFind(kObjectTable, c.from), nullptr) << c.what;
        EXPECT_EQ(tableFind(kObjectTable, c.to), n) << c.what << ": the same node";
        EXPECT_EQ(nodeKey(n), c.to) << c.what;
        EXPECT_EQ(objectOf(n)->staticId, staticId) << c.what;
        // Moving back works too, and removal after moves frees it once.
        tableRekey(n, c.from);
        EXPECT_EQ(tableFind(kObjectTable, c.from), n) << c.what;
        EXPECT_TRUE(tableRemove(n));
        EXPECT_EQ(tableFind(kObjectTable, c.from), nullptr) << c.what;
    }
    // Each round removes its own node, so a node left behind in an old bucket would show up here
    // as a count above 0.
    EXPECT_EQ(tableElementCount(kObjectTable), 0);
}

TEST_F(TablesTest, HiddenClassIsNotFoundButSurvivesUntilEmptied) {
    ClassRecord *c = newClassRecord();
    setRecordString(&c->name, "pkg/Gone");
    IdNode *n = tableInsert(kClassTable, 4242, c);
    // Hiding takes the node out of reach of tableFind but frees nothing, so n may still be read
    // until tablesEmpty.
    tableHide(n);
    EXPECT_EQ(tableFind(kClassTable, 4242), nullptr);
    int seen = 0;
    tableForEach(kClassTable, [](IdNode *node, void *arg) {
        // Counts this one key only, as the class table also holds the primitive array classes.
        if (nodeKey(node) == 4242) ++*static_cast<int *>(arg);
        return 0;
    }, &seen);
    EXPECT_EQ(seen, 1) << "the node is kept";
    EXPECT_STREQ(classOf(n)->name, "pkg/Gone");
    // From here on n must not be touched, so the second walk looks for the key instead of the
    // pointer.
    tablesEmpty();
    seen = 0;
    tableForEach(kClassTable, [](IdNode *node, void *arg) {
        if (nodeKey(node) == 4242) ++*static_cast<int *>(arg);
        return 0;
    }, &seen);
    EXPECT_EQ(seen, 0);
}

// Class and method finds are answered from a cache of nodes found before:
// it never returns a removed, re-keyed away or hidden node, nor one of
// another key sharing its slot, and emptying leaves nothing in it.
TEST_F(TablesTest, CachedClassAndMethodFindsFollowRemovalRekeyHidingAndEmptying) {
    IdNode *m = tableInsert(kMethodTable, 0x2000, newMethodRecord());
    ASSERT_EQ(tableFind(kMethodTable, 0x2000), m);
    ASSERT_EQ(tableFind(kMethodTable, 0x2000), m); // from the cache
    tableRemove(m);
    EXPECT_EQ(tableFind(kMethodTable, 0x2000), nullptr);
    // The same key now has a new node. A cache entry that outlived the removal would answer with
    // the old one.
    IdNode *again = tableInsert(kMethodTable, 0x2000, newMethodRecord());
    EXPECT_EQ(tableFind(kMethodTable, 0x2000), again);

    IdNode *c = tableInsert(kClassTable, 0x3000, newClassRecord());
    ASSERT_EQ(tableFind(kClassTable, 0x3000), c);
    // The node stays in its bucket and only its key changes, so a cached pointer alone proves
    // nothing: the find has to compare the key as well.
    tableRekey(c, 0x3000 + kClassBuckets); // same bucket: key changed in place
    EXPECT_EQ(tableFind(kClassTable, 0x3000), nullptr);
    EXPECT_EQ(tableFind(kClassTable, 0x3000 + kClassBuckets), c);
    tableRekey(c, 0x3001); // another bucket
    EXPECT_EQ(tableFind(kClassTable, 0x3000 + kClassBuckets), nullptr);
    EXPECT_EQ(tableFind(kClassTable, 0x3001), c);
    tableHide(c);
    EXPECT_EQ(tableFind(kClassTable, 0x3001), nullptr);

    // Many more keys than cache slots: every key finds its own node.
    constexpr uintptr_t kMany = 200000;
    std::vector<IdNode *> nodes(kMany);
    // The keys start at 0x100000, well above 0x2000, so they do not collide with the method
    // inserted earlier.
    for (uintptr_t k = 0; k < kMany; ++k) nodes[k] = tableInsert(kMethodTable, 0x100000 + k, newMethodRecord());
    // Every seventh key gives 28572 finds a pass. The second pass asks again when the cache has
    // been filled by other keys, so an entry that was overwritten must still lead to the right
    // node.
    for (int pass = 0; pass < 2; ++pass)
        for (uintptr_t k = 0; k < kMany; k += 7) ASSERT_EQ(tableFind(kMethodTable, 0x100000 + k), nodes[k]) << k;

    // Emptied twice: the removed nodes are freed by then (AddressSanitizer
    // sees any find that still reaches one).
    tablesEmpty();
    tablesEmpty();
    EXPECT_EQ(tableFind(kMethodTable, 0x2000), nullptr);
    EXPECT_EQ(tableFind(kClassTable, 0x3001), nullptr);
    // 7 is a multiple of the step above, so this key was looked up in both passes before the
    // emptying.
    EXPECT_EQ(tableFind(kMethodTable, 0x100000 + 7), nullptr);
}

TEST_F(TablesTest, ForEachVisitsEveryLiveNodeAndStopsOnNonZero) {
    std::set<uintptr_t> keys;
    for (uintptr_t k = 1000; k < 1300; ++k) {
        object(k);
        keys.insert(k);
    }
    // Leaves 299 of the 300 keys, with the gap inside the range, so the walk has to pass over a
    // removed node.
    tableRemove(tableFind(kObjectTable, 1005));
    keys.erase(1005);
    std::set<uintptr_t> seen;
    tableForEach(kObjectTable, [](IdNode *n, void *arg) {
        static_cast<std::set<uintptr_t> *>(arg)->insert(nodeKey(n));
        return 0;
    }, &seen);
    EXPECT_EQ(seen, keys);
    int calls = 0;
    // The callback returns 0 for the first two nodes and 7 for the third. The walk must stop there
    // and hand the 7 back to its caller, with calls at 3.
    EXPECT_EQ(tableForEach(kObjectTable, [](IdNode *, void *arg) { return ++*static_cast<int *>(arg) == 3 ? 7 : 0; },
                           &calls),
              7);
    EXPECT_EQ(calls, 3);
}

TEST_F(TablesTest, ClearDefinedAndEmptyingStartATraceAfresh) {
    IdNode *o = object(77);
    ClassRecord *c = newClassRecord();
    IdNode *cls = tableInsert(kClassTable, 88, c);
    MethodRecord *m = newMethodRecord();
    m->classNode = cls;
    IdNode *meth = tableInsert(kMethodTable, 99, m);
    ThreadRecord *t = createThreadRecord(reinterpret_cast<void *>(0x1000));
    // One node of each table goes through the same steps: the first claim succeeds, markDefined
    // completes it, and a second claim is refused.
    for (IdNode *n : {o, cls, meth, t->node}) {
        ASSERT_TRUE(claimDefinition(n));
        markDefined(n);
        EXPECT_TRUE(isDefined(n));
        EXPECT_FALSE(claimDefinition(n)) << "defined once";
    }
    // Takes back the marks only; the nodes stay in their tables, which is why they can still be
    // read in the next loop.
    tablesClearDefined();
    for (IdNode *n : {o, cls, meth, t->node}) EXPECT_FALSE(isDefined(n));
    tablesEmpty();
    EXPECT_EQ(tableFind(kObjectTable, 77), nullptr);
    EXPECT_EQ(tableFind(kClassTable, 88), nullptr);
    EXPECT_EQ(tableFind(kMethodTable, 99), nullptr);
    EXPECT_EQ(findThreadRecord(reinterpret_cast<void *>(0x1000)), t) << "threads stay";
    // The type codes are themselves keys in the class table, so an ordinary find must give the
    // same node as primitiveArrayClass after emptying.
    for (int code = kFirstPrimitiveType; code <= kLastPrimitiveType; ++code)
        EXPECT_EQ(tableFind(kClassTable, code), primitiveArrayClass(code)) << "recreated";
}

TEST_F(TablesTest, PrimitiveArrayClassesCarryTheirNamesAndVerdicts) {
    const char *names[] = {"boolean", "char", "float", "double", "byte", "short", "int", "long"};
    // The verdict decides kClassIncluded by name, and turns down "int" alone.
    setPrimitiveClassVerdict([](const char *name) { return std::string(name) != "int"; });
    tablesEmpty(); // recreated with the verdict
    // Withdrawn at once so that later tests do not inherit it. The flags checked below were set
    // when tablesEmpty made the classes again.
    setPrimitiveClassVerdict(nullptr);
    for (int code = kFirstPrimitiveType; code <= kLastPrimitiveType; ++code) {
        ClassRecord *c = classOf(primitiveArrayClass(code));
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->name, names[code - kFirstPrimitiveType]);
        EXPECT_STREQ(c->sourceName, "");
        EXPECT_EQ(c->classId, 0u);
        EXPECT_TRUE(c->flags & kClassAlwaysDefine);
        // Code 10 is "int": the codes run from 4 to 11, and 10 - 4 = 6 is its place in names.
        EXPECT_EQ((c->flags & kClassIncluded) != 0, code != 10) << names[code - kFirstPrimitiveType];
    }
    // 3 and 12 lie just outside the range on either side and must give null.
    EXPECT_EQ(primitiveArrayClass(3), nullptr);
    EXPECT_EQ(primitiveArrayClass(12), nullptr);
}

TEST_F(TablesTest, StaticIdsAreSharedAndThreadIdsCountOnTheirOwn) {
    ClassRecord *cr = newClassRecord();
    MethodRecord *mr = newMethodRecord();
    ObjectRecord *orec = newObjectRecord();
    // Read before the records are freed. No table ever got these records, so the test frees them
    // itself. The ids follow each other across the three kinds, so they come from one counter.
    uint32_t a = cr->staticId, b = mr->staticId, c = orec->staticId;
    free(cr);
    free(mr);
    free(orec);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, b + 1);
    ThreadRecord *t1 = createThreadRecord(reinterpret_cast<void *>(0x10));
    ThreadRecord *t2 = createThreadRecord(nullptr);
    // Thread ids have a counter of their own, so the records made above do not leave a gap here.
    EXPECT_EQ(t2->staticId, t1->staticId + 1);
    EXPECT_EQ(findThreadRecord(nullptr), t2) << "the null environment is a key like any other";
    EXPECT_EQ(ensureThreadRecord(reinterpret_cast<void *>(0x10)), t1);
    resetCollation();
    EXPECT_EQ(nextCollation(), 1u);
    ObjectRecord *o = newObjectRecord();
    // After the reset nextCollation took 1, and a new object record draws the next value from the
    // same counter.
    EXPECT_EQ(o->collation, 2u);
    free(o);
}

TEST_F(TablesTest, ThreadStackStartsAtFortyFramesAndGrowsByTwenty) {
    ThreadRecord *t = createThreadRecord(reinterpret_cast<void *>(0x20));
    ASSERT_NE(t->buffer, nullptr);
    EXPECT_EQ(t->stackCapacity, 40u);
    // 41 pushes are one more than the first capacity, so the last push makes the stack grow from
    // 40 to 60. Each frame pointer is used only until the next push.
    for (uint32_t i = 0; i < 41; ++i) {
        StackFrame *f = pushFrame(t);
        EXPECT_EQ(f->ticket, i + 1);
        EXPECT_EQ(f->thread, t);
    }
    EXPECT_EQ(t->depth, 41u);
    EXPECT_EQ(t->stackCapacity, 60u);
    // Index 39 was the last frame before the growth, with ticket 39 + 1 = 40.
    EXPECT_EQ(t->frames[39].ticket, 40u) << "frames kept across growth";
    EXPECT_TRUE(tableRemove(t->node)); // frees frames and buffer (checked by ASan)
}

TEST_F(TablesTest, ReplacesAngleBracketsInPlace) {
    // An array, not a pointer to a literal, because the function writes into it. Each bracket
    // becomes one '-', so the length stays the same.
    char name[] = "<init>and<clinit>";
    replaceAngleBrackets(name);
    EXPECT_STREQ(name, "-init-and-clinit-");
}

} // namespace

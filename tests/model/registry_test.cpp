// Registry of processes, agents and clients: lifecycle, lookups, moves
// between lists and attachment to clients.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "model_test_util.h"

namespace {

// Exercises the registry that ties together processes, their agents and the clients attached to
// them, and compares the resulting lists by id and name. A process has an active and a waiting
// agent list; an agent sits in one of them and can have a second node in a client's list of
// attached agents. The helpers create entries, while processIds() and names() check the links in
// both directions as they collect. Clients made with client() are remembered and destroyed in
// TearDown before the process list, since ko_clientDestroy takes that list and clears agents that
// still refer to the client.
class ModelRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        list = ko_processListCreate();
        ASSERT_NE(list, nullptr);
    }
    void TearDown() override {
        for (ClientEntry *client : clients) {
            ko_clientDestroy(list, client);
        }
        // A test that destroyed the list itself leaves list null, so this call and
        // ko_clientDestroy above must both accept a null list.
        ko_processListDestroy(list);
    }

    // The id is set after creation and need not be unique; the lookup test relies on two entries
    // sharing one.
    ProcessEntry *process(uint32_t id) {
        ProcessEntry *p = ko_processCreate(list);
        EXPECT_NE(p, nullptr);
        p->processId = id;
        return p;
    }
    // A nonzero active puts the agent in the active list, 0 in the waiting one. Name and UUID are
    // stored as owned copies, so callers may pass temporary text.
    AgentEntry *agent(ProcessEntry *p, const char *name, int active, const char *uuid = nullptr) {
        AgentEntry *a = ko_agentCreate(p, active);
        EXPECT_NE(a, nullptr);
        setText(a->agentName, name);
        if (uuid != nullptr) {
            setText(a->agentUUID, uuid);
        }
        return a;
    }
    ClientEntry *client() {
        ClientEntry *c = ko_clientCreate();
        EXPECT_NE(c, nullptr);
        // Remembered so that TearDown destroys it; a test that ends a client early has to go
        // through destroyClient().
        clients.push_back(c);
        return c;
    }
    void destroyClient(ClientEntry *c) {
        ko_clientDestroy(list, c);
        // Without this, TearDown would destroy the same client a second time.
        std::erase(clients, c);
    }

    // The processes' ids in list order, walking forward and checking the
    // backward links and back-pointers on the way.
    std::vector<uint32_t> processIds() {
        std::vector<uint32_t> ids;
        // Trails the walk by one node: the first node must have no predecessor, and after the loop
        // last must be the final node, or null for an empty list.
        ProcessListNode *previous = nullptr;
        for (ProcessListNode *n = list->first; n != nullptr; n = n->next) {
            EXPECT_EQ(n->previous, previous);
            EXPECT_EQ(n->list, list);
            EXPECT_EQ(n->entry->node, n);
            ids.push_back(n->entry->processId);
            previous = n;
        }
        EXPECT_EQ(list->last, previous);
        EXPECT_EQ(list->processCount, ids.size());
        return ids;
    }

    // Checks links only. The counts are kept in the process, not in AgentList, so tests compare
    // them separately.
    static std::vector<std::string> names(const AgentList &agents) {
        std::vector<std::string> result;
        AgentListNode *previous = nullptr;
        for (AgentListNode *n = agents.first; n != nullptr; n = n->next) {
            EXPECT_EQ(n->previous, previous);
            // Compares addresses, so the argument has to be the list itself; a copy would fail
            // here.
            EXPECT_EQ(n->list, &agents);
            result.push_back(str(n->entry->agentName));
            previous = n;
        }
        EXPECT_EQ(agents.last, previous);
        return result;
    }

    using Names = std::vector<std::string>;

    ProcessList *list = nullptr;
    std::vector<ClientEntry *> clients;
};

TEST_F(ModelRegistry, processesAreAppendedWithFreshUUIDsAndNoConsole) {
    // A set drops duplicates, so a size of 3 after the loop proves that the UUIDs differ.
    std::set<std::string> uuids;
    for (uint32_t id = 1; id <= 3; id++) {
        ProcessEntry *p = process(id * 10);
        // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
        EXPECT_EQ(p->processUUID.length, 36u);
        uuids.insert(str(p->processUUID));
        // 0 is a valid descriptor, so "no socket" has to be -1.
        EXPECT_EQ(p->consoleSocket, -1);
        EXPECT_EQ(p->executable.length, 0u);
        EXPECT_EQ(p->activeAgentCount, 0);
        EXPECT_EQ(p->waitingAgentCount, 0);
        EXPECT_EQ(p->activeAgents.first, nullptr);
        EXPECT_EQ(p->announcedByAgent, 0u);
    }
    EXPECT_EQ(uuids.size(), 3u);
    EXPECT_EQ(processIds(), (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_EQ(ko_processCreate(nullptr), nullptr);
}

TEST_F(ModelRegistry, processFindReturnsTheEarliestEntryOfAnId) {
    // Two entries share id 7 with another between them. The earlier one hides the later until it
    // is destroyed; then the same lookup reaches the second.
    ProcessEntry *first = process(7);
    process(8);
    ProcessEntry *second = process(7);
    EXPECT_EQ(ko_processFind(list, 7), first);
    ko_processDestroy(first);
    EXPECT_EQ(ko_processFind(list, 7), second);
    EXPECT_EQ(ko_processFind(list, 9), nullptr);
    EXPECT_EQ(ko_processFind(nullptr, 7), nullptr);
}

TEST_F(ModelRegistry, processDestroyRelinksTheList) {
    struct Case {
        int count;
        // A zero-based position, while the ids start at 1: with count 3 and removed 1, the entry
        // with id 2 goes and 1 and 3 are left. The cases cover a sole entry and the first, middle
        // and last of three.
        int removed;
        std::vector<uint32_t> left;
    };
    const Case cases[] = {
        {1, 0, {}},
        {3, 0, {2, 3}},
        {3, 1, {1, 3}},
        {3, 2, {1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + " removed " + std::to_string(c.removed));
        std::vector<ProcessEntry *> made;
        for (int i = 1; i <= c.count; i++) {
            made.push_back(process(static_cast<uint32_t>(i)));
        }
        // Agents and texts go with the process (ASan proves nothing leaks).
        ProcessEntry *victim = made[static_cast<size_t>(c.removed)];
        setText(victim->executable, "/bin/true");
        agent(victim, "a", 1, "u1");
        agent(victim, "w", 0);
        ko_processDestroy(victim);
        EXPECT_EQ(processIds(), c.left);
        // Empties the list for the next case. It takes the head each time, because destroying an
        // entry also ends its node and a walk along next would read freed memory.
        while (list->first != nullptr) {
            ko_processDestroy(list->first->entry);
        }
        EXPECT_EQ(list->last, nullptr);
        EXPECT_EQ(list->processCount, 0);
    }
}

TEST_F(ModelRegistry, agentCreateFillsTheChosenListAndItsConnection) {
    ProcessEntry *p = process(1);
    AgentEntry *a1 = agent(p, "a1", 1);
    AgentEntry *w1 = agent(p, "w1", 0);
    // The argument is a truth value: 5 selects the active list just as 1 does.
    AgentEntry *a2 = agent(p, "a2", 5);
    EXPECT_EQ(names(p->activeAgents), (Names{"a1", "a2"}));
    EXPECT_EQ(names(p->waitingAgents), (Names{"w1"}));
    EXPECT_EQ(p->activeAgentCount, 2);
    EXPECT_EQ(p->waitingAgentCount, 1);
    for (AgentEntry *a : {a1, w1, a2}) {
        EXPECT_EQ(a->process, p);
        EXPECT_EQ(a->attached, 0u);
        EXPECT_EQ(a->client, nullptr);
        EXPECT_EQ(a->previousClient, nullptr);
        EXPECT_EQ(a->optionCount, 0u);
        EXPECT_EQ(a->dataChannel, nullptr);
        // Stops the test on a missing connection, as the lines below read through it.
        ASSERT_NE(a->connection, nullptr);
        EXPECT_EQ(a->connection->medium, KO_MEDIUM_AGENT_PIPE);
        // No pipe is open yet, so the handle holds -1 and not a valid descriptor.
        EXPECT_EQ(a->connection->handle, -1);
        EXPECT_EQ(a->connection->owner, a);
        EXPECT_EQ(a->node->entry, a);
    }
    EXPECT_EQ(ko_agentCreate(nullptr, 1), nullptr);
}

TEST_F(ModelRegistry, findByProcessSearchesOnlyTheNamedList) {
    ProcessEntry *p = process(1);
    AgentEntry *active = agent(p, "prof", 1);
    AgentEntry *waiting = agent(p, "log", 0);
    // "prof" now exists in both lists, so only the active argument decides which entry is found.
    AgentEntry *sameNameWaiting = agent(p, "prof", 0);
    struct Case {
        const char *name;
        int active;
        AgentEntry *expected;
    };
    // The last three names differ from "prof" in case, by a missing letter and by an extra one. A
    // comparison over the shorter length alone would wrongly accept "pro" and "profx".
    const Case cases[] = {
        {"prof", 1, active}, {"prof", 0, sameNameWaiting}, {"log", 0, waiting}, {"log", 1, nullptr},
        {"Prof", 1, nullptr}, {"pro", 1, nullptr},         {"profx", 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " active " + std::to_string(c.active));
        KOSTRING name = view(c.name);
        EXPECT_EQ(ko_agentFindByProcess(p, &name, c.active), c.expected);
    }
    KOSTRING name = view("prof");
    EXPECT_EQ(ko_agentFindByProcess(nullptr, &name, 1), nullptr);
    EXPECT_EQ(ko_agentFindByProcess(p, nullptr, 1), nullptr);
}

TEST_F(ModelRegistry, findByUUIDWalksEveryProcessInOrder) {
    ProcessEntry *p1 = process(1);
    ProcessEntry *p2 = process(2);
    // An active search for uuid-1 has to pass over this waiting agent in the first process and go
    // on to a in the second. For uuid-2 the second and third processes both have an active match,
    // and the earlier process wins, giving b.
    AgentEntry *w = agent(p1, "x", 0, "uuid-1");
    AgentEntry *a = agent(p2, "y", 1, "uuid-1");
    AgentEntry *b = agent(p2, "z", 1, "uuid-2");
    AgentEntry *later = agent(process(3), "z", 1, "uuid-2");
    (void)later;
    struct Case {
        const char *uuid;
        int active;
        AgentEntry *expected;
    };
    const Case cases[] = {
        {"uuid-1", 1, a}, {"uuid-1", 0, w}, {"uuid-2", 1, b}, {"uuid-2", 0, nullptr}, {"UUID-1", 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.uuid) + " active " + std::to_string(c.active));
        KOSTRING uuid = view(c.uuid);
        EXPECT_EQ(ko_agentFindByUUID(list, &uuid, c.active), c.expected);
    }
}

TEST_F(ModelRegistry, makeActiveAndInactiveMoveToTheEndOrDoNothing) {
    ProcessEntry *p = process(1);
    AgentEntry *a1 = agent(p, "a1", 1);
    agent(p, "a2", 1);
    AgentEntry *w1 = agent(p, "w1", 0);
    agent(p, "w2", 0);

    ko_agentMakeActive(a1); // already active: nothing changes
    EXPECT_EQ(names(p->activeAgents), (Names{"a1", "a2"}));
    EXPECT_EQ(p->activeAgentCount, 2);
    EXPECT_EQ(p->waitingAgentCount, 2);

    ko_agentMakeInactive(w1); // already waiting: nothing changes
    EXPECT_EQ(names(p->waitingAgents), (Names{"w1", "w2"}));

    // A moved agent joins the end of the other list: w1 lands behind a2, and the counts go from 2
    // and 2 to 3 and 1.
    ko_agentMakeActive(w1);
    EXPECT_EQ(names(p->activeAgents), (Names{"a1", "a2", "w1"}));
    EXPECT_EQ(names(p->waitingAgents), (Names{"w2"}));
    EXPECT_EQ(p->activeAgentCount, 3);
    EXPECT_EQ(p->waitingAgentCount, 1);

    // This time the head of the active list moves. The counts return to 2 and 2, but a1 now stands
    // behind w2, so its former place is not restored.
    ko_agentMakeInactive(a1);
    EXPECT_EQ(names(p->activeAgents), (Names{"a2", "w1"}));
    EXPECT_EQ(names(p->waitingAgents), (Names{"w2", "a1"}));
    EXPECT_EQ(p->activeAgentCount, 2);
    EXPECT_EQ(p->waitingAgentCount, 2);

    // There is no result to compare; the two calls pass if they return.
    ko_agentMakeActive(nullptr);
    ko_agentMakeInactive(nullptr);
}

TEST_F(ModelRegistry, attachmentKeepsOneNodePerAgentAndClient) {
    ProcessEntry *p = process(1);
    AgentEntry *a = agent(p, "a", 1);
    AgentEntry *b = agent(p, "b", 1);
    ClientEntry *c1 = client();
    ClientEntry *c2 = client();

    AgentListNode *node = ko_connectAgentToClient(a, c1);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->entry, a);
    // This node is separate from the one in the process's list: it belongs to the client's
    // attachedAgents, so attaching leaves the agent's place in its process alone.
    EXPECT_EQ(node->list, &c1->attachedAgents);
    EXPECT_EQ(a->client, c1);
    EXPECT_EQ(a->attached, 1u);
    // Attaching again (an interest recorded before registration, then the
    // registration) reuses the node.
    EXPECT_EQ(ko_connectAgentToClient(a, c1), node);
    ko_connectAgentToClient(b, c1);
    EXPECT_EQ(names(c1->attachedAgents), (Names{"a", "b"}));

    // Moving to another client takes the agent out of the first one's list.
    ko_connectAgentToClient(a, c2);
    EXPECT_EQ(names(c1->attachedAgents), (Names{"b"}));
    EXPECT_EQ(names(c2->attachedAgents), (Names{"a"}));
    // A direct move does not count as a disconnect: c1 is not remembered. The explicit disconnect
    // below does record c2.
    EXPECT_EQ(a->previousClient, nullptr);

    ko_disconnectAgentFromClient(a, c2);
    EXPECT_EQ(c2->attachedAgents.first, nullptr);
    EXPECT_EQ(c2->attachedAgents.last, nullptr);
    EXPECT_EQ(a->client, nullptr);
    EXPECT_EQ(a->previousClient, c2);
    EXPECT_EQ(a->attached, 0u);

    // Either side missing means no attachment and no node.
    EXPECT_EQ(ko_connectAgentToClient(nullptr, c1), nullptr);
    EXPECT_EQ(ko_connectAgentToClient(a, nullptr), nullptr);
}

TEST_F(ModelRegistry, disconnectOfAnAgentNotInTheListStillClearsIt) {
    ProcessEntry *p = process(1);
    AgentEntry *a = agent(p, "a", 1);
    AgentEntry *b = agent(p, "b", 1);
    ClientEntry *c = client();
    ko_connectAgentToClient(b, c);
    a->attached = 1; // marked by hand, never linked
    ko_disconnectAgentFromClient(a, c);
    EXPECT_EQ(a->attached, 0u);
    EXPECT_EQ(a->client, nullptr);
    // The agent's client was null all along, so the value recorded here comes from the argument of
    // the call.
    EXPECT_EQ(a->previousClient, c);
    // The search for a found no node, and b's node must survive it.
    EXPECT_EQ(names(c->attachedAgents), (Names{"b"}));
}

TEST_F(ModelRegistry, destroyingAttachedAgentsEmptiesTheClientsList) {
    ProcessEntry *p = process(1);
    ClientEntry *c = client();
    AgentEntry *a = agent(p, "a", 1);
    AgentEntry *b = agent(p, "b", 0);
    // Belongs to another process, so it outlives p. Attached between a and b, it has a neighbour
    // removed on each side and shows whether the client's list is relinked properly.
    AgentEntry *keep = agent(process(2), "keep", 1);
    ko_connectAgentToClient(a, c);
    ko_connectAgentToClient(keep, c);
    ko_connectAgentToClient(b, c);

    ko_agentDestroy(a);
    EXPECT_EQ(names(p->activeAgents), Names{});
    EXPECT_EQ(p->activeAgentCount, 0);
    // b is still waiting and yet attached: attachment does not depend on which of the process's
    // lists holds the agent.
    EXPECT_EQ(names(c->attachedAgents), (Names{"keep", "b"}));

    // The process's exit removes its remaining agents from the client too;
    // walking the client's list afterwards must not touch freed memory.
    ko_processDestroy(p);
    EXPECT_EQ(names(c->attachedAgents), (Names{"keep"}));
}

TEST_F(ModelRegistry, clientDestroyLeavesNoAgentPointingAtIt) {
    ProcessEntry *p = process(1);
    ClientEntry *gone = client();
    ClientEntry *other = client();
    AgentEntry *attached = agent(p, "attached", 1);
    AgentEntry *detached = agent(p, "detached", 0);
    AgentEntry *waitingInterest = agent(p, "interest", 0);
    AgentEntry *otherAgent = agent(p, "other", 1);
    // The three agents refer to the client in different ways: one through a node, one only as its
    // previousClient after a disconnect, and one by hand-set fields without a node. Cleaning up
    // along the client's attachedAgents alone would miss the last two and leave them pointing at
    // freed memory.
    ko_connectAgentToClient(attached, gone);
    ko_connectAgentToClient(detached, gone);
    ko_disconnectAgentFromClient(detached, gone);
    waitingInterest->client = gone; // an interest marked without a node
    waitingInterest->attached = 1;
    ko_connectAgentToClient(otherAgent, other);

    destroyClient(gone);
    for (AgentEntry *a : {attached, detached, waitingInterest}) {
        SCOPED_TRACE(str(a->agentName));
        EXPECT_EQ(a->client, nullptr);
        EXPECT_EQ(a->previousClient, nullptr);
        EXPECT_EQ(a->attached, 0u);
    }
    // Clearing must be limited to agents that refer to the destroyed client; this one keeps its
    // attachment.
    EXPECT_EQ(otherAgent->client, other);
    EXPECT_EQ(otherAgent->attached, 1u);
}

TEST_F(ModelRegistry, deleteAgentListEmptiesTheListAndItsCount) {
    ProcessEntry *p = process(1);
    agent(p, "a", 1);
    agent(p, "b", 1);
    agent(p, "w", 0, "uuid");
    // client() stores the new entry in clients, which is why clients.back() finds it below.
    ko_connectAgentToClient(p->activeAgents.first->entry, client());
    // The call gets only the list, yet the count kept in the process must drop to 0 with it. The
    // waiting list and its count stay as they were.
    ko_deleteAgentList(&p->activeAgents);
    EXPECT_EQ(p->activeAgents.first, nullptr);
    EXPECT_EQ(p->activeAgents.last, nullptr);
    EXPECT_EQ(p->activeAgentCount, 0);
    // The deleted agent's node has to leave the client's list as well, or TearDown would walk into
    // freed memory.
    EXPECT_EQ(clients.back()->attachedAgents.first, nullptr);
    EXPECT_EQ(names(p->waitingAgents), (Names{"w"}));
    EXPECT_EQ(p->waitingAgentCount, 1);
    ko_deleteAgentList(nullptr);
}

TEST_F(ModelRegistry, listDestroyReleasesABusyRegistry) {
    // Many processes with agents in both lists, options and attachments;
    // TearDown destroys it all and the sanitizer build reports any leak.
    ClientEntry *c = client();
    for (uint32_t id = 0; id < 50; id++) {
        ProcessEntry *p = process(id);
        setText(p->executable, "app");
        for (int i = 0; i < 4; i++) {
            // Agents 1 and 3 of each process are active, 0 and 2 waiting.
            AgentEntry *a = agent(p, ("agent" + std::to_string(i)).c_str(), i % 2, "u");
            setText(a->agentType, "type");
            setText(a->logFile, "/tmp/never-written");
            Option *o = ko_addAgentOption(a);
            ASSERT_NE(o, nullptr);
            setText(o->name, "n");
            // One agent per process is attached, so the client holds 50 nodes when the registry is
            // destroyed.
            if (i == 1) {
                ko_connectAgentToClient(a, c);
            }
        }
    }
    EXPECT_EQ(list->processCount, 50);
    ko_processListDestroy(list);
    // TearDown destroys list again, so the freed pointer must not stay in it.
    list = nullptr;
    // The client's nodes went with the agents.
    EXPECT_EQ(c->attachedAgents.first, nullptr);
}

TEST_F(ModelRegistry, sixteenBitCountsNeverWrap) {
    ProcessEntry *p = process(1);
    // 0xFFFF is the largest value 16 bits hold. With i from 0 to 65534, the 32768 even values make
    // waiting agents and the 32767 odd ones active agents.
    for (unsigned i = 0; i < 0xFFFF; i++) {
        ASSERT_NE(ko_agentCreate(p, i % 2), nullptr) << i;
    }
    // The limit applies to the sum of both counts: each list alone is only about half full, and
    // creation must still be refused.
    EXPECT_EQ(p->activeAgentCount + p->waitingAgentCount, 0xFFFF);
    // Both lists together are full: no new agent in either.
    EXPECT_EQ(ko_agentCreate(p, 1), nullptr);
    EXPECT_EQ(ko_agentCreate(p, 0), nullptr);
    // Moves between full lists stay exact.
    ko_agentMakeInactive(p->activeAgents.first->entry);
    // A move takes one from one count and adds one to the other, so it works at the limit and
    // leaves the sum unchanged.
    EXPECT_EQ(p->activeAgentCount + p->waitingAgentCount, 0xFFFF);
    ko_agentDestroy(p->waitingAgents.first->entry);
    // Destroying a waiting agent makes room for an active one, as the two lists share the limit.
    EXPECT_NE(ko_agentCreate(p, 1), nullptr);
    // Brings the process count back to 0, so the loop below can create the full 0xFFFF entries.
    ko_processDestroy(p);

    for (unsigned i = 0; i < 0xFFFF; i++) {
        ASSERT_NE(ko_processCreate(list), nullptr) << i;
    }
    EXPECT_EQ(list->processCount, 0xFFFF);
    // The process list follows the same rule: at the limit creation returns null instead of
    // letting the count wrap to 0, and one removal makes room again.
    EXPECT_EQ(ko_processCreate(list), nullptr);
    ko_processDestroy(list->last->entry);
    EXPECT_NE(ko_processCreate(list), nullptr);
}

TEST(ModelLists, clientAndNetworkListsStartEmpty) {
    ClientList *clients = ko_clientListCreate();
    NetworkList *networks = ko_createNetworkList();
    ASSERT_NE(clients, nullptr);
    ASSERT_NE(networks, nullptr);
    EXPECT_EQ(clients->first, nullptr);
    EXPECT_EQ(clients->last, nullptr);
    EXPECT_EQ(networks->first, nullptr);
    EXPECT_EQ(networks->last, nullptr);
    // The list has no entries, so releasing its own block is enough.
    ko_free(clients);
    ko_destroyNetworkList(networks);

    ClientEntry *client = ko_clientCreate();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->authenticated, 0u);
    EXPECT_EQ(client->connection, nullptr);
    EXPECT_EQ(client->attachedAgents.first, nullptr);
    // No process list exists in this test, and no agent refers to the client, so null is passed in
    // its place.
    ko_clientDestroy(nullptr, client);
}

} // namespace

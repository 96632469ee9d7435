// Configuration model: constructors, appenders, lookups, duplication and
// release of the tree under an AgentControllerConfiguration.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model_test_util.h"

namespace {

// Each test gets a fresh root whose configuration and network lists exist but are empty, builds
// records under it through the ko_ functions and leaves the release to TearDown. Pointers to
// records in the tree are usable only until that release. A record that was unlinked, or never
// belonged to the tree, has to be disposed of by the test itself. The text helpers turn lists into
// strings, so that one comparison covers content, order and length.
class ModelConfig : public ::testing::Test {
protected:
    // Only these two lists are made by hand; the tests add everything else through the model's own
    // functions. A failed assertion here skips the test body, but TearDown still runs.
    void SetUp() override {
        root.configurations = ko_createConfigurationList();
        root.hosts = ko_createNetworkList();
        ASSERT_NE(root.configurations, nullptr);
        ASSERT_NE(root.hosts, nullptr);
    }
    // This also runs after the test that has already released the root, so it depends on a second
    // release doing nothing.
    void TearDown() override { ko_releaseAgentControllerConfiguration(&root); }

    // Not a pure lookup: an unknown name adds a configuration to the root. Tests that compare the
    // list of names must count every name they have asked for.
    Configuration *configuration(const char *name) {
        KOSTRING text = view(name);
        return ko_getConfigurationByName(root.configurations, &text);
    }
    // Names come out in list order, which is the order of first mention.
    std::vector<std::string> configurationNames() {
        std::vector<std::string> names;
        for (ConfigurationListNode *n = root.configurations->first; n != nullptr; n = n->next) {
            names.push_back(str(n->configuration->name));
        }
        return names;
    }
    // Each variable reads name=value@position, so PATH set to /a with KO_POSITION_APPEND gives
    // PATH=/a@1, and a variable nobody filled in gives =@0.
    static std::vector<std::string> variableTexts(const VariableList *list) {
        std::vector<std::string> texts;
        for (VariableListNode *n = list->first; n != nullptr; n = n->next) {
            texts.push_back(str(n->variable->name) + "=" + str(n->variable->value) + "@" +
                            std::to_string(n->variable->position));
        }
        return texts;
    }
    static std::vector<std::string> parameterTexts(const ParameterList *list) {
        std::vector<std::string> texts;
        for (ParameterListNode *n = list->first; n != nullptr; n = n->next) {
            texts.push_back(str(n->parameter->value) + "@" + std::to_string(n->parameter->position));
        }
        return texts;
    }
    // Path and location are fixed texts that the duplication test expects to find again in the
    // copy. The check is an EXPECT because the fatal ASSERT macros work only in functions that
    // return void.
    Application *application(Configuration *c, const char *executable) {
        Application *a = ko_addApplication(c);
        EXPECT_NE(a, nullptr);
        setText(a->executable, executable);
        setText(a->path, "/opt/app");
        setText(a->location, "/var/app");
        return a;
    }

    // The braces zero the root, so no configuration is active until a test sets one; some tests
    // check lookups in that state first.
    AgentControllerConfiguration root{};
    using Texts = std::vector<std::string>;
};

TEST_F(ModelConfig, configurationsAreCreatedOnFirstMentionOnly) {
    Configuration *defaults = configuration("default");
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(configuration("default"), defaults);
    // Names are compared with their letter case, so this adds a second configuration and does not
    // return the first.
    Configuration *upper = configuration("Default");
    EXPECT_NE(upper, defaults);
    EXPECT_EQ(configuration("other"), configuration("other"));
    // Six lookups of three spellings, counting the repeated ones, must leave just three entries.
    EXPECT_EQ(configurationNames(), (Texts{"default", "Default", "other"}));

    EXPECT_EQ(str(defaults->name), "default");
    // A new configuration already owns its four lists, each empty, so that records can be added at
    // once. Only the base of the variables starts out null.
    ASSERT_NE(defaults->variables, nullptr);
    EXPECT_EQ(defaults->variables->first, nullptr);
    EXPECT_EQ(defaults->variables->base, nullptr);
    ASSERT_NE(defaults->applications, nullptr);
    EXPECT_EQ(defaults->applications->count, 0);
    ASSERT_NE(defaults->agents, nullptr);
    EXPECT_EQ(defaults->agents->first, nullptr);
    ASSERT_NE(defaults->services, nullptr);
    EXPECT_EQ(defaults->services->first, nullptr);

    KOSTRING name = view("x");
    // Either argument being null gives null, and nothing is created.
    EXPECT_EQ(ko_getConfigurationByName(nullptr, &name), nullptr);
    EXPECT_EQ(ko_getConfigurationByName(root.configurations, nullptr), nullptr);
}

// Removal takes the entry out of the list and frees nothing, so the pointer in b stays valid and
// the test becomes responsible for the record.
TEST_F(ModelConfig, removeByNameUnlinksTheFirstMatchButKeepsTheRecord) {
    configuration("a");
    Configuration *b = configuration("b");
    configuration("c");
    KOSTRING name = view("b");
    ko_removeConfigurationByName(root.configurations, &name);
    EXPECT_EQ(configurationNames(), (Texts{"a", "c"}));
    EXPECT_EQ(str(b->name), "b"); // still allocated and intact
    ko_removeConfigurationByName(root.configurations, &name); // absent: nothing
    ko_removeConfigurationByName(nullptr, &name);
    EXPECT_EQ(configurationNames(), (Texts{"a", "c"}));
    ko_removeConfiguration(b); // does nothing
    // Asking again makes a new one; the unlinked record is the caller's.
    EXPECT_NE(configuration("b"), b);
    // TearDown cannot reach the unlinked record, so its parts are freed by hand. Freeing the four
    // lists directly is enough because nothing was added to them. The name and the lists go before
    // the record that holds their pointers, and all of it waits until after the comparison above:
    // an address freed earlier could be reused for the new record and make the two look equal.
    ko_free(b->variables);
    ko_free(b->applications);
    ko_free(b->agents);
    ko_free(b->services);
    ko_destroyKOSTRING(&b->name);
    ko_free(b);
}

TEST_F(ModelConfig, constructorsWithANullOwnerReturnNull) {
    // The functions return different pointer types; the lambdas cast them all to void * so that
    // one table and one loop can cover them.
    const std::vector<std::pair<const char *, std::function<void *()>>> cases = {
        {"ko_addConfigurationVariable", [] { return (void *)ko_addConfigurationVariable(nullptr); }},
        {"ko_addApplication", [] { return (void *)ko_addApplication(nullptr); }},
        {"ko_addApplicationVariable", [] { return (void *)ko_addApplicationVariable(nullptr); }},
        {"ko_addApplicationParameter", [] { return (void *)ko_addApplicationParameter(nullptr); }},
        {"ko_addAgent", [] { return (void *)ko_addAgent(nullptr); }},
        {"ko_addService", [] { return (void *)ko_addService(nullptr); }},
        {"ko_addAgentOption", [] { return (void *)ko_addAgentOption(nullptr); }},
        {"ko_addServiceOption", [] { return (void *)ko_addServiceOption(nullptr); }},
        {"ko_addGlobalOption", [] { return (void *)ko_addGlobalOption(nullptr); }},
        {"ko_addUser", [] { return (void *)ko_addUser(nullptr); }},
        {"ko_groupCreate", [] { return (void *)ko_groupCreate(nullptr); }},
        {"ko_copyApplication", [] { return (void *)ko_copyApplication(nullptr); }},
        {"ko_applicationDuplicate", [] { return (void *)ko_applicationDuplicate(nullptr); }},
    };
    for (const auto &[name, call] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), nullptr);
    }
    // These two return nothing to compare, so the test passes if the calls come back without a
    // crash.
    ko_addMemberToGroup(nullptr, nullptr);
    ko_removeApplication(nullptr);
}

TEST_F(ModelConfig, variablesAndParametersKeepOrderAndPosition) {
    Configuration *c = configuration("default");
    struct Entry {
        const char *name;
        const char *value;
        uint32_t position;
    };
    // PATH appears twice on purpose: the model must keep both entries and not merge them or let
    // the second overwrite the first.
    const Entry entries[] = {{"PATH", "/a", KO_POSITION_APPEND},
                             {"PATH", "/b", KO_POSITION_PREPEND},
                             {"HOME", "/h", KO_POSITION_REPLACE}};
    for (const Entry &e : entries) {
        Variable *v = ko_addConfigurationVariable(c);
        ASSERT_NE(v, nullptr);
        // A new variable starts with empty texts and position 0, which is the same value as
        // KO_POSITION_PREPEND, so a caller that wants another position has to set it.
        EXPECT_EQ(v->name.length, 0u);
        EXPECT_EQ(v->position, 0u);
        setText(v->name, e.name);
        setText(v->value, e.value);
        v->position = e.position;
    }
    // The prepended /b stays second. The list records positions in the order of adding and does
    // not act on them; they take effect only when a launch is built.
    EXPECT_EQ(variableTexts(c->variables), (Texts{"PATH=/a@1", "PATH=/b@0", "HOME=/h@2"}));

    Application *a = application(c, "java");
    Parameter *p1 = ko_addApplicationParameter(a);
    Parameter *p2 = ko_addApplicationParameter(a);
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p2, nullptr);
    setText(p1->value, "-Xrunjtracer");
    p1->position = KO_POSITION_PREPEND;
    setText(p2->value, "Main");
    p2->position = KO_POSITION_APPEND;
    // The same holds for parameters: order of adding, each with its own position number.
    EXPECT_EQ(parameterTexts(a->parameters), (Texts{"-Xrunjtracer@0", "Main@1"}));
}

TEST_F(ModelConfig, applicationsAreFoundByExecutableInTheActiveConfiguration) {
    Configuration *c = configuration("default");
    Application *java = application(c, "java");
    Application *secondJava = application(c, "java");
    Application *sh = application(c, "sh");
    EXPECT_EQ(c->applications->count, 3);
    // Adding the same executable again makes a second record. Lookups by name then return the
    // first one added, which is why the table below expects java and not secondJava.
    EXPECT_NE(secondJava, java);

    struct Case {
        const char *executable;
        Application *expected;
    };
    // Only the whole name in the same letter case matches; a prefix such as jav or an empty text
    // finds nothing.
    const Case cases[] = {{"java", java}, {"sh", sh}, {"Java", nullptr}, {"jav", nullptr}, {"", nullptr}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.executable);
        KOSTRING executable = view(k.executable);
        EXPECT_EQ(ko_findApplication(c, &executable), k.expected);
        // ko_findApplication searches the configuration it is given, while ko_applicationFind goes
        // through the active one. With none active it must return null even for an executable that
        // exists.
        root.activeConfiguration = nullptr;
        EXPECT_EQ(ko_applicationFind(&root, &executable), nullptr);
        root.activeConfiguration = c;
        EXPECT_EQ(ko_applicationFind(&root, &executable), k.expected);
    }
    KOSTRING executable = view("java");
    EXPECT_EQ(ko_findApplication(nullptr, &executable), nullptr);
    EXPECT_EQ(ko_findApplication(c, nullptr), nullptr);
    EXPECT_EQ(ko_applicationFind(nullptr, &executable), nullptr);
    // The active configuration is the only one searched: java exists in default, but there is no
    // fallback to it.
    root.activeConfiguration = configuration("empty");
    EXPECT_EQ(ko_applicationFind(&root, &executable), nullptr);
}

TEST_F(ModelConfig, duplicatedApplicationIsADeepIndependentCopy) {
    // Both passes use the same root and the same default configuration, so the first pass's
    // application is still there in the second. The different executables keep the two sources
    // apart.
    for (bool withExtra : {false, true}) {
        SCOPED_TRACE(withExtra ? "with extra" : "without extra");
        Configuration *c = configuration("default");
        Application *source = application(c, withExtra ? "java" : "sh");
        if (withExtra) {
            // The extra text is optional and held by pointer. The pass without it checks that a
            // null stays null in the copy.
            source->extra = ko_createKOSTRING2("extra text");
        }
        Parameter *p = ko_addApplicationParameter(source);
        setText(p->value, "-v");
        p->position = KO_POSITION_REPLACE;
        Variable *v = ko_addApplicationVariable(source);
        setText(v->name, "CLASSPATH");
        setText(v->value, "/jars");
        v->position = KO_POSITION_PREPEND;
        ko_addApplicationVariable(source); // an empty variable is copied as such

        // Both functions are held to the same expectations, and each starts from a source that the
        // previous round must have left unchanged.
        for (auto duplicate : {ko_copyApplication, ko_applicationDuplicate}) {
            Application *copy = duplicate(source);
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(str(copy->executable), str(source->executable));
            EXPECT_EQ(str(copy->path), "/opt/app");
            EXPECT_EQ(str(copy->location), "/var/app");
            // Equal text at a different address shows that the characters were copied, not shared.
            EXPECT_NE(copy->executable.data, source->executable.data);
            if (withExtra) {
                ASSERT_NE(copy->extra, nullptr);
                EXPECT_NE(copy->extra, source->extra);
                EXPECT_EQ(str(*copy->extra), "extra text");
            } else {
                EXPECT_EQ(copy->extra, nullptr);
            }
            EXPECT_EQ(parameterTexts(copy->parameters), (Texts{"-v@2"}));
            EXPECT_EQ(variableTexts(copy->variables), (Texts{"CLASSPATH=/jars@0", "=@0"}));

            // Changing the copy leaves the source alone.
            Variable *added = ko_addApplicationVariable(copy);
            setText(added->name, "ONLY_IN_COPY");
            // Writing into the buffer in place turns the copy's -v into +v. If the two shared
            // memory, the source would read +v@2 below.
            copy->parameters->first->parameter->value.data[0] = '+';
            EXPECT_EQ(variableTexts(source->variables), (Texts{"CLASSPATH=/jars@0", "=@0"}));
            EXPECT_EQ(parameterTexts(source->parameters), (Texts{"-v@2"}));
            // The copy belongs to no configuration.
            EXPECT_EQ(c->applications->count, withExtra ? 2 : 1);
            // The copy is in no configuration, so TearDown would not reach it; it has to be given
            // up here, before the next one is made.
            ko_removeApplication(copy);
        }
    }
}

TEST_F(ModelConfig, agentConfigurationsAndTheirOptions) {
    Configuration *c = configuration("default");
    AgentEntry *prof = ko_addAgent(c);
    ASSERT_NE(prof, nullptr);
    EXPECT_EQ(prof->optionCount, 0u);
    EXPECT_EQ(prof->options.first, nullptr);
    EXPECT_EQ(prof->logFile.length, 0u);
    setText(prof->agentName, "prof");
    setText(prof->agentType, "profiler");
    setText(prof->logFile, "/tmp/prof.trcxml");
    // A second agent with the same name; the lookups below must still return the first.
    AgentEntry *second = ko_addAgent(c);
    setText(second->agentName, "prof");

    const char *optionNames[] = {"a", "b", "c"};
    for (const char *n : optionNames) {
        Option *o = ko_addAgentOption(prof);
        ASSERT_NE(o, nullptr);
        setText(o->type, "t");
        setText(o->name, n);
        setText(o->value, "v");
    }
    // The entry keeps its own counter beside the list, and both must agree after each addition;
    // ko_getOptionCount counts from the list and accepts null as zero.
    EXPECT_EQ(prof->optionCount, 3u);
    EXPECT_EQ(ko_getOptionCount(&prof->options), 3u);
    EXPECT_EQ(ko_getOptionCount(nullptr), 0u);
    EXPECT_EQ(str(prof->options.last->option->name), "c");

    KOSTRING name = view("prof");
    KOSTRING upper = view("PROF");
    EXPECT_EQ(ko_findAgent(c, &name), prof);
    EXPECT_EQ(ko_findAgent(c, &upper), nullptr);
    EXPECT_EQ(ko_findAgent(nullptr, &name), nullptr);

    // Before any configuration is active there is nothing to find.
    EXPECT_EQ(ko_getActiveAgentConfiguration(&root, &name), nullptr);
    root.activeConfiguration = c;
    EXPECT_EQ(ko_getActiveAgentConfiguration(&root, &name), prof);
    // A text with length 0 and no data pointer is a valid argument that matches nothing, just like
    // a null pointer.
    KOSTRING noText{0, nullptr};
    EXPECT_EQ(ko_getActiveAgentConfiguration(&root, &noText), nullptr);
    EXPECT_EQ(ko_getActiveAgentConfiguration(&root, nullptr), nullptr);
    EXPECT_EQ(ko_getActiveAgentConfiguration(nullptr, &name), nullptr);
    // The new active configuration has no agents, so prof is no longer found although default
    // still holds it.
    root.activeConfiguration = configuration("other");
    EXPECT_EQ(ko_getActiveAgentConfiguration(&root, &name), nullptr);
}

TEST_F(ModelConfig, servicesAndGlobalOptions) {
    Configuration *c = configuration("default");
    Service *s = ko_addService(c);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name.length, 0u);
    EXPECT_EQ(s->path.length, 0u);
    // A service points to a separate option list, whereas an agent holds its list inside the
    // record; hence no address operator in the count calls here.
    ASSERT_NE(s->options, nullptr);
    EXPECT_EQ(ko_getOptionCount(s->options), 0u);
    setText(s->name, "fileServer");
    for (int i = 0; i < 2; i++) {
        Option *o = ko_addServiceOption(s);
        ASSERT_NE(o, nullptr);
        setText(o->name, "opt");
    }
    EXPECT_EQ(ko_getOptionCount(s->options), 2u);
    EXPECT_EQ(c->services->first->service, s);

    for (int i = 0; i < 4; i++) {
        Option *o = ko_addGlobalOption(&root);
        ASSERT_NE(o, nullptr);
        setText(o->type, "global");
    }
    // As with agents, the stored counter and the length of the list must both move with every
    // added option.
    EXPECT_EQ(root.globalOptionCount, 4u);
    EXPECT_EQ(ko_getOptionCount(&root.globalOptions), 4u);
}

TEST_F(ModelConfig, usersAndGroups) {
    struct UserCase {
        const char *name;
        uint32_t type;
    };
    const UserCase users[] = {{"alice", KO_AUTHENTICATION_OS},
                              {"bob", KO_AUTHENTICATION_DENY},
                              {"ANY", KO_AUTHENTICATION_MODULE}};
    std::vector<User *> made;
    for (const UserCase &u : users) {
        User *user = ko_addUser(&root);
        ASSERT_NE(user, nullptr);
        // A new user has authentication type 0 and an empty name until the caller fills them in.
        EXPECT_EQ(user->authenticationType, 0u);
        EXPECT_EQ(user->name.length, 0u);
        setText(user->name, u.name);
        user->authenticationType = u.type;
        made.push_back(user);
    }
    // Names must match in letter case. ANY is found like any other user here, and asking for any
    // does not find it.
    EXPECT_EQ(ko_getUser(&root, "alice"), made[0]);
    EXPECT_EQ(ko_getUser(&root, "ANY"), made[2]);
    EXPECT_EQ(ko_getUser(&root, "Alice"), nullptr);
    EXPECT_EQ(ko_getUser(&root, "any"), nullptr);
    EXPECT_EQ(ko_getUser(&root, ""), nullptr);
    EXPECT_EQ(ko_getUser(&root, nullptr), nullptr);
    EXPECT_EQ(ko_getUser(nullptr, "alice"), nullptr);

    Group *admins = ko_groupCreate(&root);
    Group *guests = ko_groupCreate(&root);
    ASSERT_NE(admins, nullptr);
    EXPECT_EQ(admins->members.first, nullptr);
    setText(admins->name, "admins");
    setText(guests->name, "guests");
    // The users are split between two groups, so that the checks below can tell membership of one
    // group from mere existence under the root.
    ko_addMemberToGroup(admins, made[0]);
    ko_addMemberToGroup(admins, made[1]);
    ko_addMemberToGroup(guests, made[2]);

    KOSTRING adminsName = view("admins");
    KOSTRING none = view("Admins");
    EXPECT_EQ(ko_getGroup(&root, &adminsName), admins);
    EXPECT_EQ(ko_getGroup(&root, &none), nullptr);
    EXPECT_EQ(ko_getGroup(nullptr, &adminsName), nullptr);

    struct MemberCase {
        Group *group;
        const char *name;
        int32_t expected;
    };
    // Each user is tested against a group; someone known to the root but not added to that group
    // gives 0, and so does a member's name in another letter case.
    const MemberCase members[] = {{admins, "alice", 1}, {admins, "bob", 1},   {admins, "ANY", 0},
                                  {guests, "ANY", 1},   {guests, "alice", 0}, {admins, "ALICE", 0}};
    for (const MemberCase &m : members) {
        SCOPED_TRACE(std::string(str(m.group->name)) + "/" + m.name);
        KOSTRING name = view(m.name);
        EXPECT_EQ(ko_isMemberOfGroup(m.group, &name), m.expected);
    }
    KOSTRING alice = view("alice");
    // A null group has no members: the answer is 0, not a failure.
    EXPECT_EQ(ko_isMemberOfGroup(nullptr, &alice), 0);
}

TEST_F(ModelConfig, releaseFreesAFullTree) {
    // Every kind of record, text and list in one tree; the sanitizer build
    // reports anything the release misses.
    ko_generateUUID(&root.nodeUUID);
    // The root holds some texts by pointer and others, such as jvm, inside itself. Both kinds are
    // filled because the release has to treat them differently: a pointed-to text has a record to
    // free besides its characters.
    root.version = ko_createKOSTRING2("1.0");
    root.loggingDirectory = ko_createKOSTRING2("/var/log");
    root.pluginPath = ko_createKOSTRING2("/plugins");
    root.processPolling = ko_createKOSTRING2("true");
    ko_createKOSTRING(&root.jvm, "/usr/lib/jvm/libjvm.so");
    // The memory comes uninitialized, so the whole record is assigned an empty value before single
    // fields are set; otherwise the release would read garbage pointers in the fields left alone.
    root.security = static_cast<SecurityConfiguration *>(ko_malloc(sizeof(SecurityConfiguration)));
    *root.security = SecurityConfiguration{};
    ko_createKOSTRING(&root.security->provider, "p");
    ko_createKOSTRING(&root.security->keystorePassword, "secret");
    // The count has to equal the number of filled slots, because it is all that tells how long the
    // array is. The second entry is an empty text, which still has a record of its own to free.
    root.security->cipherSuites.count = 2;
    root.security->cipherSuites.data = static_cast<KOSTRING **>(ko_malloc(2 * sizeof(KOSTRING *)));
    root.security->cipherSuites.data[0] = ko_createKOSTRING2("A");
    root.security->cipherSuites.data[1] = ko_createKOSTRING2("");
    ASSERT_NE(ko_addNetwork(root.hosts, 1, KO_NETWORK_HOST, "localhost", nullptr), nullptr);
    ASSERT_NE(ko_addNetwork(root.hosts, 0, KO_NETWORK_NET, "10.0.0.0", "255.0.0.0"), nullptr);

    // Two full configurations, so that a release which stops after the first list entry would show
    // up as a leak.
    for (const char *n : {"default", "other"}) {
        Configuration *c = configuration(n);
        // The base is null in a new configuration, so it must be set here for its release to be
        // exercised.
        c->variables->base = ko_createKOSTRING2("default");
        setText(ko_addConfigurationVariable(c)->name, "PATH");
        Application *a = application(c, "java");
        a->extra = ko_createKOSTRING2("x");
        setText(ko_addApplicationVariable(a)->value, "v");
        setText(ko_addApplicationParameter(a)->value, "p");
        AgentEntry *agent = ko_addAgent(c);
        setText(agent->agentName, "prof");
        setText(ko_addAgentOption(agent)->value, "o");
        Service *s = ko_addService(c);
        setText(s->path, "/srv");
        setText(ko_addServiceOption(s)->type, "t");
    }
    // The name exists by now, so this returns the record already in the list. The active pointer
    // only refers to it; the release must clear the pointer without freeing the record a second
    // time.
    root.activeConfiguration = configuration("default");
    User *u = ko_addUser(&root);
    setText(u->name, "alice");
    setText(u->modulePath, "/lib/mod.so");
    Group *g = ko_groupCreate(&root);
    setText(g->name, "g");
    ko_addMemberToGroup(g, u);
    setText(ko_addGlobalOption(&root)->name, "global");

    ko_releaseAgentControllerConfiguration(&root);
    // The root itself is a member of the fixture and outlives its contents, so pointers and
    // counters must be reset; stale ones would make the later releases free the same memory again.
    EXPECT_EQ(root.configurations, nullptr);
    EXPECT_EQ(root.activeConfiguration, nullptr);
    EXPECT_EQ(root.hosts, nullptr);
    EXPECT_EQ(root.security, nullptr);
    EXPECT_EQ(root.users.first, nullptr);
    EXPECT_EQ(root.groups.first, nullptr);
    EXPECT_EQ(root.globalOptionCount, 0u);
    ko_releaseAgentControllerConfiguration(&root); // twice is harmless
    ko_releaseAgentControllerConfiguration(nullptr);
}

} // namespace

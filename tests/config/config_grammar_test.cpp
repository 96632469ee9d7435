// Configuration grammar: elements and attributes read from real files by the real parser into the model.
#include "config_test_support.h"

#include <gtest/gtest.h>

using namespace kotest;

namespace {

// Checks how configuration text becomes the in-memory model: a test writes XML into a ConfigDir,
// starts the service on it, and then inspects the model or the log. Most tests go through load(),
// which must run before any lookup, since root() and the find helpers read the model of the latest
// start. Tests that compare several files create further ConfigDir objects, and each start moves
// root() to the new model, while log() keeps reading the fixture's own directory.
class ConfigGrammar : public ::testing::Test {
protected:
    // Starts the service on a file made of body inside the root element.
    void load(const std::string &body, const std::string &rootAttributes = "") {
        dir_.write(debugConfig(body, rootAttributes));
        // A fatal assertion leaves only load(), not the test that called it, so the checks after a
        // failed load still run.
        ASSERT_EQ(0, dir_.start()) << dir_.log();
    }
    std::string log() const { return dir_.log(); }

    // GoogleTest builds a new fixture for each test, so no test sees the directory of another one.
    ConfigDir dir_;
};

// A size is digits with an optional final K or M in upper case. 64K gives 64 * 1024 = 65536.
// Trailing text, a leading blank, a lone suffix or a small k makes the whole value 0, while a
// value too large for 32 bits stops at the maximum: 4096M is 4294967296, one too many, and becomes
// 4294967295.
TEST_F(ConfigGrammar, readsSizeValues) {
    const std::pair<const char *, uint32_t> cases[] = {
        {"64K", 65536},   {"2M", 2097152}, {"128", 128},       {"12X", 0},
        {"1K2", 0},       {"", 0},         {"K", 0},           {"4096M", 4294967295u},
        {"99999999999", 4294967295u},      {"12k", 0},         {" 12", 0},
    };
    std::string body;
    // The agents need distinct names a0 to a10, because a second agent with the same name in a
    // configuration is ignored.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        body += "<Agent name=\"a" + std::to_string(i) + "\" dataChannelSize=\"" + cases[i].first + "\"/>";
    // Covers the missing attribute, which must end at 0 just like the empty one.
    body += "<Agent name=\"none\"/>";
    load(body);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        AgentEntry *agent = findAgent("default", "a" + std::to_string(i));
        ASSERT_NE(nullptr, agent);
        EXPECT_EQ(cases[i].second, agent->dataChannelSize) << "'" << cases[i].first << "'";
    }
    EXPECT_EQ(0u, findAgent("default", "none")->dataChannelSize);
}

TEST_F(ConfigGrammar, expandsPercentNamesFromVariablesThenEnvironment) {
    ScopedEnv env("KOCONFIG_TEST_ENV", "fromEnv");
    // A null value keeps the variable unset during the test, whatever the calling shell has
    // exported.
    ScopedEnv unset("KOCONFIG_TEST_UNSET", nullptr);
    // The same name is also defined in the file, so the result shows which source wins.
    ScopedEnv path("KOCONFIG_TEST_PATH", "envPath");
    load(R"(
      <AgentControllerEnvironment>
        <Variable name="KOCONFIG_TEST_PATH" value="first"/>
        <Variable name="KOCONFIG_TEST_PATH" value="second" position="append"/>
        <Variable name="KOCT_PRE" value="b"/>
        <Variable name="KOCT_PRE" value="a" position="prepend"/>
        <Variable name="KOCT_REP" value="old"/>
        <Variable name="KOCT_REP" value="new" position="replace"/>
        <Variable name="KOCT_SELF" value="[%KOCT_SELF%]"/>
        <Variable name="KOCT_SELF" value="[%KOCT_SELF%]" position="replace"/>
      </AgentControllerEnvironment>
      <AgentControllerEnvironment configuration="other">
        <Variable name="UNUSED" value="x"/>
      </AgentControllerEnvironment>
      <Application executable="e1" path="%KOCONFIG_TEST_PATH%" location="%KOCT_PRE%|%KOCT_REP%"/>
      <Application executable="e2" path="a%b" location="x%KOCONFIG_TEST_UNSET%y"/>
      <Application executable="e3" path="%KOCONFIG_TEST_ENV%-%%-%" location="%KOCT_SELF%"/>
      <Application configuration="other" executable="o1" path="%KOCONFIG_TEST_PATH%" location="%UNUSED%"/>
    )");
    struct Case {
        const char *configuration, *executable, *path, *location;
    };
    // Append and prepend join with a colon, giving first:second and a:b, and replace discards the
    // older value. A lone percent sign stays as text and an unknown name becomes empty. In e3 the
    // pair %% is an empty name and vanishes, so "%KOCONFIG_TEST_ENV%-%%-%" ends as "fromEnv--%".
    // The configuration "other" does not see the variables of "default" and falls back to the
    // environment.
    const Case cases[] = {
        {"default", "e1", "first:second", "a:b|new"},
        {"default", "e2", "a%b", "xy"},
        {"default", "e3", "fromEnv--%", "[[]]"},
        {"other", "o1", "envPath", "x"},
    };
    for (const Case &c : cases) {
        Application *application = findApplication(c.configuration, c.executable);
        ASSERT_NE(nullptr, application) << c.executable;
        EXPECT_EQ(c.path, text(application->path)) << c.executable;
        EXPECT_EQ(c.location, text(application->location)) << c.executable;
    }
    // The list keeps every Variable element in file order, even a replaced one; merging happens
    // when a name is expanded. The number after @ is the position: 0 prepend, 1 append or none
    // given, 2 replace. Values are expanded as they are stored: KOCT_SELF is first unknown, giving
    // [], and the next element wraps that into [[]].
    EXPECT_EQ((std::vector<std::string>{"KOCONFIG_TEST_PATH=first@1", "KOCONFIG_TEST_PATH=second@1",
                                        "KOCT_PRE=b@1", "KOCT_PRE=a@0", "KOCT_REP=old@1", "KOCT_REP=new@2",
                                        "KOCT_SELF=[]@1", "KOCT_SELF=[[]]@2"}),
              variables(findConfiguration("default")->variables));
}

// The enclosing element decides which list receives an option. At the root or inside
// PluginConfiguration it becomes global, inside Agent or Service it belongs to that entry, and
// inside Hosts or Application it is dropped. An option without a value is dropped too.
TEST_F(ConfigGrammar, placesOptionsByTheirEnclosingElement) {
    load(R"(
      <Option type="t" name="global" value="g1"/>
      <Agent name="agent">
        <Option type="t" name="agentOption" value="a1"/>
      </Agent>
      <Service name="svc" path="/s">
        <Option type="t" name="serviceOption" value="s1"/>
      </Service>
      <Hosts><Option type="t" name="dropped" value="x"/></Hosts>
      <Application executable="app" path="/p" location="/l"><Option type="t" name="dropped" value="x"/></Application>
      <Option type="t" name="incomplete"/>
      <PluginConfiguration><Option type="t" name="global" value="g2"/></PluginConfiguration>
    )");
    // Equal type and name do not merge: g1 and g2 both stay, in file order.
    EXPECT_EQ((std::vector<std::string>{"t/global=g1", "t/global=g2"}), options(root()->globalOptions));
    EXPECT_EQ(2u, root()->globalOptionCount);
    AgentEntry *agent = findAgent("default", "agent");
    ASSERT_NE(nullptr, agent);
    EXPECT_EQ((std::vector<std::string>{"t/agentOption=a1"}), options(agent->options));
    EXPECT_EQ(1u, agent->optionCount);
    Configuration *configuration = findConfiguration("default");
    ASSERT_NE(nullptr, configuration->services->first);
    Service *service = configuration->services->first->service;
    EXPECT_EQ("svc", text(service->name));
    EXPECT_EQ((std::vector<std::string>{"t/serviceOption=s1"}), options(*service->options));
}

// The first definition of a name wins, and the children of a rejected element are dropped with it
// instead of landing on the earlier entry. An element with extends changes the entry in the named
// configuration and creates none in its own.
TEST_F(ConfigGrammar, ignoresDuplicateAgentsAndApplicationsWithTheirChildren) {
    load(R"(
      <Agent name="dup" type="first" dataChannelSize="1M" client="HEADLESS" logFile="/tmp/a.log">
        <Option type="t" name="kept" value="1"/>
      </Agent>
      <Agent name="dup" type="second"><Option type="t" name="dropped" value="2"/></Agent>
      <Agent name="other" client="headless"/>
      <Agent type="nameless"><Option type="t" name="dropped" value="3"/></Agent>
      <Application executable="app" path="/first" location="/l1">
        <Variable name="V" value="1"/>
        <Parameter value="-a"/>
      </Application>
      <Application executable="app" path="/second" location="/l2">
        <Variable name="V" value="2"/>
        <Parameter value="-b"/>
      </Application>
      <Application executable="nolocation" path="/p"><Variable name="W" value="1"/></Application>
      <Agent configuration="prod" name="dup" extends="default"><Option type="t" name="extended" value="4"/></Agent>
      <Agent configuration="prod" name="missing" extends="default"/>
      <Application configuration="prod" executable="app" path="/ignored" location="/l3" extends="default">
        <Parameter value="-c" position="replace"/>
      </Application>
      <Application configuration="prod" executable="none" path="/p" location="/l" extends="default"/>
    )");
    // Counts dup and other; the repeated and the nameless agent add nothing.
    EXPECT_EQ(2u, agentCount("default"));
    AgentEntry *dup = findAgent("default", "dup");
    EXPECT_EQ("first", text(dup->agentType));
    EXPECT_EQ(1048576u, dup->dataChannelSize);
    EXPECT_EQ(1u, dup->headless);
    EXPECT_EQ("/tmp/a.log", text(dup->logFile));
    // The value 4 comes from the prod element, which extends the agent held in default.
    EXPECT_EQ((std::vector<std::string>{"t/kept=1", "t/extended=4"}), options(dup->options));
    // The client word is compared exactly, so lower-case headless does not count.
    EXPECT_EQ(0u, findAgent("default", "other")->headless);
    EXPECT_EQ(0u, agentCount("prod"));

    Application *app = findApplication("default", "app");
    ASSERT_NE(nullptr, app);
    EXPECT_EQ("/first", text(app->path));
    // Extending overwrites the location but leaves the path, so /ignored never shows up.
    EXPECT_EQ("/l3", text(app->location));
    EXPECT_EQ((std::vector<std::string>{"V=1@1"}), variables(app->variables));
    std::vector<std::string> parameters;
    for (auto *n = app->parameters->first; n; n = n->next)
        parameters.push_back(text(n->parameter->value) + "@" + std::to_string(n->parameter->position));
    // As with variables, replace is recorded as position 2 and the earlier parameter stays in the
    // list.
    EXPECT_EQ((std::vector<std::string>{"-a@1", "-c@2"}), parameters);
    // An application without a location is not created, and its variable W does not reach app
    // either.
    EXPECT_EQ(nullptr, findApplication("default", "nolocation"));
    EXPECT_EQ(1u, findConfiguration("default")->applications->count);
    EXPECT_EQ(nullptr, findApplication("prod", "none"));

    const std::string log = this->log();
    // The warning names the configuration that was searched, not the agent that was missing.
    EXPECT_NE(std::string::npos, log.find("\"WARNING\" text=\"Cannot find agent to extend: default\""));
    EXPECT_NE(std::string::npos, log.find("\"WARNING\" text=\"Cannot find application to extend: default\""));
}

// Security needs provider, keystoreManager, keystore and keystorePassword together; leaving one
// out turns it off. The access list flag needs the exact word TRUE and also stays 0 while security
// is off, as the second case shows.
TEST_F(ConfigGrammar, enablesSecurityOnlyWhenComplete) {
    struct Case {
        const char *attributes;
        uint32_t securityEnabled, aclEnabled;
    };
    const Case cases[] = {
        {R"(provider="p" keystoreManager="m" keystore="k" keystorePassword="pw" aclEnabled="TRUE")", 1, 1},
        {R"(provider="p" keystoreManager="m" keystore="k" aclEnabled="TRUE")", 0, 0},
        {R"(provider="p" keystore="k" keystorePassword="pw")", 0, 0},
        {R"(provider="p" keystoreManager="m" keystore="k" keystorePassword="pw" aclEnabled="true")", 1, 0},
        {R"(provider="p" keystoreManager="m" keystore="k" keystorePassword="pw")", 1, 0},
    };
    for (const Case &c : cases) {
        // A new directory and start for each case, so a record from an earlier case cannot hide a
        // missing one.
        ConfigDir dir;
        dir.write(debugConfig(std::string("<Security ") + c.attributes + "/>"));
        ASSERT_EQ(0, dir.start());
        EXPECT_EQ(c.securityEnabled, root()->securityEnabled) << c.attributes;
        EXPECT_EQ(c.aclEnabled, root()->aclEnabled) << c.attributes;
        // With just one incomplete element no record is created at all.
        EXPECT_EQ(c.securityEnabled != 0, root()->security != nullptr) << c.attributes;
    }
}

// The record belongs to the root and not to a configuration, so the element marked "x" still
// affects the flag set by the first one.
TEST_F(ConfigGrammar, readsTheSecurityRecordWithoutLoggingThePassword) {
    ScopedEnv env("KOCONFIG_TEST_STORE", "/keys");
    load(R"(<Security provider="prov" keystoreManager="mgr" keystore="%KOCONFIG_TEST_STORE%/ks"
              keystorePassword="s3cr3t-Pa55" serverAlias="alias" clientAuthenticate="TRUE"
              cipherSuites="A,B,,C" protocols="TLSv1.3" library="ignored"/>
            <Security configuration="x" provider="p"/>)");
    // The incomplete second element turns security off but leaves the record.
    EXPECT_EQ(0u, root()->securityEnabled);
    ASSERT_NE(nullptr, root()->security);
    SecurityConfiguration *security = root()->security;
    EXPECT_EQ("prov", text(security->provider));
    EXPECT_EQ("/keys/ks", text(security->keystore));
    EXPECT_EQ("s3cr3t-Pa55", text(security->keystorePassword));
    EXPECT_EQ("alias", text(security->serverAlias));
    EXPECT_EQ(1u, security->clientAuthenticate);
    // Splitting "A,B,,C" at the commas keeps the empty item, so C sits at index 3 and not 2.
    ASSERT_EQ(4u, security->cipherSuites.count);
    EXPECT_EQ("A", text(security->cipherSuites.data[0]));
    EXPECT_EQ("", text(security->cipherSuites.data[2]));
    EXPECT_EQ("C", text(security->cipherSuites.data[3]));
    // A value without a comma gives a list of one.
    ASSERT_EQ(1u, security->protocols.count);
    // The record must hold the real password, so its absence has to be checked in the log text.
    EXPECT_EQ(std::string::npos, log().find("s3cr3t-Pa55"));
}

TEST_F(ConfigGrammar, mapsRootAttributes) {
    // Level words match in upper case only; an unknown or empty word falls back to 3, the same as
    // SEVERE.
    const std::pair<const char *, uint32_t> levels[] = {
        {"DEBUG", 0}, {"INFORMATION", 1}, {"WARNING", 2}, {"SEVERE", 3}, {"debug", 3}, {"", 3}};
    for (const auto &[word, level] : levels) {
        ConfigDir dir;
        dir.write(std::string("<AgentControllerConfiguration loggingLevel=\"") + word + "\"/>");
        ASSERT_EQ(0, dir.start());
        EXPECT_EQ(level, root()->loggingLevel) << word;
    }
    load("", R"(port="12345" securedPort="x" filePort="77abc" jvm="/j/libjvm.so" version="6"
               processPolling="true" loggingDetail="HIGH" nodeUUID="node-1" bogus="1"
               xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:noNamespaceSchemaLocation="s.xsd")");
    EXPECT_EQ(12345u, root()->port);
    // A port takes its leading digits: "x" has none and gives 0, while "77abc" gives 77. A bad
    // value does not bring back the default.
    EXPECT_EQ(0u, root()->securedPort);
    EXPECT_EQ(77u, root()->filePort);
    EXPECT_EQ("/j/libjvm.so", text(root()->jvm));
    EXPECT_EQ("6", text(root()->version));
    EXPECT_EQ("true", text(root()->processPolling));
    EXPECT_EQ(1u, root()->loggingDetail);
    EXPECT_EQ("node-1", text(root()->nodeUUID));
    // Only bogus is reported; the namespace declaration and the schema location pass without a
    // warning.
    EXPECT_EQ(1u, count(log(), "WARNING\" text=\"Unrecognized attribute: "));
    EXPECT_NE(std::string::npos, log().find("Unrecognized attribute: bogus"));

    ConfigDir defaults;
    defaults.write("<AgentControllerConfiguration/>");
    ASSERT_EQ(0, defaults.start());
    // From here root() is the model of the empty element, so these are the values used when
    // attributes are absent.
    EXPECT_EQ(10002u, root()->port);
    EXPECT_EQ(10003u, root()->securedPort);
    EXPECT_EQ(10005u, root()->filePort);
    // A node without a configured UUID still gets one, in the 36-character text form.
    EXPECT_EQ(36u, root()->nodeUUID.length);
}

TEST_F(ConfigGrammar, buildsTheHostListInOrder) {
    load(R"(
      <Hosts>
        <Deny net="10.0.0.0" mask="255.0.0.0"/>
        <Allow host="LOCAL"/>
        <Unknown/>
        <Allow host="127.0.0.1"/>
        <Allow net="192.168.0.0"/>
        <Deny mask="255.0.0.0"/>
        <Allow net="1.2.3" mask="255.255.255.0"/>
        <Allow host="ALL"/>
      </Hosts>
      <Allow host="ALL"/>
    )");
    // The remaining rules are the Deny for network 10, LOCAL, the loopback host and the ALL inside
    // Hosts. The unknown element, the two with half a network, the three-part address and the
    // Allow outside Hosts add none.
    ASSERT_EQ(4u, ruleCount());
    const uint8_t tenNet[4] = {10, 1, 2, 3}, loopback[4] = {127, 0, 0, 1}, other[4] = {192, 168, 0, 1};
    EXPECT_EQ(0, ko_checkHost(root()->hosts, tenNet));
    EXPECT_EQ(1, ko_checkHost(root()->hosts, loopback));
    // Outside the denied network, the closing ALL admits any address the earlier rules do not
    // match.
    EXPECT_EQ(1, ko_checkHost(root()->hosts, other));
    const std::string log = this->log();
    EXPECT_NE(std::string::npos, log.find("Unrecognized element: Unknown"));
    EXPECT_NE(std::string::npos, log.find("Configuration file element 'Allow' does not have both 'net' and 'mask' attributes. Line ignored."));
    EXPECT_NE(std::string::npos, log.find("Configuration file element 'Deny' does not have both 'net' and 'mask' attributes. Line ignored."));
    EXPECT_NE(std::string::npos, log.find("names an invalid host or network '1.2.3/255.255.255.0'"));
}

TEST_F(ConfigGrammar, definesUsersAndGroups) {
    load(R"(
      <UserDefinition name="alice"/>
      <UserDefinition name="bob" authenticationType="DENY"/>
      <UserDefinition name="carol" authenticationType="MODULE"/>
      <UserDefinition name="dave" authenticationType="MODULE" autheticationModulePath="/m.so"/>
      <UserDefinition authenticationType="OS"/>
      <Group>
        <GroupDefinition name="admins"/>
        <Member name="alice"/>
        <Member name="nobody"/>
        <Member name="dave"/>
      </Group>
    )");
    struct Case {
        const char *name;
        uint32_t type;
        const char *module;
    };
    // The types are 0 for DENY, 1 when none is given and 2 for MODULE. carol stays defined with an
    // empty module path, and the log line below reports what is missing.
    for (const Case &c : {Case{"alice", 1, ""}, Case{"bob", 0, ""}, Case{"carol", 2, ""}, Case{"dave", 2, "/m.so"}}) {
        User *user = ko_getUser(root(), c.name);
        ASSERT_NE(nullptr, user) << c.name;
        EXPECT_EQ(c.type, user->authenticationType) << c.name;
        EXPECT_EQ(c.module, text(user->modulePath)) << c.name;
    }
    EXPECT_NE(std::string::npos, log().find("\"SEVERE\" text=\"User carol ignored authenticationModule not specified\""));
    KOSTRING admins{};
    ko_createKOSTRING(&admins, "admins");
    Group *group = ko_getGroup(root(), &admins);
    // The key serves only the lookup; the group belongs to the model and stays usable after the
    // key is gone.
    ko_destroyKOSTRING(&admins);
    ASSERT_NE(nullptr, group);
    // Membership needs both a Member line and a defined user: nobody has just the line and bob
    // just the definition, so both are refused.
    for (const char *name : {"alice", "dave", "nobody", "bob"}) {
        KOSTRING member{};
        ko_createKOSTRING(&member, name);
        // The || binds tighter than the ?:, so 1 is expected for alice or dave and 0 for the rest.
        EXPECT_EQ(std::string(name) == "alice" || std::string(name) == "dave" ? 1 : 0,
                  ko_isMemberOfGroup(group, &member)) << name;
        ko_destroyKOSTRING(&member);
    }
}

// Upper and lower case matter for element names, attribute names and agent names alike. A name in
// the wrong case is treated as unknown: it is logged and has no effect on the model.
TEST_F(ConfigGrammar, matchesElementAndAttributeNamesCaseSensitively) {
    load(R"(
      <agent name="lowerElement"/>
      <AGENT name="upperElement"/>
      <Agent Name="upperAttribute"/>
      <Agent name="Mixed" TYPE="ignored" type="kept"/>
      <Agent name="mixed"/>
      <hosts><Allow host="ALL"/></hosts>
      <Hosts><allow host="ALL"/></Hosts>
    )", R"(Port="1" PORT="2")");
    struct Case {
        const char *name;
        bool found;
    };
    const Case cases[] = {
        {"lowerElement", false}, {"upperElement", false}, {"upperAttribute", false},
        {"Mixed", true},         {"mixed", true},         {"MIXED", false},
    };
    for (const Case &c : cases) EXPECT_EQ(c.found, findAgent("default", c.name) != nullptr) << c.name;
    // Mixed and mixed are two agents, not duplicates, and the one with only a Name attribute
    // counts as nameless.
    EXPECT_EQ(2u, agentCount("default"));
    EXPECT_EQ("kept", text(findAgent("default", "Mixed")->agentType));
    // Neither half-right form gives a rule: Allow needs an enclosing Hosts, and allow is unknown
    // even inside one.
    EXPECT_EQ(0u, ruleCount());
    // Neither spelling sets the port, so the default remains.
    EXPECT_EQ(10002u, root()->port);
    const std::string log = this->log();
    // The quote closing the search text ends the name, so a longer name with the same beginning
    // would not be counted.
    for (const char *element : {"agent", "AGENT", "hosts", "allow"})
        EXPECT_EQ(1u, count(log, std::string("Unrecognized element: ") + element + "\"")) << element;
    for (const char *attribute : {"Port", "PORT"})
        EXPECT_EQ(1u, count(log, std::string("Unrecognized attribute: ") + attribute + "\"")) << attribute;
}

TEST_F(ConfigGrammar, survivesDeepNestingHugeValuesAndUnknownMarkup) {
    std::string body;
    constexpr int kDepth = 10000;
    // Hosts is a known element, so this depth strains the tracking of enclosing elements; the Deep
    // elements further down do the same with unknown ones.
    for (int i = 0; i < kDepth; ++i) body += "<Hosts>";
    body += "<Allow host=\"ALL\"/>";
    for (int i = 0; i < kDepth; ++i) body += "</Hosts>";
    for (int i = 0; i < 200; ++i) body += "<Deep" + std::to_string(i) + " attr=\"x\">";
    for (int i = 199; i >= 0; --i) body += "</Deep" + std::to_string(i) + ">";
    // 10 MiB, or 10485760 characters, in one attribute; the length check below fails if any of it
    // is cut off.
    const std::string huge(10 * 1024 * 1024, 'v');
    body += "<Agent name=\"big\"><Option type=\"t\" name=\"huge\" value=\"" + huge + "\"/></Agent>";
    body += "<Agent name=\"after\" strange=\"1\"><Whatever/></Agent>";
    load(body);
    // Past the context limit the enclosing element is the last one recorded.
    EXPECT_EQ(1u, ruleCount());
    AgentEntry *big = findAgent("default", "big");
    ASSERT_NE(nullptr, big);
    ASSERT_NE(nullptr, big->options.first);
    EXPECT_EQ(huge.size(), big->options.first->option->value.length);
    // This agent follows the deep nesting and the huge value and carries unknown markup itself, so
    // finding it shows that parsing recovered its place and kept the entry.
    EXPECT_NE(nullptr, findAgent("default", "after"));
    // Deep199 is the innermost of the 200 unknown elements, so its warning shows that reporting
    // goes on at full depth.
    EXPECT_EQ(1u, count(log(), "Unrecognized element: Deep199\""));
    EXPECT_EQ(1u, count(log(), "Unrecognized element: Whatever\""));
}

TEST_F(ConfigGrammar, neverFetchesExternalEntitiesOrExpandsWithoutBound) {
    // A DOCTYPE pointing at a DTD and an external entity: neither is read.
    writeFile(dir_.base() / "secret.xml", "<Agent name=\"leaked\"/>");
    const std::string secret = (dir_.base() / "secret.xml").string();
    dir_.write("<?xml version=\"1.0\"?>\n<!DOCTYPE AgentControllerConfiguration SYSTEM \"http://127.0.0.1:1/x.dtd\" [\n"
               "<!ENTITY ext SYSTEM \"file://" + secret + "\">]>\n"
               "<AgentControllerConfiguration loggingLevel=\"DEBUG\">&ext;<Agent name=\"a\"/>"
               "</AgentControllerConfiguration>\n");
    ASSERT_EQ(0, dir_.start()) << dir_.log();
    // The unresolved entity does not stop the parse: the agent right after it is still read.
    EXPECT_NE(nullptr, findAgent("default", "a"));
    EXPECT_EQ(nullptr, findAgent("default", "leaked"));
    EXPECT_EQ(std::string::npos, dir_.log().find("x.dtd"));

    // Entities that expand exponentially are cut off by the parser.
    std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY l0 \"lol\">\n";
    // Each entity names the one below it ten times, so l12 stands for 10 to the power of 12 copies
    // of "lol", about 3 terabytes, from a file of a few hundred bytes per level at most.
    for (int i = 1; i <= 12; ++i)
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
            std::string s;
            for (int k = 0; k < 10; ++k) s += "&l" + std::to_string(i - 1) + ";";
            return s;
        }() + "\">\n";
    laughs += "]>\n<AgentControllerConfiguration>&l12;</AgentControllerConfiguration>\n";
    ConfigDir bomb;
    bomb.write(laughs);
    // The start must fail with a parse error instead of running on with a partly read
    // configuration.
    EXPECT_EQ(-1, bomb.start());
    EXPECT_EQ(static_cast<uint32_t>(KO_ERR_CONFIG_PARSE), ko_getLastErrorMajor());
}

// The names contain printf conversions. Used as a format string, %s would read arguments that do
// not exist and %n would write to memory; passed as arguments, they reach the log unchanged, which
// is what the searches require.
TEST_F(ConfigGrammar, logsOutsideTextOnlyAsArguments) {
    load(R"(<Agent name="a" extends="%s%s%s%n%n"/><Application executable="e" path="p" location="l" extends="%d%n"/>)");
    EXPECT_NE(std::string::npos, log().find("Cannot find agent to extend: %s%s%s%n%n\""));
    EXPECT_NE(std::string::npos, log().find("Cannot find application to extend: %d%n\""));
}

}  // namespace

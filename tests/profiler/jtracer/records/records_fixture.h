// records_fixture.h: a small world for the record writer tests: a thread,
// a class with its class object, a method and an object in the tables, the
// file sink in a temporary directory, and the options reset.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent.h"
#include "options.h"
#include "records.h"
#include "tables.h"

namespace jttest {

struct RecordsTest : ::testing::Test {
    std::string dir, path;
    jtracer::ThreadRecord *thread = nullptr;
    jtracer::IdNode *javaLangClass = nullptr; // class of class objects
    jtracer::IdNode *cls = nullptr, *classObject = nullptr, *method = nullptr, *object = nullptr;

    void SetUp() override;
    void TearDown() override;

    // Options as a test wants them; defaults otherwise.
    jtracer::AgentOptions &options() { return jtracer::agentOptionsMutable(); }
    // Closes the file and returns its records (without "</TRACE>").
    std::vector<std::string> records();
    // Replaces {t} {c} {m} {o} {co} {jlc} {tid} (ids), {tc} {cc} {mc} {oc}
    // {jlcc} {coc} (stored collation values) by this world's values.
    std::string expand(const std::string &pattern) const;
    // Compares records with expected patterns (expanded; a value "*" stands
    // for any value).
    void expectRecords(const std::vector<std::string> &got, const std::vector<std::string> &want,
                       const std::string &what) const;

    jtracer::IdNode *addClass(uintptr_t id, const char *name, const char *source);
    jtracer::IdNode *addMethod(uintptr_t id, jtracer::IdNode *of, const char *name, const char *signature);
    jtracer::IdNode *addObject(uintptr_t id, jtracer::IdNode *of, uint32_t size);
    jtracer::ThreadRecord *addThread(uintptr_t env, const char *name);
};

} // namespace jttest

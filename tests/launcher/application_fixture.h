// A configured application built in memory for the launcher's unit tests.
#ifndef KO_TESTS_LAUNCHER_APPLICATION_FIXTURE_H
#define KO_TESTS_LAUNCHER_APPLICATION_FIXTURE_H

#include <cstdint>
#include <string>

#include "kotypes.h"

namespace kotest {

/* An application added to a configuration that lives as long as the test
 * program (the model cannot release configurations). */
class TestApplication {
public:
    explicit TestApplication(const std::string &path);
    Application &get() { return *application_; }
    TestApplication &parameter(const std::string &value, uint32_t position);
    TestApplication &variable(const std::string &name, const std::string &value, uint32_t position);

private:
    ConfigurationList *configurations_;
    Application *application_;
};

}  // namespace kotest

#endif

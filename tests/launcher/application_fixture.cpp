// A configured application built in memory for the launcher's unit tests.
#include "application_fixture.h"

#include <stdexcept>

namespace kotest {

namespace {

// The model has no way to release a configuration; one list for the whole
// program keeps every test application reachable.
ConfigurationList *sharedConfigurations() {
    static ConfigurationList *list = ko_createConfigurationList();
    return list;
}

}  // namespace

TestApplication::TestApplication(const std::string &path) {
    configurations_ = sharedConfigurations();
    KOSTRING name;
    ko_createKOSTRING(&name, "default");
    Configuration *configuration = ko_getConfigurationByName(configurations_, &name);
    ko_destroyKOSTRING(&name);
    application_ = ko_addApplication(configuration);
    if (application_ == nullptr) throw std::runtime_error("no application");
    ko_createKOSTRING(&application_->executable, "app");
    ko_createKOSTRING(&application_->path, path.c_str());
}

TestApplication &TestApplication::parameter(const std::string &value, uint32_t position) {
    Parameter *parameter = ko_addApplicationParameter(application_);
    ko_createKOSTRING(&parameter->value, value.c_str());
    parameter->position = position;
    return *this;
}

TestApplication &TestApplication::variable(const std::string &name, const std::string &value, uint32_t position) {
    Variable *variable = ko_addApplicationVariable(application_);
    ko_createKOSTRING(&variable->name, name.c_str());
    ko_createKOSTRING(&variable->value, value.c_str());
    variable->position = position;
    return *this;
}

}  // namespace kotest

// dlopen of the resource and communications libraries and their functions.
#include "libraries.h"

#include <dlfcn.h>

#include <cstdio>

namespace perfwatch {
namespace {

// Loads a shared library by name and fills a struct of function pointers from it. openLibrary
// yields the handle in which the resolvers look up their symbols, and closeLibrary gives it back,
// after which the resolved pointers must no longer be called. A missing symbol leaves its field
// null and makes the resolver return false.
template <typename Function>
bool resolve(void *library, const char *symbol, Function *function) {
    *function = reinterpret_cast<Function>(dlsym(library, symbol));
    return *function != nullptr;
}

bool endsWith(const std::string &text, const std::string &suffix) {
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void *openLibrary(const std::string &name, std::string *error) {
    void *library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) return library;
    // Fetched before the second dlopen, which would replace the loader's message.
    const char *reason = dlerror();
    *error = reason != nullptr ? reason : "cannot be loaded";
    if (name.find('/') != std::string::npos || endsWith(name, ".so")) return nullptr;
    // For example, perfsrc.dll and perfsrc both lead to libperfsrc.so.
    std::string base = endsWith(name, ".dll") ? name.substr(0, name.size() - 4) : name;
    if (base.empty()) return nullptr;
    library = dlopen(("lib" + base + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        reason = dlerror();
        if (reason != nullptr) *error += std::string("; ") + reason;
    }
    // After a successful second try *error still holds the first reason, so success shows only in
    // the handle.
    return library;
}

void closeLibrary(void *library) {
    if (library != nullptr) dlclose(library);
}

bool resolveResourceLibrary(void *library, ResourceLibrary *f) {
    // The lookups go on after a failure, so that one run names all missing functions.
    bool complete = true;
    if (!resolve(library, "DC_CollectionStartup", &f->startup)) {
        std::printf("resStartup\n");
        complete = false;
    }
    if (!resolve(library, "DC_CollectionShutdown", &f->shutdown)) {
        std::printf("resShutdown\n");
        complete = false;
    }
    if (!resolve(library, "DC_CollectionGetTree", &f->getTree)) {
        std::printf("getTree\n");
        complete = false;
    }
    if (!resolve(library, "DC_CollectionGetResults", &f->getResults)) {
        std::printf("getResults\n");
        complete = false;
    }
    if (!resolve(library, "DC_CollectionGetAgentName", &f->getAgentName)) {
        std::printf("getAgentName\n");
        complete = false;
    }
    return complete;
}

bool resolveCommunicationsLibrary(void *library, CommunicationsLibrary *f) {
    bool complete = resolve(library, "DC_TransferSetAgentName", &f->setAgentName);
    // resolve stands left of && so that it runs, and sets its field, even after an earlier
    // failure.
    complete = resolve(library, "DC_TransferStartup", &f->startup) && complete;
    complete = resolve(library, "DC_SendMessage", &f->sendMessage) && complete;
    complete = resolve(library, "DC_TransferShutdown", &f->shutdown) && complete;
    return complete;
}

}  // namespace perfwatch

// Loading perfwatch's two libraries by name and resolving their functions.
#pragma once

#include <string>

#include "perfwatch.h"

namespace perfwatch {

constexpr const char *kDefaultResourceLibrary = "libperfsrc.so";
constexpr const char *kDefaultCommunicationsLibrary = "libqmx.so";

// Opens a library by name: as given first (a name without '/' is searched
// on the library path), then, for a bare name x or x.dll, as libx.so.
// nullptr on failure, with the loader's reason in *error.
void *openLibrary(const std::string &name, std::string *error);
void closeLibrary(void *library);

struct ResourceLibrary {
    DC_CollectionStartupFn startup = nullptr;
    DC_CollectionShutdownFn shutdown = nullptr;
    DC_CollectionGetTreeFn getTree = nullptr;
    DC_CollectionGetResultsFn getResults = nullptr;
    DC_CollectionGetAgentNameFn getAgentName = nullptr;
};

struct CommunicationsLibrary {
    DC_TransferSetAgentNameFn setAgentName = nullptr;
    DC_TransferStartupFn startup = nullptr;
    DC_SendMessageFn sendMessage = nullptr;
    DC_TransferShutdownFn shutdown = nullptr;
};

// Resolves the five functions; prints the name of each missing one
// ("resStartup", "resShutdown", "getTree", "getResults", "getAgentName", in
// that order). True when all are there.
bool resolveResourceLibrary(void *library, ResourceLibrary *functions);
// Resolves the four functions; true when all are there.
bool resolveCommunicationsLibrary(void *library, CommunicationsLibrary *functions);

}  // namespace perfwatch

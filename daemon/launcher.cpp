// Process launcher: starts the applications the configuration lists on a
// client's request.
//
// This build has no process creation yet: a request for an application the
// configuration does not list is refused as always, and every other request
// is reported as a failed launch, which the dispatcher turns into "QMX002".
#include "daemon.h"

#define KO_MODULE "launcher"

LaunchResult launchProcess(const KOCmdLaunchProcess &request, uint32_t /*consoleAddress*/) {
    LaunchResult result;
    Application *application = ko_applicationFind(g_config, &request.executable);
    if (application == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Illegal process name: %s.  This process must be specified in serviceconfig.xml",
               text(request.executable));
        return result;
    }
    KO_LOG(KO_LOG_SEVERE, "Launching process %s is not available in this build of the daemon",
           text(request.executable));
    return result;
}

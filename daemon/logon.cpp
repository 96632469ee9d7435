// Operating-system logon of a configured user (users of type OS or MODULE).
//
// This build has no host logon module: no operating-system logon succeeds,
// so only the configuration's own decisions (undefined users, DENY) are
// made, and every user who would need the host's password check is refused.
#include "daemon.h"

#define KO_MODULE "logon"

bool logonUser(const char *user, const char * /*password*/) {
    KO_LOG(KO_LOG_WARNING, "Operating-system logon is not available in this build; user %s refused", user);
    return false;
}

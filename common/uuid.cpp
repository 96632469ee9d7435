// UUID generation (libuuid), lower-case 36-character text form.
#include <uuid/uuid.h>

#include "kocommon.h"

extern "C" KO_EXPORT void ko_generateUUID(KOSTRING *target) {
    if (target == nullptr) return;
    uuid_t id;
    uuid_generate(id);
    char text[37];
    uuid_unparse_lower(id, text);
    ko_createKOSTRING(target, text);
}

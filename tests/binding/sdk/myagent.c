/* A small agent built against an installed Quillet (headers, pkg-config or
 * CMake package only): registers standalone through kobind, makes a unit
 * header with kotransport, and asks skelbind for the process id. Prints
 * what it got; exits 0 when all of it is right. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kobind.h"
#include "koshm.h"
#include "kosock.h"
#include "kotransport.h"
#include "skelbind.h"

static int onCommand(Command *command) {
    (void)command;
    return 0;
}

int main(void) {
    static unsigned char block[32];
    kobind_init(block);
    KOBindHandle *binding = kobind_register("sdkAgent", "Example", onCommand, 1);
    unsigned char header[KOTRANSPORT_UNIT_HEADER_SIZE];
    kotransport_encodeUnitHeader(header, KOTRANSPORT_UTF8, 5);
    uint32_t kind = 9, length = 0;
    int32_t decoded = kotransport_decodeUnitHeader(header, sizeof(header), &kind, &length);
    KOSTRING *pid = logAgent_getCurrentProcessId();
    int ok = binding != NULL && binding->agentUUID.length == 36 && decoded == 1 && kind == 1 && length == 5 &&
             atoi(pid->data) == (int)getpid() && ossRamboCreate(NULL, 0, 0, 0, NULL, NULL, NULL) == RAMBO_ERR_NO_NAME;
    printf("agent %s uuid %s pid %s: %s\n", binding->agentName.data, binding->agentUUID.data, pid->data,
           ok ? "ok" : "WRONG");
    ko_destroyKOSTRING(pid);
    ko_free(pid);
    kobind_deregister(binding);
    return ok ? 0 : 1;
}

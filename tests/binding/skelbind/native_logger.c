/* A logging agent written in C on skelbind's native interface, for the
 * tests: registers the agent named by its argument, then reads commands on
 * standard input, one per line:
 *   log <kind> <text>   logAgent_logMessage of the text; prints "LOG <rc>"
 *   status              prints "STATUS <logging>"
 *   quit                (or end of input) deregisters; prints "BYE"
 * After registering it prints "REGISTERED <process id> <thread id>". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "skelbind.h"

int main(int argc, char **argv) {
    const char *name = argc > 1 ? argv[1] : "nativeLogger";
    LogAgent *agent = logAgent_registerAgent(name, "NativeLogger");
    if (agent == NULL) {
        fprintf(stderr, "native_logger: cannot register %s\n", name);
        return 2;
    }
    KOSTRING *pid = logAgent_getCurrentProcessId();
    printf("REGISTERED %s %u\n", pid->data, logAgent_getCurrentThreadId());
    ko_destroyKOSTRING(pid);
    ko_free(pid);
    fflush(stdout);

    char line[4096];
    while (fgets(line, sizeof(line), stdin) != NULL) {
        line[strcspn(line, "\n")] = '\0';
        if (strncmp(line, "log ", 4) == 0) {
            char *text = NULL;
            unsigned long kind = strtoul(line + 4, &text, 10);
            if (*text == ' ') ++text;
            printf("LOG %d\n", logAgent_logMessage(agent, text, (uint32_t)strlen(text), (uint32_t)kind));
        } else if (strcmp(line, "status") == 0) {
            printf("STATUS %d\n", logAgent_isLogging(agent));
        } else if (strcmp(line, "quit") == 0) {
            break;
        }
        fflush(stdout);
    }
    logAgent_deregisterAgent(agent);
    logAgent_deregisterAgent(agent); /* a second call does nothing */
    printf("BYE %d\n", logAgent_isLogging(agent));
    return 0;
}

/* A library that, once loaded into a program (LD_PRELOAD, LD_AUDIT), leaves
 * a marker file named by $KO_MARKER_FILE: proof that the program ran code of
 * whoever set the variable. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leaveMarker(void) {
    const char *path = getenv("KO_MARKER_FILE");
    if (path == NULL || path[0] == '\0') return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!write(fd, "loaded\n", 7);
    close(fd);
}

/* What the dynamic linker asks of an audit library. */
unsigned int la_version(unsigned int version) { return version; }

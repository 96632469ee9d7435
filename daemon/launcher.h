/* The process launcher's parts: command line, argument splitting,
 * environment block, console relay and the reaper of launched children.
 *
 * launchProcess (daemon.h) ties them together; the pure functions here are
 * separate so that they can be tested on their own.
 */
#ifndef KO_DAEMON_LAUNCHER_H
#define KO_DAEMON_LAUNCHER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kotypes.h"

/* Separator between the values of one environment variable (PATH-like). */
constexpr char kEnvironmentListSeparator = ':';

/* ---------------------------------------------------- commandLine.cpp */

/* The command line of an application: a double quote, the application's
 * path, a double quote, one blank, then the arguments changed by the
 * application's parameters in list order (prepend: value and a blank in
 * front of the arguments; append: a blank and the value at the end;
 * replace: the value replaces the arguments). With no arguments and no
 * parameters it ends in the blank. */
std::string buildCommandLine(const Application &application, const char *arguments);

/* Offset of the arguments in a command line built by buildCommandLine for
 * a path of pathLength bytes (after the quoted path and its blank). */
inline std::size_t commandLineArgumentsOffset(std::size_t pathLength) { return pathLength + 3; }

/* Splits argument text into words the way a POSIX shell splits a simple
 * command, without any expansion: blanks (space, tab, newline) separate
 * words; '...' keeps everything literally; "..." keeps everything but
 * lets a backslash escape ", \, $, ` and newline; an unquoted backslash
 * keeps the next character; "" and '' make an empty word. Nothing is ever
 * interpreted ($, `, ;, | and globs are plain characters). Returns false
 * and sets *error (a short English reason) for an unterminated quote or a
 * trailing backslash; *words is then unspecified. */
bool splitArguments(const std::string &text, std::vector<std::string> *words, std::string *error);

/* ----------------------------------------------- environmentBlock.cpp */

/* The environment of a launched application: each entry of base (strings
 * name=value, in order), changed by the application's variables of the
 * same name (case-sensitive) in list order (replace: the value; append:
 * old, ':', value; prepend: value, ':', old); then, in list order, one entry
 * name=value per remaining variable name, later variables of that name
 * adding ':' and their value. Logs the DEBUG records of every step. */
std::vector<std::string> buildEnvironmentBlock(const Application &application,
                                               const std::vector<std::string> &base);

/* The daemon's own environment as a list of strings (a snapshot). */
std::vector<std::string> currentEnvironment();

/* -------------------------------------------------------- console.cpp */

/* The daemon's ends of a console's pipes and the child's ends (which the
 * launcher hands to the child and then closes). -1 when absent. */
struct ConsolePipes {
    int stdinWrite = -1;
    int stdoutRead = -1;
    int stderrRead = -1;
    int childStdin = -1;
    int childStdout = -1;
    int childStderr = -1;
    bool complete() const {
        return stdinWrite >= 0 && stdoutRead >= 0 && stderrRead >= 0 && childStdin >= 0 && childStdout >= 0 &&
               childStderr >= 0;
    }
};

/* Creates the three pipes; each failure is logged SEVERE ("Couldn't open
 * console in/out/err pipe..." with the last error), and what was made
 * stays in *pipes (complete() tells). */
void openConsolePipes(ConsolePipes *pipes);
/* Closes every descriptor in *pipes that is still open and clears it. */
void closeConsolePipes(ConsolePipes *pipes);
/* Closes the child's ends only (after the child got its copies). */
void closeChildEnds(ConsolePipes *pipes);

/* Starts the three relay threads on the connected console socket and the
 * daemon's pipe ends, which they then own: output and error go to the
 * socket, the socket's input to the child's standard input. The socket is
 * shut down once both outputs have ended, and closed when all three relays
 * are done. On failure (last error 64 with the system error) nothing was
 * started and everything stays the caller's. 0 or -1. Never takes the
 * registry lock. */
int startConsoleRelays(int socket, ConsolePipes *pipes);

/* --------------------------------------------------------- reaper.cpp */

/* Watches a child that launchProcess started: when it ends, the registry's
 * ended processes are scrubbed (the child's entry is reported and removed)
 * and then the child is reaped, so it never lingers as a zombie and its pid
 * is not reused while the registry still names it. 0, or -1 with last error
 * 64 when the watcher cannot be started (the ended child then stays a
 * zombie, which liveness checks still report as ended). */
int watchLaunchedChild(pid_t pid);

#endif /* KO_DAEMON_LAUNCHER_H */

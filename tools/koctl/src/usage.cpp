// The usage texts of koctl and its subcommands.
#include <cstdio>
#include <map>

#include "commands.h"

namespace koctl {
namespace {

// Holds the help texts of the command line and looks them up by command name. The general text is
// one constant, while the text of a command is found in a table after a short form such as "ps"
// has been replaced by the full name. One function prints a command's text to standard output, and
// another builds a usage failure that only points to it. The texts are plain literals tied to no
// option parser or enum here: the exit statuses listed below repeat the values of ExitCode in
// status.h, so a change to either has to be made in both.
const char kMainUsage[] =
    "Usage: koctl [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Operates an agent controller daemon over its TCP protocol: lists its\n"
    "processes and agents, talks to agents, launches configured applications\n"
    "with their console, and streams an agent's data.\n"
    "\n"
    "Options:\n"
    "  -H, --host HOST     daemon host name or IPv4 address (default localhost;\n"
    "                      environment KOCTL_HOST)\n"
    "  -p, --port PORT     daemon port (default 10002; KOCTL_PORT)\n"
    "  -u, --user USER     authenticate as USER (KOCTL_USER). The password is\n"
    "                      taken from KOCTL_PASSWORD, else asked for on the\n"
    "                      terminal without echo, else read as the first line\n"
    "                      of standard input; never from the command line\n"
    "  -t, --timeout SECS  how long to wait for each answer (default 10;\n"
    "                      KOCTL_TIMEOUT)\n"
    "  -v, --verbose       print every command sent (>) and received (<) on\n"
    "                      standard error; passwords are never shown\n"
    "      --tls           connect with TLS (to the daemon's secure port)\n"
    "      --cafile FILE   trust the certificates in FILE (PEM) for --tls\n"
    "                      instead of the system's (KOCTL_CAFILE)\n"
    "      --cert FILE     with --tls: present this client certificate (PEM)\n"
    "      --key FILE      the private key of --cert (default: in FILE)\n"
    "  -h, --help          print this help; 'koctl COMMAND --help' for a command\n"
    "  -H, -p, -t and -v may also follow the command, before its arguments end.\n"
    "\n"
    "Commands:\n"
    "  processes                     list the ids of the daemon's processes (ps)\n"
    "  agents PID                    list the agents registered in a process\n"
    "  agent PID AGENT               show an agent's details and state\n"
    "  state PID AGENT               print \"attached\" or \"detached\"\n"
    "  properties [NAME [TYPE]]      list the daemon's global options (props)\n"
    "  attach PID AGENT              attach to an agent; --follow stays attached\n"
    "  detach PID AGENT              detach from an agent\n"
    "  custom PID AGENT DATA         send an agent a custom command\n"
    "  binary PID AGENT [FILE|-]     send an agent binary custom data\n"
    "  set PID AGENT TYPE NAME VALUE send an agent a name/value pair (nv)\n"
    "  launch EXECUTABLE [ARG...]    launch a configured application and relay\n"
    "                                its console\n"
    "  kill PID                      end a process the daemon knows\n"
    "  monitor PID AGENT             write an agent's data stream to a file or\n"
    "                                standard output until interrupted\n"
    "  profile APPLICATION [ARG...]  launch a Java application with the profiler\n"
    "                                and write its trace, one record a line\n"
    "  session [FILE]                run commands, one per line, from FILE or\n"
    "                                standard input over one connection\n"
    "  top PID                       show a perfwatch agent's machine counters as\n"
    "                                a table refreshed every tick\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  usage error\n"
    "  2  cannot connect: refused, unreachable, host not allowed, connection lost\n"
    "  3  authentication required or failed\n"
    "  4  the daemon reported an error, or no such process or agent\n"
    "  5  no answer within the timeout\n"
    "  6  local failure: a file, the terminal or a local socket\n"
    "  130 launch interrupted (SIGINT, SIGTERM); the application keeps running\n";

// Keyed by the full command name; short forms belong in kAliases. The order of entries has no
// effect on lookups, and of two entries with the same key the map keeps the first and ignores the
// other. Adjacent literals are joined without a separator, so each printed line needs its own \n,
// the last one included, because printUsage adds none. The --reply paragraph stands word for word
// in custom, binary and set, so a change to it belongs in all three. A new command needs an entry
// here and, to be listed in the general help, a line in kMainUsage.
const std::map<std::string, const char *> kUsages = {
    {"processes",
     "Usage: koctl processes [-l]\n"
     "Prints the id of every process the daemon knows, one per line.\n"
     "  -l, --long   add the names of each process's agents, tab-separated\n"},
    {"agents",
     "Usage: koctl agents [-l] PID\n"
     "Prints the name of every agent registered in process PID, one per line.\n"
     "  -l, --long   print name, UUID, type and state, tab-separated\n"},
    {"agent",
     "Usage: koctl agent PID AGENT\n"
     "Prints the details of an agent, one \"key: value\" per line: process id,\n"
     "process UUID, agent name, agent UUID, agent type and state.\n"},
    {"state",
     "Usage: koctl state PID AGENT\n"
     "Prints \"attached\" when a client is attached to the agent, else \"detached\".\n"},
    {"properties",
     "Usage: koctl properties [-l] [--agent-uuid UUID] [NAME [TYPE]]\n"
     "Prints the daemon's global options whose name is NAME and whose type is\n"
     "TYPE (each \"*\", every one, by default), one \"name=value\" per line.\n"
     "  -l, --long          print name, type and value, tab-separated\n"
     "  --agent-uuid UUID   the agent UUID the query names (default empty)\n"},
    {"attach",
     "Usage: koctl attach [-w] [-f] PID AGENT\n"
     "Attaches to an agent and prints its details. An attachment belongs to the\n"
     "connection: it ends when koctl does, unless the command runs inside\n"
     "'koctl session'.\n"
     "  -w, --wait     wait (up to the timeout) for an agent of a known process\n"
     "                 that has not registered yet\n"
     "  -f, --follow   stay attached and print what the agent and the daemon\n"
     "                 send until interrupted (SIGINT, SIGTERM) or the process\n"
     "                 exits; then detach\n"},
    {"detach",
     "Usage: koctl detach PID AGENT\n"
     "Detaches this connection from an agent (inside 'koctl session'). On its\n"
     "own, prints the agent's state: success when it is detached, exit 4 when\n"
     "another client holds it (only that client can detach it).\n"},
    {"custom",
     "Usage: koctl custom [-r] [-w] PID AGENT DATA\n"
     "Attaches to the agent, sends it a custom command carrying DATA, and\n"
     "detaches.\n"
     "  -r, --reply   wait for the agent's first answer and print it (custom\n"
     "                data as a line, binary data as it is, a pair as TYPE, NAME\n"
     "                and VALUE tab-separated)\n"
     "  -w, --wait    wait for an agent that has not registered yet\n"},
    {"binary",
     "Usage: koctl binary [-r] [-w] PID AGENT [FILE|-]\n"
     "Attaches to the agent, sends it binary custom data read from FILE (or\n"
     "standard input for - or no FILE), and detaches.\n"
     "  -r, --reply   wait for the agent's first answer and print it (custom\n"
     "                data as a line, binary data as it is, a pair as TYPE, NAME\n"
     "                and VALUE tab-separated)\n"
     "  -w, --wait    wait for an agent that has not registered yet\n"},
    {"set",
     "Usage: koctl set [-r] [-w] PID AGENT TYPE NAME VALUE\n"
     "Attaches to the agent, sends it the name/value pair with its type, and\n"
     "detaches.\n"
     "  -r, --reply   wait for the agent's first answer and print it (custom\n"
     "                data as a line, binary data as it is, a pair as TYPE, NAME\n"
     "                and VALUE tab-separated)\n"
     "  -w, --wait    wait for an agent that has not registered yet\n"},
    {"launch",
     "Usage: koctl launch [OPTIONS] EXECUTABLE [ARG...]\n"
     "Asks the daemon to launch the application configured under EXECUTABLE\n"
     "with the arguments ARG..., relays its console to standard output and\n"
     "standard input to it, and ends when the console closes (the application\n"
     "has ended its output) or on SIGINT/SIGTERM (the application keeps\n"
     "running; exit status 130). The process id is printed on standard error.\n"
     "  -C, --location DIR   working directory of the application\n"
     "  -e, --env NAME=VALUE add to the application's environment (repeatable)\n"
     "  -a, --agent NAME     expect an agent of this name in the new process and\n"
     "                       report its registration on standard error\n"
     "                       (repeatable)\n"
     "  -n, --no-console     no console: print the process id on standard\n"
     "                       output and return at once, or, with -a, once every\n"
     "                       named agent has registered (up to the timeout)\n"},
    {"kill",
     "Usage: koctl kill PID\n"
     "Asks the daemon to end process PID (one it launched or an agent\n"
     "announced) and waits until it no longer lists it.\n"},
    {"monitor",
     "Usage: koctl monitor [-o FILE] [-w] [--raw] [-c DATA]... PID AGENT\n"
     "Attaches to the agent, opens a local data socket, asks the daemon to\n"
     "stream the agent's data to it, and writes the data to FILE or standard\n"
     "output until interrupted (SIGINT, SIGTERM) or the stream ends; then\n"
     "stops monitoring and detaches. Each unit the agent wrote becomes its\n"
     "bytes and a line feed, as in the daemon's own agent log files.\n"
     "  -o, --output FILE   write the data to FILE (created or truncated)\n"
     "  -c, --custom DATA   once the data flow, send the agent a custom command\n"
     "                      carrying DATA (e.g. ANALYSEHEAP); may be repeated,\n"
     "                      sent in order; the agent's answers are printed on\n"
     "                      standard error\n"
     "  --raw               write the stream unchanged, unit headers included\n"
     "  -w, --wait          wait (up to the timeout) for an agent of a known\n"
     "                      process that has not registered yet\n"},
    {"profile",
     "Usage: koctl profile [OPTIONS] APPLICATION [ARG...]\n"
     "Launches APPLICATION (an application of the daemon's configuration whose\n"
     "JVM loads the profiler, -Xrunjtracer), attaches to the profiler, sets the\n"
     "options given, streams its trace to a local data socket, resumes a JVM\n"
     "that waits for the controller (server=controlled), and writes the trace\n"
     "records, one per line, to FILE or standard output until the program\n"
     "ends. An interrupt (SIGINT, SIGTERM) ends the trace and detaches; the\n"
     "program keeps running.\n"
     "  -o, --output FILE     write the trace to FILE (created or truncated)\n"
     "  -m, --mode MODE       the trace mode (TRACE_MODE): full,\n"
     "                        noObjectCorrelation, sampling, heap, none, ...\n"
     "  -O, --option KEY=VALUE  set one profiler option (e.g. MONITOR_MODE=all);\n"
     "                        may be repeated\n"
     "  -i, --include PATTERN trace the classes PATTERN names (java.*, *Order)\n"
     "  -x, --exclude PATTERN do not trace them; filters may be repeated, the\n"
     "                        first that matches a class decides\n"
     "  -C, --location DIR    working directory of the application\n"
     "  -e, --env NAME=VALUE  environment of the application; may be repeated\n"},
    {"top",
     "Usage: koctl top [OPTIONS] PID\n"
     "Attaches to the perfwatch agent of process PID, streams its counters and\n"
     "shows them as a table redrawn every tick: processor shares per CPU,\n"
     "memory, load, network and disk rates, watched processes. Ends when\n"
     "interrupted (SIGINT, SIGTERM), after COUNT ticks, or when the stream\n"
     "ends; then stops monitoring and detaches.\n"
     "  -i, --interval MS   tick period in milliseconds (default 1000)\n"
     "  -n, --count COUNT   stop after COUNT ticks\n"
     "  -r, --raw           write the XML stream as it comes instead of the table\n"
     "  -a, --agent NAME    the agent's name (default perfwatch)\n"
     "  -P, --processes     also watch every process the daemon knows\n"
     "An agent that has not registered yet is waited for up to the timeout.\n"},
    {"session",
     "Usage: koctl session [-k] [FILE]\n"
     "Runs commands from FILE (or standard input), one per line, over a single\n"
     "connection, so that attach, detach and the agent commands share one\n"
     "attachment. Words are split as a shell does (quotes, backslashes);\n"
     "empty lines and lines starting with # are skipped. Stops at the first\n"
     "failing command with its exit status, or when monitor, attach --follow\n"
     "or launch ends on SIGINT/SIGTERM. While the commands come from standard\n"
     "input, binary needs a FILE and launch gives the application no input.\n"
     "  -k, --keep-going   run the remaining commands after a failure; the exit\n"
     "                     status is that of the last failure\n"},
};

// Maps a short form to a key of kUsages. The lookup takes a single step, so a value has to be a
// full command name: an alias that points to another alias would find no text. The same short
// forms stand in parentheses in the command list of kMainUsage, which has to be kept in step by
// hand. As the alias is looked up first, a key here that equals a full command name would hide
// that command's own text.
const std::map<std::string, std::string> kAliases = {{"ps", "processes"}, {"props", "properties"}, {"nv", "set"}};

}  // namespace

// Returns a copy as a string, which the caller owns and may extend without touching the constant.
// Nothing is printed here, so the caller decides whether the text goes to standard output, as
// requested help, or to standard error, beside a complaint.
std::string mainUsage() { return kMainUsage; }

// Accepts full names and short forms alike: "ps" is replaced by "processes" and gives the same
// text as "processes" itself. Matching is exact, so case matters and an abbreviation such as
// "proc" is not found. An unknown name gives an empty string instead of an error; as the entries
// in the table all have text, an empty result reliably means that the command has none.
std::string subcommandUsage(const std::string &name) {
    auto alias = kAliases.find(name);
    // Both branches are const strings, so the expression refers to the existing one without
    // copying it. A name that is no alias passes through unchanged; for "nv" the key becomes
    // "set", for "kill" it stays "kill".
    auto found = kUsages.find(alias != kAliases.end() ? alias->second : name);
    // The explicit std::string() gives both branches a common type: the table stores const char
    // pointers, and the chosen one is converted to a string on return. A null pointer in its place
    // could not be converted.
    return found != kUsages.end() ? found->second : std::string();
}

// Meant for help the user asked for, which is why the text goes to standard output and the result
// is success, so that the command exits with 0. The Status lets a command handler return the
// call's result directly. The name must not be null, since it is converted to a std::string; it
// may be a short form, as subcommandUsage resolves it. For an unknown name nothing is printed and
// the result is the same, so a caller that has to tell the difference tests subcommandUsage for an
// empty string first.
Status printUsage(const char *name) {
    std::string text = subcommandUsage(name);
    // fputs writes the text as it is: a percent sign in a usage text needs no doubling, and no
    // line feed is added after the last line.
    std::fputs(text.c_str(), stdout);
    return Status::success();
}

// Builds the failure without printing it; showing the message is left to whoever receives the
// Status. The code is kExitUsage, so a script sees exit status 1 for wrong options or arguments,
// apart from connection or daemon errors. The full usage text is left out on purpose of length:
// Status carries a one-line reason, so message should have no line feed of its own.
Status usageError(const char *name, const std::string &message) {
    // For "kill" and "missing PID" the result reads "missing PID (see 'koctl kill --help')". The
    // name is inserted as given, without a lookup, so a short form stays as the user knows it;
    // subcommandUsage accepts that form as well. Starting from message, a std::string, is what
    // makes the chain of + join strings, since two literals cannot be added.
    return Status::failure(kExitUsage, message + " (see 'koctl " + name + " --help')");
}

}  // namespace koctl

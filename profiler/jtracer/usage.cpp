// usage.cpp: the agent's version string and usage text.
#include "options.h"

namespace jtracer {

// Supplies the version string and prints it above the option help, on whatever stream the caller
// passes.
const char *const kAgentVersion = "@(#)jtracer version 6.0.0.0";

void printUsage(FILE *out) {
    // The adjacent literals join into one format string whose single %s takes kAgentVersion, so a
    // percent sign added to the text must be doubled. The defaults in parentheses are plain text
    // and need a matching edit when a default changes.
    std::fprintf(out,
                 "\n%s\nusage: -Xrunjtracer[:[help]|[<option>=<value>, ...]]\n\n"
                 "Option Name and Values\tDescription (Default value)\n"
                 "----------------------\t---------------------------\n"
                 "file=<file>\t\tName of output file.  Only used when server=standalone.(trace.trcxml)\n"
                 "filters=<file>\t\tName of filter definitions.  Only used when server=standalone.(filters.txt)\n"
                 "mode=full|noObjectCorrelation|sampling|heap|optHeap\tCollect object execution information?.(full)\n"
                 "server=standalone|enabled|controlled|application\tSpecifies how the Agent is to be run.(enabled)\n"
                 "trackGcEvent=default|none|moves|frees|movesAndFrees\t Specifies the GC events that need to be tracked\n"
                 "optHeapCount\tSpecifies the number of heap dumps in each cycle, default 2, maximum 50\n"
                 "optHeapFilePrefix\tSpecifies the prefix of heap dump files (optHeap)\n"
                 "extensionLibrary\tSpecifies an agent extension library path and name to load in stand-alone mode\n"
                 "Example: java -Xrunjtracer:file=log.trcxml <classname>\n\n",
                 kAgentVersion);
    // Flushing pushes the text out of the stdio buffer now, so it doesn't depend on a later flush
    // or a normal exit.
    std::fflush(out);
}

} // namespace jtracer

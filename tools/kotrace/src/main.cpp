// kotrace: reads a trace and prints one report (summary, hot, tree, allocs,
// monitors) or writes a self-contained HTML page with a flame graph.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "html_report.h"
#include "reports.h"

namespace {

// Checks the command line, loads the trace, lists its problems on standard error and then writes
// one report or the HTML page. Arguments are checked in full before any input is read, so a usage
// error leaves no output file behind. Standard input is spooled to a temporary file first; from
// then on one name is used for opening the trace and the one the user gave for messages and
// titles. The exit status is settled before the report is written, and a failed write overrides
// it.
constexpr int kExitOk = 0, kExitUsage = 1, kExitUnreadable = 2, kExitProblems = 3;

// The defaults and exit codes quoted in this text are set in main and in the constants above;
// change them together.
const char kUsage[] =
    "usage: kotrace COMMAND [OPTIONS] TRACE\n"
    "\n"
    "Reads a trace (a trace file, or the records saved from a data channel; - for standard\n"
    "input) and reports on it.\n"
    "\n"
    "commands:\n"
    "  summary    duration, threads, classes, methods, records by kind, GC count and time\n"
    "  hot        methods by self time (or --sort total|calls), all threads or --thread\n"
    "  tree       the call tree with total and self time, calls and allocations\n"
    "  allocs     allocations and bytes by class and by allocating method\n"
    "  monitors   contended monitors with blocked time, owners and waiters\n"
    "  html       one self-contained page: flame graph, tables, thread timeline (-o FILE)\n"
    "\n"
    "options:\n"
    "  --csv, --json          machine-readable output instead of aligned text\n"
    "  -t, --thread PATTERN   only threads whose name matches (glob), or #ID\n"
    "  -m, --method PATTERN   tree: paths through matching methods; hot/allocs: matching rows\n"
    "  -d, --depth N          tree: at most N levels\n"
    "  -n, --limit N          at most N rows (hot: 25 in text output by default; 0: all)\n"
    "      --sort KEY         hot: self (default), total or calls\n"
    "      --by-thread        hot: one row per thread and method\n"
    "      --by class|method  allocs: only one of the two tables\n"
    "  -o, --output FILE      write the report to FILE (html: default TRACE.html)\n"
    "  -q, --quiet            do not list the problems found in the trace\n"
    "\n"
    "exit status: 0 success, 1 usage error, 2 trace unreadable, 3 trace read with problems\n"
    "(the report covers what was readable; the problems are listed on standard error).\n";

// Accepts a whole decimal number from 0 up and sets *out only on success. "12x" fails because
// parsing stops at the x, an empty text because nothing was parsed, and "-1" because it is
// negative.
bool parseCount(const char *text, long long *out) {
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != 0 || v < 0) return false;
    *out = v;
    return true;
}

// "-" names standard input. The reader seeks (to resume after a broken
// record), so a pipe is first copied into an unnamed temporary file; the
// path returned opens that file. Empty on failure, with *error set.
std::string spoolStandardInput(std::string *error) {
    const char *env = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    std::string dir = env != nullptr && env[0] != '\0' ? env : "/tmp";
    // The file never has a name, so nothing is left behind however the program ends. Mode 0600
    // keeps the copied trace private to the user.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {  // a file system without unnamed files: a named one, removed at once
        std::string name = dir + "/kotrace-stdin-XXXXXX";
        // mkostemp replaces the X's in place, so it needs the string's writable buffer, and unlink
        // then sees the real name. The data lives on while the descriptor is open.
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) {
        *error = std::string("cannot make a temporary file for standard input: ") + std::strerror(errno);
        return "";
    }
    static char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(0, buffer, sizeof(buffer));
        // A signal during the read is no error; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::string("cannot read standard input: ") + std::strerror(errno);
            return "";
        }
        if (n == 0) break;
        // write may take only part of the data: if 4096 of 65536 bytes go out, the next round
        // starts at offset 4096 with 61440 left.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            // A write of 0 bytes counts as failure too, or the loop could spin without progress.
            if (w <= 0) {
                *error = std::string("cannot copy standard input: ") + std::strerror(errno);
                return "";
            }
            done += w;
        }
    }
    // The descriptor stays open on purpose: the path refers to it and is valid only while it is.
    // Opening the path gives a separate file position at the start, although fd itself now stands
    // at the end.
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

// SIGPIPE is ignored first, so a reader that closes the pipe early makes writes fail instead of
// killing the process.
int main(int argc, char **argv) {
    using namespace kotrace;
    ::signal(SIGPIPE, SIG_IGN);
    // Help is recognised only as the first argument; after a command, "--help" is an unknown
    // option. Requested help goes to standard output with status 0, a missing command to standard
    // error with status 1.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
        std::strcmp(argv[1], "help") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? kExitUsage : kExitOk;
    }
    std::string command = argv[1];
    if (command != "summary" && command != "hot" && command != "tree" && command != "allocs" &&
        command != "monitors" && command != "html") {
        std::fprintf(stderr, "kotrace: unknown command \"%s\" (see 'kotrace --help')\n", command.c_str());
        return kExitUsage;
    }
    ReportOptions o;
    std::string trace, output;
    bool quiet = false, limitGiven = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and advances i, so the loop does not see it again. The value is
        // taken as it stands, even if it starts with a dash. A missing one ends the program here.
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kotrace: %s needs a value\n", name);
                std::exit(kExitUsage);
            }
            return argv[++i];
        };
        long long n = 0;
        if (arg == "--csv") {
            o.format = Format::Csv;
        } else if (arg == "--json") {
            o.format = Format::Json;
        } else if (arg == "-t" || arg == "--thread") {
            o.thread = value("--thread");
        } else if (arg == "-m" || arg == "--method") {
            o.method = value("--method");
        } else if (arg == "-d" || arg == "--depth") {
            if (!parseCount(value("--depth"), &n)) {
                std::fprintf(stderr, "kotrace: --depth needs a number\n");
                return kExitUsage;
            }
            o.depth = static_cast<int>(n);
        } else if (arg == "-n" || arg == "--limit") {
            if (!parseCount(value("--limit"), &n)) {
                std::fprintf(stderr, "kotrace: --limit needs a number\n");
                return kExitUsage;
            }
            o.limit = static_cast<size_t>(n);
            // Remembered separately so that an explicit "-n 0", meaning all rows, is not replaced
            // by the default for hot below.
            limitGiven = true;
        } else if (arg == "--sort") {
            o.sort = value("--sort");
            if (o.sort != "self" && o.sort != "total" && o.sort != "calls") {
                std::fprintf(stderr, "kotrace: --sort takes self, total or calls\n");
                return kExitUsage;
            }
        } else if (arg == "--by-thread") {
            o.byThread = true;
        } else if (arg == "--by") {
            o.by = value("--by");
            if (o.by != "class" && o.by != "method") {
                std::fprintf(stderr, "kotrace: --by takes class or method\n");
                return kExitUsage;
            }
        } else if (arg == "-o" || arg == "--output") {
            output = value("--output");
        } else if (arg == "-q" || arg == "--quiet") {
            quiet = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is too short for this branch and is taken as the trace below. The branch
            // must follow the known options, which also start with a dash.
            std::fprintf(stderr, "kotrace: unknown option \"%s\" (see 'kotrace --help')\n", arg.c_str());
            return kExitUsage;
        } else if (trace.empty()) {
            trace = arg;
        } else {
            std::fprintf(stderr, "kotrace: more than one trace given\n");
            return kExitUsage;
        }
    }
    if (trace.empty()) {
        std::fprintf(stderr, "kotrace: no trace given (see 'kotrace --help')\n");
        return kExitUsage;
    }
    // Decided after the loop because --csv, --json or -n may come in any order. Machine-readable
    // output is not cut to 25 rows.
    if (command == "hot" && o.format == Format::Text && !limitGiven) o.limit = 25;

    std::string path = trace;
    if (trace == "-") {
        std::string error;
        path = spoolStandardInput(&error);
        if (path.empty()) {
            std::fprintf(stderr, "kotrace: %s\n", error.c_str());
            return kExitUnreadable;
        }
        // Without this the default further down would make the name "-.html".
        if (command == "html" && output.empty()) output = "trace.html";
    }
    TraceReport report;
    loadTrace(path, &report);
    // A trace that could not be opened ends the run. One that opened but broke off later is still
    // reported as far as it was read, and the error leads to status 3.
    if (!report.read.opened || !report.read.error.empty()) {
        std::fprintf(stderr, "kotrace: %s\n", report.read.error.c_str());
        if (!report.read.opened) return kExitUnreadable;
    }
    std::vector<std::string> problems = problemLines(report, trace);
    // Quiet hides only these lines; the read error above is still printed and the exit status
    // stays the same.
    if (!quiet)
        for (const std::string &line : problems) std::fprintf(stderr, "kotrace: %s\n", line.c_str());

    int status = problems.empty() && report.read.error.empty() ? kExitOk : kExitProblems;
    // The page takes no report options, so filters, limits and formats have no effect on it; only
    // -o and -q do.
    if (command == "html") {
        if (output.empty()) output = trace + ".html";
        std::string error;
        if (!writeHtmlReport(report, trace, output, &error)) {
            std::fprintf(stderr, "kotrace: %s\n", error.c_str());
            return kExitUnreadable;
        }
        return status;
    }
    std::FILE *out = stdout;
    // Opened after the trace has loaded, so an unreadable trace leaves an existing file untouched.
    if (!output.empty()) {
        out = std::fopen(output.c_str(), "w");
        if (out == nullptr) {
            std::fprintf(stderr, "kotrace: cannot write %s: %s\n", output.c_str(), std::strerror(errno));
            return kExitUnreadable;
        }
    }
    writeReport(out, command, report, trace, o);
    // Flushing here catches errors that would pass unnoticed if the buffer were first written at
    // exit. Only a file opened above is closed, not standard output.
    if (std::fflush(out) != 0 || (out != stdout && std::fclose(out) != 0)) {
        std::fprintf(stderr, "kotrace: cannot write the report: %s\n", std::strerror(errno));
        return kExitUnreadable;
    }
    return status;
}

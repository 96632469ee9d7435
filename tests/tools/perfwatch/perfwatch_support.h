// Helpers of perfwatch's tests: running the real perfwatch program in a
// temporary directory with the recording libraries (or the real ones),
// reading what they recorded, and parsing perfwatch's XML with Xerces-C.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pwtest {

using Millis = std::chrono::milliseconds;

struct Paths {
    static std::string perfwatch();
    static std::string recordingResource();
    static std::string recordingTransfer();
    static std::string perfsrc();  // the real libraries
    static std::string qmx();
};

// One line of calls.log.
struct Call {
    long long ms = 0;
    std::string event;    // first word
    std::string details;  // the rest
};

class PerfwatchRun {
public:
    // A temporary directory with control.fifo and a lib/ folder holding
    // libperfsrc.so and libqmx.so as links to the recording libraries (and
    // librec.so, libcomm.so), which is put on LD_LIBRARY_PATH.
    PerfwatchRun();
    ~PerfwatchRun();
    PerfwatchRun(const PerfwatchRun &) = delete;
    PerfwatchRun &operator=(const PerfwatchRun &) = delete;

    const std::string &dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    void writeFile(const std::string &name, const std::string &content) const;
    // Starts perfwatch with the arguments and extra environment (NAME=value).
    void start(const std::vector<std::string> &arguments, const std::vector<std::string> &environment = {});
    // Writes a command line to the transfer library's FIFO.
    void command(const std::string &line) const;
    // Sends a command and waits until the library has run it.
    bool commandAndWait(const std::string &line, Millis timeout = Millis(10000));

    std::vector<Call> calls() const;
    // The first call after index `from` (in calls()) that matches; its index
    // in *index when given.
    std::optional<Call> waitForCall(const std::function<bool(const Call &)> &match, Millis timeout,
                                    size_t from = 0, size_t *index = nullptr) const;
    std::optional<Call> waitForEvent(const std::string &event, Millis timeout, size_t from = 0,
                                     size_t *index = nullptr) const;
    size_t callCount() const { return calls().size(); }
    // Every message given to DC_SendMessage, in order.
    std::vector<std::string> sent() const;

    // The exit status (0-255), or -1 when it did not end in time or died
    // of a signal.
    int waitExit(Millis timeout = Millis(10000));
    std::string standardOutput() const;
    std::string standardError() const;

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// An element of perfwatch's stream as a parser sees it.
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;  // character data of its children (the description)
};

// Parses text (a sequence of elements) with Xerces-C inside a root element.
// False, with the parser's message in *error, when it is not well-formed.
bool parseElements(const std::string &text, std::vector<Element> *elements, std::string *error);

}  // namespace pwtest

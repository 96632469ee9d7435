// A child process for tests: a program with arguments and extra environment,
// commands written to its standard input one per line, and the lines it
// prints on standard output collected for waiting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kotest {

class LineProcess {
public:
    // Starts argv[0] (looked up on PATH when it has no '/'). environment:
    // NAME=value entries that replace or add to the test's own. Throws
    // std::runtime_error when the program cannot be started.
    LineProcess(std::vector<std::string> argv, const std::vector<std::string> &environment);
    // Ends the input and waits for the program to end; kills it when it has
    // not ended within 10 s.
    ~LineProcess();
    LineProcess(const LineProcess &) = delete;
    LineProcess &operator=(const LineProcess &) = delete;

    uint32_t pid() const { return static_cast<uint32_t>(pid_); }
    void signal(int number);

    // Writes the command and a line feed to the program's input.
    bool send(const std::string &command);
    void closeInput();

    // The first line not yet taken that starts with prefix; the line is
    // taken. Nothing when none came within the timeout.
    std::optional<std::string> waitFor(const std::string &prefix,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Every line so far, taken or not, in order.
    std::vector<std::string> lines();
    // The lines, indented, one a line (for failure messages).
    std::string transcript();

    // Reaps the program once it has ended; false when it still runs after
    // the timeout. *status gets the wait status.
    bool waitExit(std::chrono::milliseconds timeout, int *status = nullptr);

private:
    struct Line {
        std::string text;
        bool taken = false;
    };
    void readLoop();

    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    int input_ = -1;
    int output_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
    std::thread reader_;
};

}  // namespace kotest

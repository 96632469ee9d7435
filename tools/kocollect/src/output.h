// Where collected batches go: one file per host, process and agent under a
// directory (DIR/<host>/<pid>/<agent>.trcxml), or standard output.
//
// Files are written at the length the collector knows (never appended
// blindly), so a file can be cut back to its committed length after a kill;
// a failed write is cut back at once, so no file ever holds part of a
// batch. Paths are made only of checked tokens, one component at a time,
// and never follow a symbolic link.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "state.h"

namespace kocollect {

class Output {
public:
    Output() = default;
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // Files under directory (created when missing).
    bool openDirectory(const std::string &directory, std::string *error);
    // Standard output.
    void openStandardOutput();
    bool toDirectory() const { return root_ >= 0; }

    // Cuts every file the state names back to its committed length (bytes
    // written after the last commit are fetched again); a file shorter than
    // its entry is reported and continued at its end. Updates the state's
    // sizes to what the files now hold.
    bool recover(CollectorState *state, std::string *error);

    // Opens (creating it and its directories when needed) the file of
    // relative path; *size is its length. Files that are open already
    // return their known length.
    bool prepare(const std::string &relative, uint64_t *size, std::string *error);

    // Writes bytes at the end of relative's file (prepared before), or to
    // standard output. On failure the file is cut back to its length
    // before the call.
    bool write(const std::string &relative, const std::string &bytes, std::string *error);

    // The length of relative's file as written so far.
    uint64_t size(const std::string &relative) const;

    // Makes everything written so far durable (fdatasync of the files
    // written since the last call; standard output when it is a file).
    bool sync(std::string *error);

    // Closes files, keeping at most a bounded number open.
    void trim();

private:
    struct File {
        int fd = -1;
        uint64_t size = 0;
        bool dirty = false;
    };
    int openPath(const std::string &relative, bool create, std::string *error);

    int root_ = -1;
    std::string directory_;
    std::map<std::string, File> files_;
    bool stdoutDirty_ = false;
};

}  // namespace kocollect

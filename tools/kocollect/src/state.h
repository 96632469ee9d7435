// The collector's state file: per channel the last batch number written
// and the numbers reported missing, per output file its length at the last
// commit. It is rewritten whole
// (temporary file, fsync, rename) after the output is flushed and before
// the batches are acknowledged, so after a kill at any moment the files can
// be cut back to what the state says and every batch after it is fetched
// again.
//
//   kocollect-state 1
//   channel <uuid> <last Ko-Seq>
//   missing <uuid> <first Ko-Seq> <last Ko-Seq>
//   file <host>/<pid>/<agent>.trcxml <bytes>
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "order.h"

namespace kocollect {

struct CollectorState {
    std::map<std::string, uint64_t> lastSeq;        // Ko-Channel -> last Ko-Seq written
    std::map<std::string, uint64_t> committedSize;  // relative path -> bytes
    // Ko-Channel -> batches reported missing (ascending, at most
    // kMaxMissingRanges): written should they still come.
    std::map<std::string, std::vector<SeqRange>> missing;
};

// Reads path into *state. A missing file is an empty state (true); a file
// that is not a state file, or names an unsafe path, fails with *error
// naming the line.
bool loadState(const std::string &path, CollectorState *state, std::string *error);

// Writes state to path atomically (path.tmp, fsync, rename, fsync of the
// directory). False with *error on failure; path is then unchanged.
bool saveState(const std::string &path, const CollectorState &state, std::string *error);

// True when relative is "<host>/<pid>/<agent>.trcxml" built of safe tokens.
bool isOutputPath(const std::string &relative);

}  // namespace kocollect

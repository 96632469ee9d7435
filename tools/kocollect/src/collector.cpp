// The collector's loop: see collector.h.
#include "collector.h"

#include <fcntl.h>
#include <nats/nats.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "batch.h"
#include "output.h"
#include "state.h"

namespace kocollect {

namespace {

using Clock = std::chrono::steady_clock;

int64_t millisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Header lookup over a received message.
HeaderLookup headersOf(natsMsg *message) {
    return [message](const char *name, std::string *value) {
        const char **values = nullptr;
        int count = 0;
        if (natsMsgHeader_Values(message, name, &values, &count) != NATS_OK) return 0;
        if (count > 0) *value = values[0];
        free(values);
        return count;
    };
}

class Collector {
public:
    Collector(const CollectorSettings &settings, const volatile sig_atomic_t *stop)
        : settings_(settings), stop_(stop), consumer_(settings.consumer) {}
    ~Collector() {
        if (lock_ >= 0) ::close(lock_);
    }
    int run();

private:
    bool stopping() const { return *stop_ != 0; }
    bool idleOver() const { return settings_.idleExitMs >= 0 && millisSince(lastMessage_) >= settings_.idleExitMs; }
    bool openOutput();
    // Keeps trying until it works, a signal, or --once's idle time is over.
    bool connectAndBind(int *status);
    // Handles one fetched batch of messages; false when the output failed.
    bool process(std::vector<natsMsg *> *messages);
    bool writeBatch(const CheckedBatch &batch);
    bool commit(std::vector<natsMsg *> *done);
    bool save();
    uint64_t lastSeq(const std::string &channel) const;

    const CollectorSettings &settings_;
    const volatile sig_atomic_t *stop_;
    Consumer consumer_;
    Output output_;
    int lock_ = -1;
    CollectorState committed_;                 // what the state file says
    std::map<std::string, uint64_t> pending_;  // channels written since the last commit
    std::set<std::string> touched_;            // files written since the last commit
    std::set<std::string> rewoundAt_;          // "<channel>-<seq>" gaps already rewound for
    Clock::time_point lastMessage_ = Clock::now();
    uint64_t refused_ = 0, gaps_ = 0;
    bool outputFailed_ = false;
};

bool Collector::openOutput() {
    std::string error;
    if (!settings_.outputDirectory.empty()) {
        if (!output_.openDirectory(settings_.outputDirectory, &error)) {
            std::fprintf(stderr, "kocollect: %s\n", error.c_str());
            return false;
        }
    } else {
        output_.openStandardOutput();
    }
    if (settings_.statePath.empty()) return true;
    // Two collectors sharing a state file would undo each other's work.
    std::string lockPath = settings_.statePath + ".lock";
    lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "kocollect: %s: %s\n", lockPath.c_str(),
                     errno == EWOULDBLOCK ? "another kocollect uses this state" : std::strerror(errno));
        return false;
    }
    if (!loadState(settings_.statePath, &committed_, &error)) {
        std::fprintf(stderr, "kocollect: %s\n", error.c_str());
        return false;
    }
    if (!output_.recover(&committed_, &error)) {
        std::fprintf(stderr, "kocollect: %s\n", error.c_str());
        return false;
    }
    output_.trim();
    return save();
}

bool Collector::save() {
    if (settings_.statePath.empty()) return true;
    std::string error;
    if (saveState(settings_.statePath, committed_, &error)) return true;
    std::fprintf(stderr, "kocollect: %s\n", error.c_str());
    return false;
}

bool Collector::connectAndBind(int *status) {
    std::string error, reported;
    while (!stopping()) {
        bool connected = consumer_.connected() || consumer_.connect(&error);
        bool fatal = false;
        if (connected && consumer_.bind(&error, &fatal)) return true;
        if (fatal) {
            std::fprintf(stderr, "kocollect: %s\n", error.c_str());
            *status = kExitNats;
            return false;
        }
        if (error != reported) {
            std::fprintf(stderr, "kocollect: WARNING: %s%s; retrying\n",
                         connected ? "" : "cannot connect to NATS: ", error.c_str());
            reported = error;
        }
        if (idleOver()) {
            *status = kExitNats;
            return false;
        }
        for (int i = 0; i < 10 && !stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *status = kExitOk;
    return false;
}

uint64_t Collector::lastSeq(const std::string &channel) const {
    auto p = pending_.find(channel);
    if (p != pending_.end()) return p->second;
    auto c = committed_.lastSeq.find(channel);
    return c == committed_.lastSeq.end() ? 0 : c->second;
}

bool Collector::writeBatch(const CheckedBatch &batch) {
    std::string error;
    std::string relative = output_.toDirectory() ? batch.relativePath() : "";
    if (output_.toDirectory()) {
        uint64_t size = 0;
        if (!output_.prepare(relative, &size, &error)) {
            std::fprintf(stderr, "kocollect: %s\n", error.c_str());
            return false;
        }
        // A file the state does not know yet is entered at its present
        // length before anything is written to it, so a kill later cuts
        // back only what this run wrote.
        if (committed_.committedSize.find(relative) == committed_.committedSize.end()) {
            committed_.committedSize[relative] = size;
            if (!save()) return false;
        }
    }
    if (!output_.write(relative, batch.output, &error)) {
        std::fprintf(stderr, "kocollect: %s\n", error.c_str());
        return false;
    }
    if (output_.toDirectory()) touched_.insert(relative);
    pending_[batch.channel] = batch.seq;
    return true;
}

bool Collector::commit(std::vector<natsMsg *> *done) {
    if (done->empty()) return true;
    std::string error;
    bool ok = output_.sync(&error);
    if (!ok) {
        std::fprintf(stderr, "kocollect: %s\n", error.c_str());
    } else {
        for (const auto &[channel, seq] : pending_) committed_.lastSeq[channel] = seq;
        for (const auto &relative : touched_) committed_.committedSize[relative] = output_.size(relative);
        ok = save();
    }
    pending_.clear();
    touched_.clear();
    // Acknowledged only once the bytes and the state are safe; a failed
    // acknowledgement only means the batch comes again and is skipped.
    if (ok && !consumer_.acknowledge(*done, true, &error))
        std::fprintf(stderr, "kocollect: WARNING: acknowledging failed (%s); those batches come again\n", error.c_str());
    releaseMessages(done);
    output_.trim();
    return ok;
}

bool Collector::process(std::vector<natsMsg *> *messages) {
    std::vector<natsMsg *> done;
    size_t next = 0;
    bool rewind = false;
    for (; next < messages->size(); ++next) {
        natsMsg *message = (*messages)[next];
        std::string subject = natsMsg_GetSubject(message);
        std::string_view payload(natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message)));
        CheckedBatch batch = checkBatch(subject, headersOf(message), payload);
        if (!batch.ok) {
            std::fprintf(stderr, "kocollect: WARNING: %s Ko-Seq %s: refused, nothing written: %s\n",
                         printable(subject).c_str(), batch.seqText.empty() ? "(none)" : printable(batch.seqText).c_str(),
                         printable(batch.problem).c_str());
            ++refused_;
            done.push_back(message);
            continue;
        }
        uint64_t last = lastSeq(batch.channel);
        if (batch.seq <= last) {  // written before: a delivery again
            done.push_back(message);
            continue;
        }
        if (batch.seq > last + 1) {
            std::string key = batch.channel + "-" + std::to_string(batch.seq);
            if (rewoundAt_.insert(key).second) {
                // The batches before it may only be late (delivered to a
                // collector that was killed, or lost on a connection that
                // broke): have everything unacknowledged delivered again.
                rewind = true;
                break;
            }
            rewoundAt_.erase(key);
            std::fprintf(stderr,
                         "kocollect: WARNING: %s Ko-Channel %s: batches %llu to %llu are missing (Ko-Seq %llu "
                         "follows %llu; the exporter may have dropped them)\n",
                         subject.c_str(), batch.channel.c_str(), static_cast<unsigned long long>(last + 1),
                         static_cast<unsigned long long>(batch.seq - 1), static_cast<unsigned long long>(batch.seq),
                         static_cast<unsigned long long>(last));
            ++gaps_;
        }
        if (!writeBatch(batch)) {
            outputFailed_ = true;
            break;
        }
        done.push_back(message);
    }
    // Messages after a rewind or a failure are not acknowledged: they come
    // again.
    for (size_t i = next; i < messages->size(); ++i) natsMsg_Destroy((*messages)[i]);
    messages->clear();
    if (!commit(&done)) outputFailed_ = true;
    if (outputFailed_) return false;
    if (rewoundAt_.size() > 100000) rewoundAt_.clear();
    if (rewind) {
        std::string error;
        if (!consumer_.rewind(&error)) {
            std::fprintf(stderr, "kocollect: WARNING: %s; binding again\n", error.c_str());
            consumer_.unbind();
        }
    }
    return true;
}

int Collector::run() {
    if (!openOutput()) return kExitOutput;
    int status = kExitOk;
    if (!connectAndBind(&status)) return status;
    lastMessage_ = Clock::now();
    int failures = 0;
    std::string error, reported;
    while (!stopping()) {
        if (!consumer_.bound() && !connectAndBind(&status)) return status;
        int64_t wait = 1000;
        if (settings_.idleExitMs >= 0) wait = std::max<int64_t>(1, std::min(wait, settings_.idleExitMs - millisSince(lastMessage_)));
        std::vector<natsMsg *> messages;
        FetchResult result = consumer_.fetch(wait, &messages, &error);
        if (result == FetchResult::Messages) {
            failures = 0;
            reported.clear();
            lastMessage_ = Clock::now();
            if (!process(&messages)) return kExitOutput;
            continue;
        }
        if (result == FetchResult::Failed) {
            if (error != reported) std::fprintf(stderr, "kocollect: WARNING: fetching failed: %s\n", error.c_str());
            reported = error;
            // Several failures in a row: the consumer may be gone; bind
            // again (creating it when missing).
            if (++failures >= 8) {
                consumer_.unbind();
                failures = 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        if (idleOver()) break;
    }
    return refused_ > 0 || gaps_ > 0 ? kExitWarnings : kExitOk;
}

}  // namespace

int runCollector(const CollectorSettings &settings, const volatile sig_atomic_t *stop) {
    Collector collector(settings, stop);
    return collector.run();
}

}  // namespace kocollect

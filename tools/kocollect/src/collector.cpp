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
#include "holdback.h"
#include "order.h"
#include "output.h"
#include "state.h"

namespace kocollect {

namespace {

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
    // --once ends only when nothing is held back either: a gap waited out
    // is reported and what follows written before the end.
    bool idleOver() const {
        return settings_.idleExitMs >= 0 && held_.empty() && millisSince(lastMessage_) >= settings_.idleExitMs;
    }
    bool openOutput();
    // Keeps trying until it works, a signal, or --once's idle time is over.
    bool connectAndBind(int *status);
    // Handles one fetched batch of messages; false when the output failed.
    bool process(std::vector<natsMsg *> *messages);
    // Takes one checked batch (and its delivery): skipped, written, or held
    // back. True when the consumer must be rewound first (the delivery is
    // then left to the caller).
    bool take(CheckedBatch batch, natsMsg *message, size_t bytes, std::vector<natsMsg *> *done);
    // Writes batch (the one after the channel's last) and then the batches
    // held back that follow it without a gap; takes the deliveries.
    void writeRun(const CheckedBatch &batch, natsMsg *message, std::vector<natsMsg *> *done);
    // Reports the gaps waited out (or all that must go while the hold-back
    // is over its bound) and writes what follows them.
    void giveUpGaps(std::vector<natsMsg *> *done);
    // Milliseconds until the next gap is waited out (-1: none held).
    int64_t untilNextGiveUp() const;
    bool writeBatch(const CheckedBatch &batch);
    bool commit(std::vector<natsMsg *> *done);
    bool save();
    ChannelProgress progressOf(const std::string &channel) const;
    ChannelProgress &touch(const std::string &channel);

    const CollectorSettings &settings_;
    const volatile sig_atomic_t *stop_;
    Consumer consumer_;
    Output output_;
    int lock_ = -1;
    HoldBack held_;                                   // after consumer_: released before it closes
    CollectorState committed_;                        // what the state file says
    std::map<std::string, ChannelProgress> pending_;  // channels changed since the last commit
    std::set<std::string> touched_;                   // files written since the last commit
    std::set<std::string> rewoundAt_;                 // "<channel>-<seq>" gaps already rewound for
    Clock::time_point lastMessage_ = Clock::now();
    uint64_t refused_ = 0, gaps_ = 0, late_ = 0;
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

ChannelProgress Collector::progressOf(const std::string &channel) const {
    auto p = pending_.find(channel);
    if (p != pending_.end()) return p->second;
    ChannelProgress progress;
    auto c = committed_.lastSeq.find(channel);
    if (c != committed_.lastSeq.end()) progress.last = c->second;
    auto m = committed_.missing.find(channel);
    if (m != committed_.missing.end()) progress.missing = m->second;
    return progress;
}

ChannelProgress &Collector::touch(const std::string &channel) {
    auto p = pending_.find(channel);
    if (p == pending_.end()) p = pending_.emplace(channel, progressOf(channel)).first;
    return p->second;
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
    return true;
}

bool Collector::commit(std::vector<natsMsg *> *done) {
    if (done->empty()) return true;
    std::string error;
    bool ok = output_.sync(&error);
    if (!ok) {
        std::fprintf(stderr, "kocollect: %s\n", error.c_str());
    } else {
        for (const auto &[channel, progress] : pending_) {
            committed_.lastSeq[channel] = progress.last;
            if (progress.missing.empty())
                committed_.missing.erase(channel);
            else
                committed_.missing[channel] = progress.missing;
        }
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

void Collector::writeRun(const CheckedBatch &batch, natsMsg *message, std::vector<natsMsg *> *done) {
    if (!writeBatch(batch)) {
        natsMsg_Destroy(message);
        outputFailed_ = true;
        return;
    }
    ChannelProgress &progress = touch(batch.channel);
    progress.last = batch.seq;
    done->push_back(message);
    HeldBatch next;
    while (held_.take(batch.channel, progress.last + 1, &next)) {
        if (!writeBatch(next.batch)) {
            natsMsg_Destroy(next.message);
            outputFailed_ = true;
            return;
        }
        progress.last = next.batch.seq;
        done->push_back(next.message);
    }
}

bool Collector::take(CheckedBatch batch, natsMsg *message, size_t bytes, std::vector<natsMsg *> *done) {
    ChannelProgress progress = progressOf(batch.channel);
    switch (classify(progress, batch.seq)) {
    case Arrival::Duplicate:  // written before: a delivery again
        done->push_back(message);
        return false;
    case Arrival::Late:
        // Reported missing when its gap was given up; writing it now, after
        // what followed it, keeps its data.
        std::fprintf(stderr,
                     "kocollect: WARNING: %s Ko-Channel %s: batch %llu, reported missing before, came late and is "
                     "written out of order (after batch %llu)\n",
                     printable(natsMsg_GetSubject(message)).c_str(), batch.channel.c_str(),
                     static_cast<unsigned long long>(batch.seq), static_cast<unsigned long long>(progress.last));
        ++late_;
        if (!writeBatch(batch)) {
            natsMsg_Destroy(message);
            outputFailed_ = true;
            return false;
        }
        takeMissing(&touch(batch.channel).missing, batch.seq);
        done->push_back(message);
        return false;
    case Arrival::Next:
        writeRun(batch, message, done);
        return false;
    case Arrival::Ahead:
        break;
    }
    // The batches before it may only be late (delivered to a collector that
    // was killed, or lost on a connection that broke): the first time a gap
    // shows, have everything unacknowledged delivered again.
    if (!held_.holds(batch.channel) &&
        rewoundAt_.insert(batch.channel + "-" + std::to_string(progress.last + 1)).second)
        return true;
    natsMsg *older = held_.hold(std::move(batch), message, bytes, Clock::now());
    if (older != nullptr) natsMsg_Destroy(older);
    return false;
}

int64_t Collector::untilNextGiveUp() const {
    std::string channel;
    Clock::time_point since;
    if (!held_.longestWaiting(&channel, &since)) return -1;
    return std::max<int64_t>(0, settings_.gapWaitMs - millisSince(since));
}

void Collector::giveUpGaps(std::vector<natsMsg *> *done) {
    std::string channel;
    Clock::time_point since;
    while (!outputFailed_ && held_.longestWaiting(&channel, &since)) {
        bool full = held_.bytes() > settings_.holdBytes || held_.count() > kMaxHeldBatches;
        if (!full && millisSince(since) < settings_.gapWaitMs) return;
        HeldBatch first;
        held_.takeFirst(channel, &first);
        ChannelProgress &progress = touch(channel);
        std::fprintf(stderr,
                     "kocollect: WARNING: %s Ko-Channel %s: batches %llu to %llu are missing (Ko-Seq %llu "
                     "follows %llu; the exporter may have dropped them; %s)\n",
                     printable(natsMsg_GetSubject(first.message)).c_str(), channel.c_str(),
                     static_cast<unsigned long long>(progress.last + 1),
                     static_cast<unsigned long long>(first.batch.seq - 1),
                     static_cast<unsigned long long>(first.batch.seq), static_cast<unsigned long long>(progress.last),
                     full ? "the batches held back reached their bound" : "waited for them in vain");
        ++gaps_;
        // Remembered, so that one of them coming after all is still written.
        addMissing(&progress.missing, SeqRange{progress.last + 1, first.batch.seq - 1});
        writeRun(first.batch, first.message, done);
    }
}

bool Collector::process(std::vector<natsMsg *> *messages) {
    std::vector<natsMsg *> done;
    size_t next = 0;
    bool rewind = false;
    for (; next < messages->size() && !outputFailed_; ++next) {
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
        size_t bytes = batch.output.size() + payload.size() + subject.size();
        if (take(std::move(batch), message, bytes, &done)) {
            rewind = true;
            break;
        }
    }
    // Messages after a rewind or a failure are not acknowledged: they come
    // again.
    for (size_t i = next; i < messages->size(); ++i) natsMsg_Destroy((*messages)[i]);
    messages->clear();
    if (!rewind) giveUpGaps(&done);
    if (!commit(&done)) outputFailed_ = true;
    if (outputFailed_) return false;
    if (rewoundAt_.size() > 100000) rewoundAt_.clear();
    if (rewind) {
        // What is held back comes again too, from the rewound consumer (the
        // deliveries held belong to the consumer that is replaced).
        held_.clear();
        std::string error;
        bool rewound = consumer_.rewind(&error);
        if (!rewound) {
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
        if (!consumer_.bound()) {
            // A consumer bound again may be a new one; what is held back
            // comes again from it.
            held_.clear();
            if (!connectAndBind(&status)) return status;
        }
        // While batches are held back, the next gap to give up sets the
        // wait (--once cannot end before it anyway).
        int64_t wait = 1000;
        int64_t giveUp = untilNextGiveUp();
        if (giveUp >= 0)
            wait = std::max<int64_t>(1, std::min(wait, giveUp));
        else if (settings_.idleExitMs >= 0)
            wait = std::max<int64_t>(1, std::min(wait, settings_.idleExitMs - millisSince(lastMessage_)));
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
        if (!held_.empty()) {
            std::vector<natsMsg *> done;
            giveUpGaps(&done);
            if (!commit(&done) || outputFailed_) return kExitOutput;
        }
        if (idleOver()) break;
    }
    return refused_ > 0 || gaps_ > 0 || late_ > 0 ? kExitWarnings : kExitOk;
}

}  // namespace

int runCollector(const CollectorSettings &settings, const volatile sig_atomic_t *stop) {
    Collector collector(settings, stop);
    return collector.run();
}

}  // namespace kocollect

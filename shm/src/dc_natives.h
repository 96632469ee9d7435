// koshm internals: the process-wide table of data channels that Java
// objects of DataChannelImpl refer to by index, and the helpers its natives
// share.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "koshm.h"

namespace koshm::dc {

// Result codes of the natives beyond the ring's own.
inline constexpr int32_t kNoMemory = -99;
inline constexpr int32_t kSecurityFailed = -520;

// Natives working on a channel are counted in one of several counters,
// picked per thread, so that writer threads do not contend for one word.
inline constexpr std::size_t kUserShards = 16;
struct alignas(64) UserShard {
    std::atomic<int32_t> users{0};
};

// One open channel. Entries are never freed; a free one is taken again.
struct Channel {
    std::atomic<bool> inUse{false};
    std::atomic<bool> closing{false};    // destroy or detach under way: no new uses
    std::atomic<bool> drainingHere{false};
    RamboHandle *handle = nullptr;
    std::string name;
    UserShard shards[kUserShards];

    // Natives working on the channel now (zero once closing is set and
    // every use that began before has ended).
    int32_t users() const {
        int32_t sum = 0;
        for (const UserShard &shard : shards) sum += shard.users.load();
        return sum;
    }
};

// Marks the table initialised on the first call; true when it already was
// (the natives other than create and attach do nothing on the first call).
bool initialise();

// A channel in use, held for the life of the object so that it cannot be
// destroyed or detached meanwhile.
class Use {
public:
    explicit Use(jint index);
    ~Use();
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;
    Channel *operator->() const { return channel_; }
    explicit operator bool() const { return channel_ != nullptr; }

private:
    Channel *channel_ = nullptr;
    std::atomic<int32_t> *counter_ = nullptr;
};

// Adds a channel to the table; its index, or kNoMemory.
jint addChannel(RamboHandle *handle, const std::string &name);
// Takes the channel at index out of use: waits for the natives working on
// it, then calls release (with the handle) and frees the entry. Nothing
// when index is not a channel in use.
void removeChannel(jint index, bool destroy);

// A Java string reduced to 8 bits (the low byte of each UTF-16 unit).
std::string narrow(JNIEnv *env, jstring text);

// Opens fileName for reading and appending, created when missing (owner
// read and write); when a directory on its path is missing, makes every
// directory of the path and tries again. The descriptor, or -1.
int openDataFile(const std::string &fileName);

}  // namespace koshm::dc

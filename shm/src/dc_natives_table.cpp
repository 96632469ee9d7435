// The data-channel natives of DataChannelImpl that manage channels: the
// process-wide table and its lazy initialisation, create, attach, destroy,
// detach, size validation, stop and write.
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "dc_natives.h"
#include "rambo_writers.h"

namespace koshm::dc {

namespace {

// Entries are added this many at a time.
constexpr std::size_t kGrowBy = 20;
// The least channel size.
constexpr jint kLeastSize = 0x20000;

// One generation of the entry array; readers index the current one without
// the mutex. Generations and entries are never freed.
struct Entries {
    std::size_t size = 0;
    std::unique_ptr<std::atomic<Channel *>[]> entries;
};

struct Table {
    std::mutex mutex;  // guards changes of the table
    std::atomic<bool> uninitialised{true};
    std::atomic<Entries *> current{nullptr};
    std::vector<std::unique_ptr<Entries>> generations;
};

Table &table() {
    static auto *t = new Table();
    return *t;
}

Channel *channelAt(jint index) {
    if (index < 0) return nullptr;
    Entries *entries = table().current.load(std::memory_order_acquire);
    if (entries == nullptr || static_cast<std::size_t>(index) >= entries->size) return nullptr;
    return entries->entries[static_cast<std::size_t>(index)].load(std::memory_order_acquire);
}

// Under the mutex: an empty table of no entries (what the first call finds).
void emptyTable(Table &t) {
    auto empty = std::make_unique<Entries>();
    t.current.store(empty.get(), std::memory_order_release);
    t.generations.push_back(std::move(empty));
}

void grow(Table &t) {
    Entries *old = t.current.load(std::memory_order_relaxed);
    auto next = std::make_unique<Entries>();
    next->size = old->size + kGrowBy;
    next->entries = std::make_unique<std::atomic<Channel *>[]>(next->size);
    for (std::size_t i = 0; i < next->size; ++i)
        next->entries[i].store(i < old->size ? old->entries[i].load(std::memory_order_relaxed) : nullptr,
                               std::memory_order_relaxed);
    t.current.store(next.get(), std::memory_order_release);
    t.generations.push_back(std::move(next));
}

// Sets the stop flag when a consumer is draining the channel.
void requestStop(RamboHandle *handle) {
    if (handle == nullptr || handle->controlBlock == nullptr) return;
    uint32_t *flags = &handle->controlBlock->flags;
    uint32_t seen = __atomic_load_n(flags, __ATOMIC_ACQUIRE);
    if ((seen & RAMBO_FLAG_DRAINING) != 0) __atomic_fetch_or(flags, RAMBO_FLAG_STOP, __ATOMIC_ACQ_REL);
}

// Natives other than create and attach: false (after initialising) when
// they are the first call.
bool ready() { return initialise(); }

std::vector<unsigned char> &writeBuffer() {
    thread_local std::vector<unsigned char> buffer;
    return buffer;
}

}  // namespace

bool initialise() {
    Table &t = table();
    if (!t.uninitialised.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!t.uninitialised.load(std::memory_order_relaxed)) return true;
    emptyTable(t);
    t.uninitialised.store(false, std::memory_order_release);
    return false;
}

// The counter shard of the calling thread.
std::size_t threadShard() {
    static std::atomic<std::size_t> next{0};
    thread_local std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kUserShards;
    return shard;
}

// Counting first and checking closing after (both sequentially consistent)
// pairs with removeChannel, which sets closing first and reads the counts
// after: a use either sees closing or is seen by the remover.
Use::Use(jint index) {
    Channel *channel = channelAt(index);
    if (channel == nullptr) return;
    std::atomic<int32_t> *counter = &channel->shards[threadShard()].users;
    counter->fetch_add(1);
    if (!channel->inUse.load() || channel->closing.load()) {
        counter->fetch_sub(1);
        return;
    }
    channel_ = channel;
    counter_ = counter;
}

Use::~Use() {
    if (counter_ != nullptr) counter_->fetch_sub(1);
}

jint addChannel(RamboHandle *handle, const std::string &name) {
    Table &t = table();
    try {
        std::lock_guard<std::mutex> lock(t.mutex);
        Entries *entries = t.current.load(std::memory_order_relaxed);
        std::size_t index = entries->size;
        for (std::size_t i = 0; i < entries->size && index == entries->size; ++i) {
            Channel *c = entries->entries[i].load(std::memory_order_relaxed);
            if (c == nullptr || !c->inUse.load()) index = i;
        }
        if (index == entries->size) {
            grow(t);
            entries = t.current.load(std::memory_order_relaxed);
        }
        Channel *channel = entries->entries[index].load(std::memory_order_relaxed);
        if (channel == nullptr) {
            channel = new Channel();
            entries->entries[index].store(channel, std::memory_order_release);
        }
        channel->handle = handle;
        channel->name = name;
        channel->closing.store(false);
        channel->drainingHere.store(false);
        channel->inUse.store(true);
        return static_cast<jint>(index);
    } catch (...) {
        return kNoMemory;
    }
}

void removeChannel(jint index, bool destroy) {
    Channel *channel = channelAt(index);
    if (channel == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(table().mutex);
        if (!channel->inUse.load() || channel->closing.load()) return;
        channel->closing.store(true);
    }
    RamboHandle *handle = channel->handle;
    // A drain of this process on the channel ends first; writers then finish
    // their records (a stopped drain no longer holds them up).
    if (destroy || channel->drainingHere.load()) requestStop(handle);
    while (channel->users() != 0) {
        if (channel->drainingHere.load()) requestStop(handle);
        std::this_thread::yield();
    }
    if (destroy) {
        ossRamboDestroy(handle);
    } else {
        // Copies under way end and the runs of its writers are published.
        koshm::retireWriters(handle);
        if (handle->segment != nullptr) ossIPCMemDetach(handle->segment);
    }
    delete handle;
    std::lock_guard<std::mutex> lock(table().mutex);
    channel->handle = nullptr;
    channel->name.clear();
    channel->inUse.store(false);
}

std::string narrow(JNIEnv *env, jstring text) {
    jsize length = env->GetStringLength(text);
    std::vector<jchar> units(static_cast<std::size_t>(length));
    if (length > 0) env->GetStringRegion(text, 0, length, units.data());
    std::string result(static_cast<std::size_t>(length), '\0');
    for (jsize i = 0; i < length; ++i) result[static_cast<std::size_t>(i)] = static_cast<char>(units[i] & 0xFF);
    return result;
}

}  // namespace koshm::dc

using namespace koshm::dc;

#define DATA_CHANNEL(name) Java_org_vantor_quillet_collection_framework_channel_DataChannelImpl_##name

extern "C" {

KO_EXPORT jint JNICALL DATA_CHANNEL(zt_1createDCBuffer)(JNIEnv *env, jobject, jstring name, jint size) {
    (void)initialise();
    if (name == nullptr) return RAMBO_ERR_NO_NAME;
    std::string text;
    try {
        text = narrow(env, name);
    } catch (...) {
        return kNoMemory;
    }
    if (size < 1) return RAMBO_ERR_SIZE;
    auto *handle = new (std::nothrow) RamboHandle{};
    if (handle == nullptr) return kNoMemory;
    int32_t rc = ossRamboCreate(text.c_str(), static_cast<uint32_t>(size), 0, 0, handle, nullptr, nullptr);
    if (rc != 0) {
        delete handle;
        return rc;
    }
    if (!disableAllSecurityOfKernalObject(ossIPCMemGetRealHandle(handle->segment))) {
        ossRamboDestroy(handle);
        delete handle;
        return kSecurityFailed;
    }
    jint index = addChannel(handle, text);
    if (index < 0) {
        ossRamboDestroy(handle);
        delete handle;
    }
    return index;
}

KO_EXPORT jint JNICALL DATA_CHANNEL(zt_1attachToDCBuffer)(JNIEnv *env, jobject, jstring name) {
    (void)initialise();
    if (name == nullptr) return RAMBO_ERR_NO_NAME;
    std::string text;
    try {
        text = narrow(env, name);
    } catch (...) {
        return kNoMemory;
    }
    RamboHandle *handle = nullptr;
    int32_t rc = ko_attachToShm(text.c_str(), &handle);
    if (rc != 0) {
        delete handle;  // allocated even when attaching failed; holds no segment
        return rc;
    }
    jint index = addChannel(handle, text);
    if (index < 0) {
        ossIPCMemDetach(handle->segment);
        delete handle;
    }
    return index;
}

KO_EXPORT void JNICALL DATA_CHANNEL(zt_1destroyDCBuffer)(JNIEnv *, jobject, jint index) {
    if (ready()) removeChannel(index, true);
}

KO_EXPORT void JNICALL DATA_CHANNEL(zt_1detachFromDCBuffer)(JNIEnv *, jobject, jint index) {
    if (ready()) removeChannel(index, false);
}

KO_EXPORT jint JNICALL DATA_CHANNEL(zt_1validateDCBufferSize)(JNIEnv *, jobject, jint size) {
    if (!ready()) return -1;
    return size >= kLeastSize ? size : kLeastSize;
}

KO_EXPORT jint JNICALL DATA_CHANNEL(zt_1stopFlushingDCBuffer)(JNIEnv *, jobject, jint index) {
    if (!ready() || index < 0) return -1;
    Use channel(index);
    if (!channel || channel->handle == nullptr) return RAMBO_ERR_NO_HANDLE;
    RamboHandle *handle = channel->handle;
    if (handle->controlBlock == nullptr ||
        (__atomic_load_n(&handle->controlBlock->flags, __ATOMIC_ACQUIRE) & RAMBO_FLAG_VALID) == 0)
        return RAMBO_ERR_NOT_VALID;
    uint32_t *flags = &handle->controlBlock->flags;
    if ((__atomic_load_n(flags, __ATOMIC_ACQUIRE) & RAMBO_FLAG_DRAINING) != 0)
        __atomic_fetch_or(flags, RAMBO_FLAG_STOP, __ATOMIC_ACQ_REL);
    return 0;
}

KO_EXPORT jint JNICALL DATA_CHANNEL(zt_1writeToDCBuffer)(JNIEnv *env, jobject, jint index, jbyteArray data,
                                                          jint length) {
    if (!ready()) return -1;
    Use channel(index);
    if (!channel) return RAMBO_ERR_NO_HANDLE;
    if (data == nullptr || length < 0 || length > env->GetArrayLength(data)) return OSS_ERR_INVALID;
    std::vector<unsigned char> &buffer = writeBuffer();
    try {
        if (buffer.size() < static_cast<std::size_t>(length)) buffer.resize(static_cast<std::size_t>(length));
    } catch (...) {
        return kNoMemory;
    }
    if (length > 0) env->GetByteArrayRegion(data, 0, length, reinterpret_cast<jbyte *>(buffer.data()));
    return ossRamboMultiSlotCopy(channel->handle, buffer.data(), static_cast<uint32_t>(length));
}

}  // extern "C"

// The data-channel natives of DataChannelImpl that drain a channel: into a
// file (unit records, text records or raw bytes), a socket, or the write
// method of a Java stream.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dc_natives.h"
#include "kosock.h"

namespace koshm::dc {

namespace {

// The unit header that agents' transport puts before every unit.
constexpr uint32_t kUnitHeader = 10;
// Records are gathered into writes of about this size.
constexpr std::size_t kFileBuffer = 256 * 1024;

// A write may take fewer bytes than asked for, so the loop moves on by what was taken until
// nothing is left. An interrupted call is repeated; a result of 0 counts as failure, so the loop
// cannot spin without progress.
bool writeAll(int fd, const unsigned char *bytes, std::size_t count) {
    while (count > 0) {
        ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// Gathers records, each followed by a line feed, into large page-aligned
// writes.
struct LineFile {
    // Opened and closed by drainLines; this struct does not close it.
    int fd = -1;
    uint32_t skip = 0;  // leading bytes of each record left out
    // Bytes waiting in the buffer, from 0 to kFileBuffer.
    std::size_t used = 0;
    std::unique_ptr<unsigned char, decltype(&std::free)> buffer{
        static_cast<unsigned char *>(std::aligned_alloc(4096, kFileBuffer)), &std::free};

    // Empties the buffer even when writing fails, so bytes from a failed write are not offered
    // again.
    bool flush() {
        bool ok = writeAll(fd, buffer.get(), used);
        used = 0;
        return ok;
    }
    // Splits what does not fit. With 262000 of 262144 bytes used, appending 1000 copies 144,
    // flushes, then puts the other 856 at the start of the buffer.
    bool append(const unsigned char *bytes, std::size_t count) {
        while (count > 0) {
            if (used == kFileBuffer && !flush()) return false;
            std::size_t room = std::min(count, kFileBuffer - used);
            std::memcpy(buffer.get() + used, bytes, room);
            used += room;
            bytes += room;
            count -= room;
        }
        return true;
    }
};

int32_t writeLines(const ossRamboRecord *records, uint32_t count, void *userData) {
    auto &file = *static_cast<LineFile *>(userData);
    static const unsigned char newline = '\n';
    for (uint32_t i = 0; i < count; ++i) {
        const ossRamboRecord &r = records[i];
        // A record too short for the unit header holds no unit: nothing of it is written.
        if (r.length < file.skip) continue;
        // With a skip of 10, a 25-byte record gives 15 bytes and a line feed, and a record of
        // exactly 10 bytes gives an empty line.
        if (!file.append(static_cast<const unsigned char *>(r.data) + file.skip, r.length - file.skip) ||
            !file.append(&newline, 1))
            return -1;
    }
    // Each batch ends with a flush because drainLines does not flush after the drain; bytes still
    // gathered then would be lost.
    return file.flush() ? 0 : -1;
}

// Drains the channel at index into a line file; 0 or -1.
jint drainLines(JNIEnv *env, jint index, jstring fileName, uint32_t skip) {
    if (!initialise()) return -1;
    // Holds the channel until return: removeChannel waits for this use to end before it releases
    // the handle.
    Use channel(index);
    if (!channel || fileName == nullptr) return -1;
    LineFile file;
    // Checked before the file is opened, so that running out of memory does not leave a newly
    // created file behind.
    if (!file.buffer) return -1;
    file.skip = skip;
    file.fd = openDataFile(narrow(env, fileName));
    if (file.fd < 0) return -1;
    // Tells removeChannel that a drain runs in this process, so that a mere detach also asks it to
    // stop instead of waiting for it to end by itself.
    channel->drainingHere.store(true);
    int32_t rc = ossRamboFlushToBatchFunc(channel->handle, writeLines, &file);
    channel->drainingHere.store(false);
    ::close(file.fd);
    return rc == 0 ? 0 : -1;
}

// The env and the stream's local reference hold only for the current thread and native call, so
// this lives on the caller's stack.
struct JavaStream {
    JNIEnv *env;
    jobject stream;
    jmethodID write;
};

int32_t writeToStream(const ossRamboRecord *records, uint32_t count, void *userData) {
    auto &s = *static_cast<JavaStream *>(userData);
    for (uint32_t i = 0; i < count; ++i) {
        const jsize length = static_cast<jsize>(records[i].length);
        jbyteArray array = s.env->NewByteArray(length);
        if (array == nullptr) {
            // A failed allocation leaves an exception pending; it is cleared so that Java gets the
            // result code -1 instead.
            s.env->ExceptionClear();
            return -1;
        }
        s.env->SetByteArrayRegion(array, 0, length, static_cast<const jbyte *>(records[i].data));
        s.env->CallVoidMethod(s.stream, s.write, array, 0, length);
        // The whole drain runs inside one native call, so without this the arrays of all records
        // would stay referenced until it returned.
        s.env->DeleteLocalRef(array);
        // Checked after each record, since the next NewByteArray must not be called with an
        // exception pending. An exception from the stream ends the drain with -1.
        if (s.env->ExceptionCheck()) {
            s.env->ExceptionClear();
            return -1;
        }
    }
    return 0;
}

}  // namespace

}  // namespace koshm::dc

using namespace koshm::dc;

// In JNI names _1 stands for an underscore, so zt_1flush here is zt_flush in Java.
#define DATA_CHANNEL(name) Java_org_vantor_quillet_collection_framework_channel_DataChannelImpl_##name

extern "C" {

KO_EXPORT jint JNICALL DATA_CHANNEL(zt_1flushQMXDCBufferToFile)(JNIEnv *env, jobject, jint index, jstring fileName) {
    return drainLines(env, index, fileName, kUnitHeader);
}

KO_EXPORT jint JNICALL DATA_CHANNEL(zt_1flushASCIIDCBufferToFile)(JNIEnv *env, jobject, jint index,
                                                                   jstring fileName) {
    // Nothing is skipped, so even an empty record gives a line.
    return drainLines(env, index, fileName, 0);
}

KO_EXPORT jint JNICALL DATA_CHANNEL(zt_1flushBinaryDCBufferToFile)(JNIEnv *env, jobject, jint index,
                                                                    jstring fileName) {
    if (!initialise()) return -1;
    Use channel(index);
    if (!channel || fileName == nullptr) return -1;
    int fd = openDataFile(narrow(env, fileName));
    if (fd < 0) return -1;
    channel->drainingHere.store(true);
    int32_t rc = ossRamboFlushToFD(channel->handle, fd, 0);
    channel->drainingHere.store(false);
    ::close(fd);
    return rc == 0 ? 0 : -1;
}

KO_EXPORT jint JNICALL DATA_CHANNEL(zt_1flushDCBufferToSocket)(JNIEnv *env, jobject, jint index, jbyteArray address,
                                                                jint port) {
    if (!initialise()) return -1;
    Use channel(index);
    // A longer array is accepted, but only its first four bytes are used.
    if (!channel || address == nullptr || env->GetArrayLength(address) < 4 || port < 0 || port > 65535) return -1;
    jbyte octets[4];
    env->GetByteArrayRegion(address, 0, 4, octets);
    uint32_t networkOrder;  // the octets as they lie in memory: an in_addr value
    // Copying keeps the byte order on any host: 127, 0, 0, 1 stays 7F 00 00 01 in memory.
    std::memcpy(&networkOrder, octets, 4);
    int socket = -1;
    if (ko_connectToTCPServer(networkOrder, static_cast<uint16_t>(port), &socket) != 0) return -1;
    // Set only once connected. removeChannel looks at it again on each round of its wait, so a
    // drain that begins after closing was set is still asked to stop.
    channel->drainingHere.store(true);
    int32_t rc = ossRamboFlushToFD(channel->handle, socket, RAMBO_FD_SOCKET);
    channel->drainingHere.store(false);
    ko_closeSocket(socket);
    return rc == 0 ? 0 : -1;
}

KO_EXPORT jint JNICALL DATA_CHANNEL(zt_1flushDCBufferToStream)(JNIEnv *env, jobject, jint index, jobject stream) {
    if (!initialise()) return -1;
    Use channel(index);
    if (!channel || stream == nullptr) return -1;
    jclass cls = env->GetObjectClass(stream);
    // Looked up on the object's own class, so any object with a void write(byte[], int, int) will
    // do.
    jmethodID write = env->GetMethodID(cls, "write", "([BII)V");
    env->DeleteLocalRef(cls);
    if (write == nullptr) {
        env->ExceptionClear();
        return -1;
    }
    JavaStream target{env, stream, write};
    channel->drainingHere.store(true);
    int32_t rc = ossRamboFlushToBatchFunc(channel->handle, writeToStream, &target);
    channel->drainingHere.store(false);
    return rc == 0 ? 0 : -1;
}

}  // extern "C"

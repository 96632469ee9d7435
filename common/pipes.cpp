// Named and anonymous pipes over the platform layer, with the last-error
// convention: majors 112 (create), 113 (wait for a client), 114 (open).
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ko_platform_pipe.h"
#include "kocommon.h"

namespace {

// Offers the platform's pipe calls as C functions that turn a status into a return value. A server
// creates a pipe, waits for a client with connect or accept, then reads, writes and closes; a
// client starts with open. When the platform fails to create, wait or open, its error number
// becomes the minor part of the last error. Read, write, disconnect and close report failure by
// return value alone.
uint32_t minorOf(const ko::platform::Status &status) {
    return static_cast<uint32_t>(status.error);
}

}  // namespace

extern "C" {

KO_EXPORT KO_PIPE ko_createNamedPipe(const char *name) {
    int handle = KO_INVALID_PIPE;
    ko::platform::Status status = ko::platform::namedPipeCreate(name, &handle);
    if (!status.ok()) {
        ko_setLastError(KO_ERR_PIPE_CREATE, minorOf(status));
        return KO_INVALID_PIPE;
    }
    // Lets agents of any account open the pipe. A failure is recorded in the
    // last error but does not fail the creation.
    (void)disableAllSecurityOfKernalObject(handle);
    return handle;
}

KO_EXPORT int32_t ko_connectToNamedPipe(KO_PIPE *handle) {
    if (handle == nullptr || *handle == KO_INVALID_PIPE) {
        // Minor 0 marks an argument refused here, before the platform was asked.
        ko_setLastError(KO_ERR_PIPE_CONNECT, 0);
        return 0;
    }
    ko::platform::Status status = ko::platform::namedPipeAccept(*handle);
    if (!status.ok()) {
        ko_setLastError(KO_ERR_PIPE_CONNECT, minorOf(status));
        return 0;
    }
    return 1;
}

// Hands the client over as a separate handle in *client, where ko_connectToNamedPipe returns just
// success or failure for the handle it was given.
KO_EXPORT int32_t ko_acceptNamedPipeClient(KO_PIPE handle, KO_PIPE *client) {
    if (client == nullptr || handle == KO_INVALID_PIPE) {
        ko_setLastError(KO_ERR_PIPE_CONNECT, 0);
        return 0;
    }
    // Accepting into a local leaves *client untouched on failure.
    int fd = -1;
    ko::platform::Status status = ko::platform::namedPipeAcceptInstance(handle, &fd);
    if (!status.ok()) {
        ko_setLastError(KO_ERR_PIPE_CONNECT, minorOf(status));
        return 0;
    }
    *client = fd;
    return 1;
}

KO_EXPORT int32_t ko_disconnectFromNamedPipe(KO_PIPE handle) {
    return ko::platform::namedPipeDisconnect(handle).ok() ? 1 : 0;
}

KO_EXPORT int32_t ko_getNamedPipeClientUser(KO_PIPE handle, uint32_t *userId) {
    unsigned uid = 0;
    // The null test comes first, so the platform is not asked when there is nowhere to put the
    // answer. *userId changes only on success.
    if (userId == nullptr || !ko::platform::namedPipeClientUser(handle, &uid).ok()) return 0;
    *userId = uid;
    return 1;
}

KO_EXPORT int32_t ko_getNamedPipeOwner(const char *name, uint32_t *userId) {
    unsigned uid = 0;
    if (name == nullptr || userId == nullptr || !ko::platform::namedPipeOwner(name, &uid).ok()) return 0;
    *userId = uid;
    return 1;
}

KO_EXPORT KO_PIPE ko_openNamedPipe(const char *name) {
    // A null name returns without setting the last error, so an older error may still be there.
    if (name == nullptr) return KO_INVALID_PIPE;
    int handle = KO_INVALID_PIPE;
    ko::platform::Status status =
        ko::platform::namedPipeOpen(name, ko::platform::kPipeOpenTimeoutMs, &handle);
    if (!status.ok()) {
        ko_setLastError(KO_ERR_PIPE_OPEN, minorOf(status));
        return KO_INVALID_PIPE;
    }
    return handle;
}

KO_EXPORT int32_t ko_closeNamedPipe(KO_PIPE handle) {
    return ko::platform::namedPipeClose(handle).ok() ? 1 : 0;
}

// Releases nothing; ko_closeNamedPipe is the call that gives up the handle.
KO_EXPORT int32_t ko_destroyNamedPipe(KO_PIPE /*handle*/) { return 1; }

// size is the end of the range in buffer, not the number of bytes wanted: offset 40 and size 100
// ask for at most 60 bytes, stored from buffer + 40.
KO_EXPORT int32_t ko_readFromNamedPipe(KO_PIPE handle, void *buffer, uint32_t offset,
                                       uint32_t size, uint32_t *bytesRead) {
    uint32_t ignored;
    if (bytesRead == nullptr) bytesRead = &ignored;
    *bytesRead = 0;
    // An offset past size would wrap the request around: refuse it.
    if (offset > size || (buffer == nullptr && offset != size)) return -1;
    // An empty request returns 0 without touching the pipe.
    if (offset == size) return 0;
    std::size_t got = 0;
    ko::platform::Status status = ko::platform::namedPipeRead(
        handle, static_cast<char *>(buffer) + offset, size - offset, &got);
    if (!status.ok()) return -1;
    *bytesRead = static_cast<uint32_t>(got);
    // The return type cannot hold counts above INT32_MAX, so it is capped there; *bytesRead has
    // the full count.
    return static_cast<int32_t>(std::min<std::size_t>(got, INT32_MAX));
}

KO_EXPORT int32_t ko_writeToNamedPipe(KO_PIPE handle, const void *buffer, uint32_t offset,
                                      uint32_t size, uint32_t *bytesWritten) {
    uint32_t ignored;
    if (bytesWritten == nullptr) bytesWritten = &ignored;
    *bytesWritten = 0;
    if (offset > size || (buffer == nullptr && offset != size)) return -1;
    if (offset == size) return 0;
    std::size_t put = 0;
    // The count is stored before the status is tested, so a write that fails part way returns -1
    // and still reports the bytes the platform counted.
    ko::platform::Status status = ko::platform::namedPipeWrite(
        handle, static_cast<const char *>(buffer) + offset, size - offset, &put);
    *bytesWritten = static_cast<uint32_t>(put);
    if (!status.ok()) return -1;
    return static_cast<int32_t>(std::min<std::size_t>(put, INT32_MAX));
}

KO_EXPORT int32_t ko_createPipe(KO_PIPE *readEnd, KO_PIPE *writeEnd) {
    int r = -1;
    int w = -1;
    ko::platform::Status status = ko::platform::anonymousPipeCreate(&r, &w);
    // A missing output pointer is found after the pipe exists, so both ends must be closed here or
    // they would leak.
    if (!status.ok() || readEnd == nullptr || writeEnd == nullptr) {
        if (status.ok()) {
            ::close(r);
            ::close(w);
        }
        if (readEnd != nullptr) *readEnd = 0;
        if (writeEnd != nullptr) *writeEnd = 0;
        // EINVAL stands for the missing pointer; otherwise the platform's own error is kept.
        ko_setLastError(KO_ERR_PIPE_CREATE, status.ok() ? EINVAL : minorOf(status));
        return 0;
    }
    *readEnd = r;
    *writeEnd = w;
    return 1;
}

}  // extern "C"

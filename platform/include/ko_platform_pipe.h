/* koplatform: named pipes over Unix-domain stream sockets, and anonymous pipes.
 *
 * A named pipe "<name>" is a listening socket at <pipe dir>/QDXAC/<name>
 * (pipe dir = $KO_PIPE_DIR, default /tmp). The server handle is the listening
 * descriptor; the layer remembers, per server handle, the connection it has
 * accepted, and reads, writes and disconnects on the server handle go to that
 * connection. A pipe has one instance: while a client is connected (from its
 * connect until the server disconnects it) other clients cannot connect and
 * wait in namedPipeOpen. Every descriptor is close-on-exec. All functions are
 * thread-safe; one handle may be read and written from different threads.
 */
#ifndef KO_PLATFORM_PIPE_H
#define KO_PLATFORM_PIPE_H

#include <cstddef>
#include <string>

#include "ko_platform_status.h"

namespace ko::platform {

/* The longest pipe name accepted. */
constexpr std::size_t kPipeNameMax = 240;
/* How long namedPipeOpen waits for a busy pipe. */
constexpr int kPipeOpenTimeoutMs = 3000;

/* The socket path of a pipe name. ENAMETOOLONG when the name is longer than
 * kPipeNameMax or the path does not fit a socket address; EINVAL for an
 * empty name or one containing '/'. */
Status pipePath(const char *name, std::string *path);

/* Creates the server end (bind + listen). makeAccessibleToAll on the handle
 * then opens the socket file to every account (mode 0666). A socket
 * file left by a dead server is replaced; a live server's is not
 * (EADDRINUSE). Creates the QDXAC directory as needed. */
Status namedPipeCreate(const char *name, int *handle);
/* Waits until a client is connected to the server handle; returns at once
 * when one already is. */
Status namedPipeAccept(int handle);
/* Serves several clients at once: waits for the next client and gives its
 * connection a handle of its own (*client; read it, close it with
 * namedPipeClose). The first call lifts the one-instance limit of the
 * server handle for good; use either this or namedPipeAccept on a handle. */
Status namedPipeAcceptInstance(int handle, int *client);
/* Drops the server handle's client so the next one can connect. Succeeds
 * when no client is connected. */
Status namedPipeDisconnect(int handle);
/* Connects a client to the pipe, waiting up to timeoutMs while it is busy.
 * ENOENT / ECONNREFUSED at once when no server has the name; ETIMEDOUT
 * when it stayed busy. */
Status namedPipeOpen(const char *name, int timeoutMs, int *handle);
/* Closes a server handle (dropping its client and removing its socket file)
 * or a client handle. */
Status namedPipeClose(int handle);
/* Reads up to size bytes; *got = 0 when the other end has gone. */
Status namedPipeRead(int handle, void *buffer, std::size_t size, std::size_t *got);
/* Writes all size bytes unless the connection fails; *put = bytes written. */
Status namedPipeWrite(int handle, const void *buffer, std::size_t size, std::size_t *put);
/* The user id of the process connected to a server handle (from the
 * socket's peer credentials). ENOTCONN when no client is connected. */
Status namedPipeClientUser(int handle, unsigned *userId);
/* The user id that owns the socket file of a pipe name (the account of the
 * process that created it). */
Status namedPipeOwner(const char *name, unsigned *userId);
/* True when handle is a server handle of this layer. */
bool namedPipeIsServer(int handle);

/* An anonymous pipe (pipe2 with O_CLOEXEC). */
Status anonymousPipeCreate(int *readEnd, int *writeEnd);

/* Writes all size bytes to a descriptor (loops on partial writes and EINTR;
 * sockets use MSG_NOSIGNAL). */
Status writeAll(int fd, const void *buffer, std::size_t size, std::size_t *put);
/* One read; retries on EINTR. */
Status readSome(int fd, void *buffer, std::size_t size, std::size_t *got);

/* Gives an object (socket file, shared-memory object, file) mode 0666 so that
 * every account can use it. For a bound Unix socket the socket file's path
 * is changed. */
Status makeAccessibleToAll(int fd);

}  // namespace ko::platform

#endif

// A TLS session over a connected socket (OpenSSL), for Client.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "koclient.h"

namespace koclient {

// Reads and writes may come from different threads: every call into the
// session is serialised, and the socket is non-blocking so that no call
// holds the session while it waits.
class TlsChannel {
public:
    // Completes the handshake on socket within timeoutMs, verifying the
    // daemon's certificate and host name. Null with the reason on failure.
    static std::unique_ptr<TlsChannel> open(int socket, const std::string &host, const TlsOptions &options,
                                            int timeoutMs, std::string *reason);
    ~TlsChannel();
    TlsChannel(const TlsChannel &) = delete;
    TlsChannel &operator=(const TlsChannel &) = delete;

    // Writes all count bytes (waiting as needed); count, or -1.
    long send(const uint8_t *bytes, size_t count);
    // Reads what is there: the count, 0 at the end, -1 with errno EAGAIN when
    // a record is not complete yet, or -1 on failure.
    long receive(uint8_t *bytes, size_t count);
    // True when decrypted bytes wait in the session.
    bool pending() const;
    // Sends the closing alert.
    void close();

private:
    TlsChannel(SSL_CTX *context, SSL *session, int socket) : context_(context), session_(session), socket_(socket) {}
    SSL_CTX *context_;
    SSL *session_;
    int socket_;
    mutable std::mutex mutex_;
};

}  // namespace koclient

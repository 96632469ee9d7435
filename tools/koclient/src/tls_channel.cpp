// TLS over the client's socket with OpenSSL: the handshake with
// certificate and host-name verification, and non-blocking reads and writes.
#include "tls_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <chrono>

namespace koclient {

namespace {

// Runs a TLS client session over a socket that is already connected. open builds the context,
// loads the certificates, sets the name to be verified and drives the handshake; send and receive
// then share the session under one mutex. As the socket is non-blocking, OpenSSL reports which
// readiness it wants and waitFor polls for that. Failures during setup are turned into text by
// this helper, which takes one entry from OpenSSL's error queue and clears the rest.
std::string lastError(const char *what) {
    unsigned long code = ERR_get_error();
    char text[256] = {};
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return code != 0 ? std::string(what) + ": " + text : std::string(what);
}

// Waits until the socket is ready for what the session wants; false on
// time-out.
bool waitFor(int socket, int error, int timeoutMs) {
    // The direction follows what the session asked for, not the call made: a handshake step or a
    // write may need to read first.
    pollfd pfd{socket, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    for (;;) {
        int n = ::poll(&pfd, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

bool isAddress(const std::string &host) {
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

std::unique_ptr<TlsChannel> TlsChannel::open(int socket, const std::string &host, const TlsOptions &options,
                                             int timeoutMs, std::string *reason) {
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        *reason = lastError("cannot create a TLS context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    int loaded = options.caFile.empty() ? SSL_CTX_set_default_verify_paths(context)
                                        : SSL_CTX_load_verify_locations(context, options.caFile.c_str(), nullptr);
    if (loaded != 1) {
        *reason = lastError(("cannot read the trusted certificates " + options.caFile).c_str());
        SSL_CTX_free(context);
        return nullptr;
    }
    if (!options.certificateFile.empty()) {
        // One PEM file may hold both the certificate and its key, so the key file is optional.
        const std::string &key = options.keyFile.empty() ? options.certificateFile : options.keyFile;
        if (SSL_CTX_use_certificate_chain_file(context, options.certificateFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(context) != 1) {
            *reason = lastError(("cannot use the client certificate " + options.certificateFile).c_str());
            SSL_CTX_free(context);
            return nullptr;
        }
    }
    SSL *session = SSL_new(context);
    if (session == nullptr) {
        *reason = lastError("cannot create a TLS session");
        SSL_CTX_free(context);
        return nullptr;
    }
    // From here the channel owns context and session, so later returns need no explicit frees. The
    // socket is not closed by the channel.
    std::unique_ptr<TlsChannel> channel(new TlsChannel(context, session, socket));
    // Partial writes let SSL_write return after a single record, which send adds up; the
    // moving-buffer mode allows a retry from a different address.
    SSL_set_mode(session, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The daemon's certificate must name the host (or address) connected to.
    X509_VERIFY_PARAM *check = SSL_get0_param(session);
    // An address is matched against the certificate's IP entries. Server name indication carries
    // host names only, so it is sent just in the other branch.
    if (isAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str());
    } else {
        SSL_set_tlsext_host_name(session, host.c_str());
        X509_VERIFY_PARAM_set1_host(check, host.c_str(), 0);
    }
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(session, socket);
    // One deadline covers the whole handshake: with timeoutMs 5000 and 2000 ms already spent, the
    // next wait lasts at most 3000 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int result = SSL_connect(session);
        if (result == 1) break;
        int error = SSL_get_error(session, result);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && left.count() > 0) {
            if (waitFor(socket, error, static_cast<int>(left.count()))) continue;
        }
        // The verification result is looked at first, because a rejected certificate otherwise
        // surfaces only as a general handshake failure.
        long verified = SSL_get_verify_result(session);
        if (verified != X509_V_OK)
            *reason = std::string("the daemon's certificate is not trusted: ") +
                      X509_verify_cert_error_string(verified);
        else if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            *reason = "the handshake timed out";
        else
            *reason = lastError("the handshake failed");
        return nullptr;
    }
    return channel;
}

TlsChannel::~TlsChannel() {
    SSL_free(session_);
    SSL_CTX_free(context_);
}

long TlsChannel::send(const uint8_t *bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        int result;
        int error;
        {
            // The lock covers one attempt and the error query that belongs to it, and is released
            // before waiting, so that receive can run in between.
            std::lock_guard<std::mutex> lock(mutex_);
            result = SSL_write(session_, bytes + done, static_cast<int>(count - done));
            error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(session_, result);
        }
        if (result > 0) {
            // A 40000-byte send may advance to 16384, 32768 and 40000, as a record holds at most
            // 16384 bytes.
            done += static_cast<size_t>(result);
            continue;
        }
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
            waitFor(socket_, error, 1000);
            continue;
        }
        ERR_clear_error();
        return -1;
    }
    return static_cast<long>(count);
}

// Makes one attempt and reports it in the manner of recv, so a would-block result looks the same
// as on a plain socket.
long TlsChannel::receive(uint8_t *bytes, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    int result = SSL_read(session_, bytes, static_cast<int>(count));
    if (result > 0) return result;
    int error = SSL_get_error(session_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    // The queue belongs to the thread, and entries left in it would mislead SSL_get_error after a
    // later call.
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    errno = ECONNRESET;
    // Here a result of 0 means the connection ended without a closing alert; it is reported as the
    // end too.
    return error == SSL_ERROR_SYSCALL && result == 0 ? 0 : -1;
}

// Polling the socket cannot show these bytes, since OpenSSL has already taken them off it.
bool TlsChannel::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return SSL_pending(session_) > 0;
}

// Does not wait for the peer's own alert, and leaves the socket open and the session allocated
// until destruction.
void TlsChannel::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    SSL_shutdown(session_);
}

}  // namespace koclient

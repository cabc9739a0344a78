#pragma once

#include "core/transport/HelperTLS.hpp"
#include "core/transport/NetworkError.hpp"

#include <memory>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace veltrik {

// An OpenSSL context built from helper TLS parameters: the pre-shared key and identity served
// through the PSK callbacks, nothing else. Shared by a listener and the connections it accepts;
// each outgoing connection has its own.
class TLSContext {
public:
    enum class Role { client, server };

    // Throws NetworkError (tls) when OpenSSL refuses the settings.
    static std::shared_ptr<TLSContext> make(HelperTLS::Parameters parameters, Role role);
    ~TLSContext();
    TLSContext(const TLSContext&) = delete;
    TLSContext& operator=(const TLSContext&) = delete;

    Role role() const { return role_; }
    const HelperTLS::Parameters& parameters() const { return parameters_; }
    // A new TLS session in the context's role; the caller owns it. Null when OpenSSL is out of memory.
    SSL* newSession() const;

    // Server side: whether the peer offered this context's identity (so a failure after it is
    // a key that did not match).
    static bool identityAccepted(SSL* ssl);

    // The failure OpenSSL has queued on this thread (and clears the queue).
    static NetworkError takeError(const char* fallback);

private:
    TLSContext(HelperTLS::Parameters parameters, Role role);

    HelperTLS::Parameters parameters_;
    Role role_;
    SSL_CTX* ctx_ = nullptr;
};

} // namespace veltrik

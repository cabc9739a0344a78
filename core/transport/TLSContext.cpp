/*
 * Turns pre-shared-key parameters into an OpenSSL context and answers its key callbacks from them.
 * make stores the object's address in the SSL_CTX, and during a handshake the callbacks go from
 * session to SSL_CTX to that address to find the key and identity. The server callback also marks
 * the session when it hands out the key, which identityAccepted reads afterwards.
 */
#include "core/transport/TLSContext.hpp"
#include "core/transport/OpenSSLLifetime.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

namespace veltrik {

namespace {

const TLSContext* contextOf(SSL* ssl) {
    // The pointer is borrowed: a session keeps its SSL_CTX alive but not the TLSContext, which
    // must therefore outlive the handshakes of its sessions.
    return static_cast<const TLSContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

int identityIndex() {
    // Reserved once per process, even if several threads arrive together, so the callback and
    // identityAccepted use the same slot.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

unsigned int serverPSK(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxLength) {
    const auto* context = contextOf(ssl);
    if (!context || !identity) return 0;
    const auto& p = context->parameters();
    // Another identity is another kind of connection (pairing vs. session): refuse it.
    if (p.identity != identity) return 0;
    // Returning 0 tells OpenSSL there is no key, which fails the handshake; a key is never cut to
    // fit.
    if (p.psk.empty() || p.psk.size() > maxLength) return 0;
    // Set only after the identity and key length have passed. The pointer serves as a mark, tested
    // for null and not followed.
    SSL_set_ex_data(ssl, identityIndex(), const_cast<TLSContext*>(context));
    std::memcpy(psk, p.psk.data(), p.psk.size());
    return static_cast<unsigned int>(p.psk.size());
}

unsigned int clientPSK(SSL* ssl, const char* /*hint*/, char* identity, unsigned int maxIdentityLength,
                       unsigned char* psk, unsigned int maxLength) {
    const auto* context = contextOf(ssl);
    if (!context) return 0;
    const auto& p = context->parameters();
    // OpenSSL wants a NUL-terminated identity.
    if (p.identity.size() + 1 > maxIdentityLength || p.identity.find('\0') != std::string::npos) return 0;
    if (p.psk.empty() || p.psk.size() > maxLength) return 0;
    // The extra byte is the terminator: a 10-byte identity needs room for 11.
    std::memcpy(identity, p.identity.c_str(), p.identity.size() + 1);
    std::memcpy(psk, p.psk.data(), p.psk.size());
    return static_cast<unsigned int>(p.psk.size());
}

} // namespace

TLSContext::TLSContext(HelperTLS::Parameters parameters, Role role) : parameters_(std::move(parameters)), role_(role) {}

std::shared_ptr<TLSContext> TLSContext::make(HelperTLS::Parameters parameters, Role role) {
    std::shared_ptr<TLSContext> context(new TLSContext(std::move(parameters), role));
    // An older error left on this thread could otherwise be reported as the cause of a failure
    // here.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(role == Role::server ? TLS_server_method() : TLS_client_method());
    if (!ctx) throw takeError("cannot create a TLS context");
    // Stored before the settings are applied, so that a throw below frees it through the
    // destructor.
    context->ctx_ = ctx;
    const auto& p = context->parameters_;
    if (SSL_CTX_set_min_proto_version(ctx, p.minimumVersion) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, p.maximumVersion) != 1 ||
        SSL_CTX_set_cipher_list(ctx, p.cipherList.c_str()) != 1)
        throw takeError("TLS settings refused");
    // One key, no resumption and no renegotiation: every connection is a fresh full handshake.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_app_data(ctx, context.get());
    if (role == Role::server)
        SSL_CTX_set_psk_server_callback(ctx, serverPSK);
    else
        SSL_CTX_set_psk_client_callback(ctx, clientPSK);
    return context;
}

TLSContext::~TLSContext() {
    if (ctx_) SSL_CTX_free(ctx_);
}

SSL* TLSContext::newSession() const { return SSL_new(ctx_); }

bool TLSContext::identityAccepted(SSL* ssl) { return ssl && SSL_get_ex_data(ssl, identityIndex()) != nullptr; }

NetworkError TLSContext::takeError(const char* fallback) {
    // The last entry is the one closest to the cause (an alert received, a bad record).
    const unsigned long error = ERR_peek_last_error();
    // Clearing keeps this failure from being taken for a later one.
    ERR_clear_error();
    if (error == 0) return NetworkError::tls(0, fallback);
    const char* reason = ERR_reason_error_string(error);
    return NetworkError::tls(ERR_GET_REASON(error), reason ? reason : fallback);
}

} // namespace veltrik

/*
 * Applies a trust choice to OpenSSL in two steps. The context step decides which certificates may
 * end a chain and turns peer verification on; the session step sets the name or address that the
 * server's certificate must match. Both are needed, as a valid chain alone does not show which
 * server answered. Failures in either step leave as a RelayError of kind tls.
 */
#include "relay/RelayTrust.hpp"

#include "relay/RelayError.hpp"

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace veltrik {

namespace {

// Reports the earliest queued OpenSSL error after the given text, or the text alone when the queue
// is empty. The rest of the queue is cleared, because old entries would confuse later OpenSSL
// calls on this thread.
[[noreturn]] void fail(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string text = what;
    if (code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    throw RelayError::tls(std::move(text));
}

// An empty store of our own: only the anchors put in it count, not the system's.
X509_STORE* ownStore(SSL_CTX* context) {
    X509_STORE* store = X509_STORE_new();
    if (!store) fail("no certificate store");
    SSL_CTX_set_cert_store(context, store); // the context owns it now
    return store;
}

void addPEM(X509_STORE* store, const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    if (!bio) fail("no memory for the anchors");
    int added = 0;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // The store takes its own reference, so ours is released whether or not the add worked.
        const int ok = X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
        if (ok != 1) fail("anchor certificate refused");
        ++added;
    }
    ERR_clear_error(); // the end of the PEM text reads as an error
    if (added == 0) fail("no anchor certificate in the PEM text");
}

void addDER(X509_STORE* store, const Bytes& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &p, long(der.size())), X509_free);
    // d2i_X509 moves p past what it parsed. If p stops short of the end, bytes follow the
    // certificate and the input is refused.
    if (!certificate || p != der.data() + der.size()) fail("pinned certificate is not a certificate");
    if (X509_STORE_add_cert(store, certificate.get()) != 1) fail("pinned certificate refused");
    // The pinned certificate is trusted as it stands, whether or not it is a root.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
}

// True for IPv4 and IPv6 literals; nothing is resolved.
bool isAddress(const std::string& host) {
    boost::system::error_code error;
    boost::asio::ip::make_address(host, error);
    return !error;
}

} // namespace

// A pinned trust ignores the dialled host, so a relay reached by address can still be checked
// against its DNS name.
std::string RelayTrust::expectedName(const std::string& host) const {
    if (const auto* pinned = std::get_if<Pinned>(&value)) return pinned->serverName;
    return host;
}

void RelayTrust::configure(SSL_CTX* context) const {
    // With no callback, OpenSSL's own verdict stands and a bad chain ends the handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    std::visit(
        [&](const auto& trust) {
            using T = std::decay_t<decltype(trust)>;
            // The branch is picked at compile time for each alternative; the last one handles
            // Pinned.
            if constexpr (std::is_same_v<T, System>) {
                if (SSL_CTX_set_default_verify_paths(context) != 1) fail("system certificates unavailable");
            } else if constexpr (std::is_same_v<T, Anchors>) {
                addPEM(ownStore(context), trust.certificatesPEM);
            } else {
                addDER(ownStore(context), trust.certificateDER);
            }
        },
        value);
}

void RelayTrust::configure(SSL* session, const std::string& host) const {
    const std::string name = expectedName(host);
    // Borrowed from the session, so it is not freed here.
    X509_VERIFY_PARAM* param = SSL_get0_param(session);
    // An address is matched against the certificate's IP entries, not its DNS names, and no server
    // name is sent.
    if (isAddress(name)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) fail("bad server address");
        return;
    }
    // A wildcard must fill a whole label: "*" may stand for "relay", but "re*" does not match it.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The first call sends the name so the server can choose its certificate; the second makes
    // verification compare it.
    if (SSL_set_tlsext_host_name(session, name.c_str()) != 1 || SSL_set1_host(session, name.c_str()) != 1)
        fail("bad server name");
}

} // namespace veltrik

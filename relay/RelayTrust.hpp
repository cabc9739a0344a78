#pragma once

#include "core/base/Bytes.hpp"

#include <string>
#include <variant>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace veltrik {

// How a rendezvous or relay server's certificate is judged. Every case verifies the chain and the
// server's name; there is no mode that accepts any certificate.
struct RelayTrust {
    // A chain that ends in exactly this certificate, valid for serverName, which is also sent as
    // the TLS server name.
    struct Pinned {
        Bytes certificateDER;
        std::string serverName;
        bool operator==(const Pinned&) const = default;
    };
    // The system's certificate authorities and the name of the host dialled.
    struct System {
        bool operator==(const System&) const = default;
    };
    // These PEM certificates as the only authorities, with the name of the host dialled: how a
    // private deployment or a test trusts its own authority.
    struct Anchors {
        std::string certificatesPEM;
        bool operator==(const Anchors&) const = default;
    };
    std::variant<Pinned, System, Anchors> value;

    static RelayTrust system() { return {System{}}; }
    static RelayTrust pinned(Bytes certificateDER, std::string serverName) {
        return {Pinned{std::move(certificateDER), std::move(serverName)}};
    }
    static RelayTrust anchors(std::string certificatesPEM) { return {Anchors{std::move(certificatesPEM)}}; }

    // The name the server's certificate must carry when `host` is dialled.
    std::string expectedName(const std::string& host) const;

    // Sets up peer verification on a client context, before any session is made from it (a
    // session copies the settings when created). Throws RelayError::tls when the anchors
    // cannot be loaded (a pinned certificate that is no certificate, PEM without one).
    void configure(SSL_CTX* context) const;
    // Sets up one client session dialling `host`: the server name (not for an address, which
    // TLS does not send) and the name or address the certificate must match.
    void configure(SSL* session, const std::string& host) const;

    bool operator==(const RelayTrust&) const = default;
};

} // namespace veltrik

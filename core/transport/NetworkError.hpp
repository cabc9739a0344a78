#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <string>

namespace boost::system {
class error_code;
}

namespace veltrik {

// A failure of the network layer: a socket call (posix errno), a name lookup (dns) or the TLS
// layer (tls, an OpenSSL reason). Owners tell a TLS failure apart: for pairing it means the peer
// had another key. Thrown by listener start-up, passed to connection and send callbacks otherwise.
class NetworkError : public std::exception {
public:
    enum class Kind : std::uint8_t { posix, dns, tls };

    NetworkError(Kind kind, int code, std::string description);

    // An errno value, described as the C library describes it.
    static NetworkError posix(int code);
    static NetworkError dns(int code, std::string description);
    static NetworkError tls(int code, std::string description);
    // A TLS failure on the pre-shared key itself: the peer offered our identity and its key
    // did not match. The one handshake failure that says the peer tried a key.
    static NetworkError keyMismatch(int code, std::string description);
    // From an asio error: name lookup errors are dns, everything else posix.
    static NetworkError fromErrorCode(const boost::system::error_code& error);

    Kind kind() const { return kind_; }
    int code() const { return code_; }
    const std::string& description() const { return description_; }
    bool isTLS() const { return kind_ == Kind::tls; }
    bool isKeyMismatch() const { return keyMismatch_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const NetworkError& other) const { return kind_ == other.kind_ && code_ == other.code_; }

private:
    Kind kind_;
    int code_;
    std::string description_;
    bool keyMismatch_ = false;
};

const char* caseName(NetworkError::Kind kind);
std::ostream& operator<<(std::ostream& out, const NetworkError& error);

} // namespace veltrik

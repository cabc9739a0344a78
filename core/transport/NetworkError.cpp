/*
 * Builds the error value of the network layer, with a factory for each way a failure arises. Asio
 * errors are sorted by category in fromErrorCode and come out as dns or posix, while TLS failures
 * enter through tls and keyMismatch. The stream operator prints kind, code and text together.
 */
#include "core/transport/NetworkError.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstring>
#include <ostream>

namespace veltrik {

NetworkError::NetworkError(Kind kind, int code, std::string description)
    : kind_(kind), code_(code), description_(std::move(description)) {}

NetworkError NetworkError::posix(int code) {
    return NetworkError(Kind::posix, code, std::system_category().message(code));
}

NetworkError NetworkError::dns(int code, std::string description) {
    return NetworkError(Kind::dns, code, std::move(description));
}

NetworkError NetworkError::tls(int code, std::string description) {
    return NetworkError(Kind::tls, code, std::move(description));
}

NetworkError NetworkError::keyMismatch(int code, std::string description) {
    NetworkError error(Kind::tls, code, std::move(description));
    // Equality compares only kind and code, so this error equals a plain tls one with the same
    // code; the flag tells them apart.
    error.keyMismatch_ = true;
    return error;
}

NetworkError NetworkError::fromErrorCode(const boost::system::error_code& error) {
    const auto& category = error.category();
    // Lookup errors have their own numbering and would be misread as errno values.
    if (category == boost::asio::error::get_netdb_category() || category == boost::asio::error::get_addrinfo_category())
        return dns(error.value(), error.message());
    if (category == boost::system::system_category() || category == boost::system::generic_category())
        return posix(error.value());
    // An orderly close has no errno, so it is reported as a reset.
    if (error == boost::asio::error::eof) return posix(ECONNRESET);
    // A value from another category means nothing as an errno, so EIO replaces it and only the
    // message survives.
    return NetworkError(Kind::posix, EIO, error.message());
}

const char* caseName(NetworkError::Kind kind) {
    switch (kind) {
    case NetworkError::Kind::posix: return "posix";
    case NetworkError::Kind::dns: return "dns";
    case NetworkError::Kind::tls: return "tls";
    }
    return "posix";
}

std::ostream& operator<<(std::ostream& out, const NetworkError& error) {
    return out << caseName(error.kind()) << '(' << error.code() << ": " << error.description() << ')';
}

} // namespace veltrik

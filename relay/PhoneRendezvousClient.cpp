#include "relay/PhoneRendezvousClient.hpp"

#include "core/transport/NetworkError.hpp"
#include "relay/RelayError.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <strings.h>

namespace veltrik {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using json = nlohmann::json;

namespace {

constexpr int defaultRateLimitWait = 60;

std::string decimal(std::int64_t value) {
    char digits[24];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// A JSON whole number as an integer, as the platform's decoder reads one.
std::optional<std::int64_t> wholeNumber(const json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) return std::int64_t(d);
    }
    return std::nullopt;
}

struct ErrorBody {
    std::string error;
    std::optional<std::int64_t> retryAfter;
};

// The error body; none when the body is no JSON object of the right types.
std::optional<ErrorBody> decodeErrorBody(std::string_view body) {
    const auto value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    ErrorBody decoded;
    if (auto it = value.find("error"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        decoded.error = it->get<std::string>();
    }
    if (auto it = value.find("retryAfter"); it != value.end() && !it->is_null()) {
        decoded.retryAfter = wholeNumber(*it);
        if (!decoded.retryAfter) return std::nullopt;
    }
    return decoded;
}

// A decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> signedDecimal(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> header(const PhoneRendezvousClient::Response& response, std::string_view name) {
    for (const auto& [key, value] : response.headers)
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    return std::nullopt;
}

} // namespace

PhoneRendezvousClient::PhoneRendezvousClient(RelayKeys keys, RendezvousConfig config, Session session)
    : keys_(std::move(keys)), config_(std::move(config)), session_(std::move(session)) {}

std::int64_t PhoneRendezvousClient::now() const {
    const auto time = config_.clock ? config_.clock() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

RelayPresence PhoneRendezvousClient::presence() const {
    const std::int64_t ts = now();
    const std::string query = "rid=" + keys_.rid() + "&ts=" + decimal(ts) + "&sig=" + keys_.sign(RelayRole::phone, "presence", ts);
    const auto reply = request("GET", "v1/phone/presence", query, {});
    check(reply.response, reply.body);
    return presenceReply(reply.body);
}

RelayPresence PhoneRendezvousClient::presenceReply(std::string_view body) {
    const auto value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) throw RelayDecodingError("presence reply is not a JSON object");
    const auto online = value.find("online");
    if (online == value.end() || !online->is_boolean()) throw RelayDecodingError("online");
    RelayPresence presence{online->get<bool>(), std::nullopt};
    if (auto it = value.find("lastSeen"); it != value.end() && !it->is_null()) {
        if (!it->is_number()) throw RelayDecodingError("lastSeen");
        const double ms = it->get<double>();
        presence.lastSeen = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(ms / 1000.0)));
    }
    return presence;
}

RelaySessionOffer PhoneRendezvousClient::connect() const {
    const std::int64_t ts = now();
    const json body = {{"rid", keys_.rid()}, {"ts", ts}, {"sig", keys_.sign(RelayRole::phone, "connect", ts)}};
    const auto reply = request("POST", "v1/phone/connect", {}, body.dump());
    check(reply.response, reply.body);
    return connectReply(reply.body);
}

RelaySessionOffer PhoneRendezvousClient::connectReply(std::string_view body) {
    const auto value = json::parse(body, nullptr, false);
    if (value.is_discarded()) throw RelayDecodingError("connect reply is not JSON");
    return RelaySessionOffer::fromJSON(value);
}

void PhoneRendezvousClient::check(const std::optional<Response>& response, std::string_view body) {
    if (!response) throw RelayError::http(0, "no response");
    const auto decoded = decodeErrorBody(body);
    const std::string text = decoded ? decoded->error : std::string();
    switch (response->status) {
    case 200: return;
    case 401: throw RelayError::unauthorized(text);
    case 404:
        if (text == "mac offline") throw RelayError::macOffline();
        throw RelayError::http(404, text);
    case 429: {
        std::int64_t wait = defaultRateLimitWait;
        if (decoded && decoded->retryAfter) {
            wait = *decoded->retryAfter;
        } else if (const auto field = header(*response, "Retry-After")) {
            if (const auto seconds = signedDecimal(*field)) wait = *seconds;
        }
        throw RelayError::rateLimited(wait);
    }
    default: throw RelayError::http(response->status, text);
    }
}

std::string PhoneRendezvousClient::url(const RendezvousConfig& config, std::string_view path, std::string_view query) {
    const auto parsed = urls::parse_uri(config.baseURL);
    if (!parsed || parsed->scheme() != "https" || parsed->host_address().empty())
        throw std::invalid_argument("the rendezvous URL is not an https URL with a host");
    urls::url url(*parsed);
    auto segments = url.segments();
    if (!segments.empty() && segments.back().empty()) segments.pop_back(); // "/rv/" keeps "rv"
    std::string_view rest = path;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (query.empty()) url.remove_query();
    else url.set_encoded_query(query);
    url.remove_fragment();
    return std::string(url.buffer());
}

PhoneRendezvousClient::Reply PhoneRendezvousClient::request(const std::string& method, std::string_view path,
                                                            std::string_view query, std::string body) const {
    const std::string address = url(config_, path, query);
    const auto parsed = urls::parse_uri(address);
    const std::string host = parsed->host_address();
    const std::string port = parsed->has_port() ? std::string(parsed->port()) : "443";
    std::string target = std::string(parsed->encoded_path());
    if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

    asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    session_.trust.configure(context.native_handle());
    ssl::stream<beast::tcp_stream> stream(io, context);
    session_.trust.configure(stream.native_handle(), host);

    http::request<http::string_body> request(method == "POST" ? http::verb::post : http::verb::get, target, 11);
    request.set(http::field::host, std::string(parsed->encoded_host_and_port()));
    if (method == "POST") {
        request.set(http::field::content_type, "application/json");
        request.body() = std::move(body);
        request.prepare_payload();
    }

    Reply reply;
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    std::optional<ErrorCode> failure;
    bool notHTTP = false;
    auto fail = [&](const ErrorCode& error) { failure = error; };

    tcp::resolver resolver(io);
    beast::get_lowest_layer(stream).expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(session_.timeout)));
    resolver.async_resolve(host, port, [&](const ErrorCode& error, tcp::resolver::results_type results) {
        if (error) return fail(error);
        beast::get_lowest_layer(stream).async_connect(results, [&](const ErrorCode& error, const tcp::endpoint&) {
            if (error) return fail(error);
            stream.async_handshake(ssl::stream_base::client, [&](const ErrorCode& error) {
                if (error) return fail(error);
                http::async_write(stream, request, [&](const ErrorCode& error, std::size_t) {
                    if (error) return fail(error);
                    http::async_read(stream, buffer, response, [&](const ErrorCode& error, std::size_t) {
                        if (error && error.category() == http::make_error_code(http::error::bad_version).category() &&
                            error != http::error::end_of_stream) {
                            notHTTP = true;
                            return;
                        }
                        if (error) return fail(error);
                    });
                });
            });
        });
    });
    io.run();
    if (notHTTP) return reply;
    if (failure) {
        if (*failure == beast::error::timeout) throw NetworkError::posix(ETIMEDOUT);
        if (failure->category() == asio::error::get_ssl_category() || failure->category() == ssl::error::get_stream_category())
            throw NetworkError::tls(failure->value(), failure->message());
        throw NetworkError::fromErrorCode(*failure);
    }
    Response seen{int(response.result_int()), {}};
    for (const auto& field : response) seen.headers[std::string(field.name_string())] = std::string(field.value());
    reply.response = std::move(seen);
    reply.body = std::move(response.body());
    return reply;
}

} // namespace veltrik

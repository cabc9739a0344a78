/*
 * Makes the phone's two calls to the rendezvous service, each as one signed HTTPS request on a TLS
 * connection of its own. presence() and connect() sign a timestamp from now() and hand the parts
 * to request(), which gets its address from url() and runs resolve, connect, handshake, write and
 * read as a chain of callbacks on a local io_context. Both then call check() before they decode
 * the body, so an error reply never reaches the decoder. Calls share only the const keys,
 * configuration and session.
 */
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

std::string decimal(std::int64_t value) {
    char digits[24];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

} // namespace

PhoneRendezvousClient::PhoneRendezvousClient(RelayKeys keys, RendezvousConfig config, Session session)
    : keys_(std::move(keys)), config_(std::move(config)), session_(std::move(session)) {}

// Whole seconds since 1970, from the configured clock if one is set; the cast drops the fraction,
// so 1.9 s gives 1.
std::int64_t PhoneRendezvousClient::now() const {
    const auto time = config_.clock ? config_.clock() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

RelayPresence PhoneRendezvousClient::presence() const {
    // One reading serves both the signature and the ts that is sent. Reading the clock twice could
    // fall on either side of a second, and the signature would then cover another number than the
    // request carries.
    const std::int64_t ts = now();
    const std::string query = "rid=" + keys_.rid() + "&ts=" + decimal(ts) + "&sig=" + keys_.sign(RelayRole::phone, "presence", ts);
    const auto reply = request("GET", "v1/phone/presence", query, {});
    check(reply.response, reply.body);
    return presenceReply(reply.body);
}

RelaySessionOffer PhoneRendezvousClient::connect() const {
    const std::int64_t ts = now();
    const json body = {{"rid", keys_.rid()}, {"ts", ts}, {"sig", keys_.sign(RelayRole::phone, "connect", ts)}};
    const auto reply = request("POST", "v1/phone/connect", {}, body.dump());
    check(reply.response, reply.body);
    return connectReply(reply.body);
}

std::string PhoneRendezvousClient::url(const RendezvousConfig& config, std::string_view path, std::string_view query) {
    const auto parsed = urls::parse_uri(config.baseURL);
    if (!parsed || parsed->scheme() != "https" || parsed->host_address().empty())
        throw std::invalid_argument("the rendezvous URL is not an https URL with a host");
    urls::url url(*parsed);
    auto segments = url.segments();
    // A trailing slash shows up as an empty last segment; left in place, it would give
    // "/rv//v1/phone/connect".
    if (!segments.empty() && segments.back().empty()) segments.pop_back(); // "/rv/" keeps "rv"
    std::string_view rest = path;
    // Segments go in one by one, because a slash inside a pushed segment would be percent-encoded.
    // "v1/phone/connect" pushes "v1", "phone" and "connect"; the last has no slash after it, which
    // empties the rest and ends the loop.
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

// Blocks in io.run() until the callback chain has no work left, then turns what the callbacks
// recorded into a reply or an exception. The callbacks capture locals by reference, so nothing may
// leave this function between the first asynchronous call and the end of run().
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
    // The context must be configured before the stream is made, since an OpenSSL session copies
    // its verification settings on creation. The second call needs that session and the host name.
    session_.trust.configure(context.native_handle());
    ssl::stream<beast::tcp_stream> stream(io, context);
    session_.trust.configure(stream.native_handle(), host);

    http::request<http::string_body> request(method == "POST" ? http::verb::post : http::verb::get, target, 11);
    request.set(http::field::host, std::string(parsed->encoded_host_and_port()));
    if (method == "POST") {
        request.set(http::field::content_type, "application/json");
        request.body() = std::move(body);
        // Derives Content-Length from the body, so it has to follow the assignment.
        request.prepare_payload();
    }

    Reply reply;
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    std::optional<ErrorCode> failure;
    bool notHTTP = false;
    // Only records the error: the callback that returns through it starts no further step, which
    // lets io.run() end.
    auto fail = [&](const ErrorCode& error) { failure = error; };

    tcp::resolver resolver(io);
    // Set once and not renewed, so the steps share one time limit: with 60 s, a handshake finished
    // after 20 s leaves 40 s for the write and the read.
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
                        // Compares categories, so other parse errors count as well as bad_version.
                        // end_of_stream is left out: there the peer closed without a reply, which
                        // is a transport failure.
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
    // The response stays unset, which check() reports as HTTP status 0.
    if (notHTTP) return reply;
    if (failure) {
        if (*failure == beast::error::timeout) throw NetworkError::posix(ETIMEDOUT);
        if (failure->category() == asio::error::get_ssl_category() || failure->category() == ssl::error::get_stream_category())
            throw NetworkError::tls(failure->value(), failure->message());
        throw NetworkError::fromErrorCode(*failure);
    }
    Response seen{int(response.result_int()), {}};
    // A header repeated under the same spelling keeps its last value.
    for (const auto& field : response) seen.headers[std::string(field.name_string())] = std::string(field.value());
    reply.response = std::move(seen);
    reply.body = std::move(response.body());
    return reply;
}

} // namespace veltrik

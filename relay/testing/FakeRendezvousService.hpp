#pragma once

#include "relay/testing/TestPKI.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrik::test {

// A rendezvous service on 127.0.0.1, port chosen by the system, over TLS with a certificate of
// the test PKI. It checks every check-in as the real service would (path, query order, time
// window, signature, registration), answers the text "ping" with {"type":"pong"}, and lets a
// test push messages, close or cut connections, refuse upgrades and go silent. Other HTTPS
// requests go to a handler a test may set.
class FakeRendezvousService {
public:
    struct Options {
        TestCertificate certificate = TestPKI::shared().localhostLeaf();
        // Where the service lives under its host; the base URL ends with it.
        std::string basePath = "/rv/";
        // Time stamps further than this from the clock are refused.
        double timeWindow = 300;
        std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
    };

    // One upgrade request as the service judged it.
    struct CheckIn {
        std::string path;
        std::vector<std::pair<std::string, std::string>> query; // in the order sent
        std::string refusal;                                     // empty when accepted
        bool operator==(const CheckIn&) const = default;
    };

    struct Close {
        std::uint16_t code = 0;
        std::string reason;
        bool operator==(const Close&) const = default;
    };

    struct HttpRequest {
        std::string method, target, body;
    };
    struct HttpReply {
        int status = 404;
        std::string body;
        std::map<std::string, std::string> headers;
    };

    FakeRendezvousService();
    explicit FakeRendezvousService(Options options);
    ~FakeRendezvousService();
    FakeRendezvousService(const FakeRendezvousService&) = delete;
    FakeRendezvousService& operator=(const FakeRendezvousService&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>" followed by the base path.
    std::string baseURL() const;

    // What the service saw, in order.
    std::vector<CheckIn> checkIns() const;
    std::size_t tcpConnections() const;
    // Text messages from check-in connections.
    std::vector<std::string> texts() const;
    std::size_t pings() const;
    // Close frames the client sent.
    std::vector<Close> closes() const;
    std::size_t openCheckIns() const;
    // The authentication key registered for a rendezvous id, in hexadecimal.
    std::optional<std::string> registration(const std::string& rid) const;

    // Refuses the next upgrades with this HTTP status; 0 accepts again.
    void refuseUpgrades(int status);
    // Sends a text message on every open check-in.
    void push(const std::string& text);
    // Closes every open check-in with a close frame of this code and reason.
    void close(std::uint16_t code, const std::string& reason);
    // Sends a close frame of this code and reason on every open check-in, then ends TCP without a
    // TLS close_notify, as services behind load balancers often do.
    void closeWithoutTLSClose(std::uint16_t code, const std::string& reason);
    // Cuts the TCP link of every open check-in, without a close frame.
    void abort();
    // From now on reads nothing on the open check-ins, so pings go unanswered.
    void goSilent();
    void setHttpHandler(std::function<HttpReply(const HttpRequest&)> handler);

    // Polls until the condition holds or the time runs out.
    static bool waitUntil(const std::function<bool()>& condition, double seconds = 10);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace veltrik::test

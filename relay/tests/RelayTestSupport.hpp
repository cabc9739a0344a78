#pragma once

#include "relay/RelayDialer.hpp"

#include <chrono>
#include <future>
#include <optional>

namespace veltrik::test {

// Dials and waits for the one outcome; counts completions to catch a second one.
struct DialOutcome {
    std::optional<RelayDialer::Result> result;
    int completions = 0;
};

inline RelayDialer::Result dialAndWait(RelayDialer& dialer, const RelaySessionOffer& offer, const RelayTrust& trust,
                                       double timeout) {
    auto promise = std::make_shared<std::promise<RelayDialer::Result>>();
    auto future = promise->get_future();
    dialer.dial(offer, trust, timeout, [promise](RelayDialer::Result result) { promise->set_value(std::move(result)); });
    if (future.wait_for(std::chrono::duration<double>(timeout + 20)) != std::future_status::ready)
        return RelayError::relayProtocol("test: the dial never completed");
    return future.get();
}

inline std::shared_ptr<RelayDialer> loopbackDialer() {
    RelayDialer::Options options;
    options.allowLocalHosts = true;
    options.retryDelay = 0.1;
    return RelayDialer::make(options);
}

inline std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

} // namespace veltrik::test

/*
 * Connects to a port on this machine with a key-derived session secret and blocks until the
 * connection's first callback, ready or close, settles the answer through a promise.
 */
#pragma once

// Whether a controller holding a key gets a session: a real TLS handshake with the session key.
#include "core/dispatch/SerialQueue.hpp"
#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/HelperCrypto.hpp"
#include "core/transport/NetworkError.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperTLS.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

namespace veltrik::testing {

inline bool sessionOpens(std::uint16_t port, ByteView key) {
    auto queue = std::make_shared<SerialQueue>("test.client");
    auto connection = HelperConnection::make(
        "127.0.0.1", port, HelperTLS::parameters(HelperPairing::sessionPSK(key), HelperProtocol::sessionIdentity), queue);
    std::promise<bool> outcome;
    // A connection can become ready and later close; setting the promise a second time would
    // throw, so only the first outcome counts.
    auto done = std::make_shared<std::once_flag>();
    connection->onReady = [&, done] { std::call_once(*done, [&] { outcome.set_value(true); }); };
    connection->onClose = [&, done](const std::optional<NetworkError>&) {
        std::call_once(*done, [&] { outcome.set_value(false); });
    };
    connection->start();
    auto future = outcome.get_future();
    // Fifteen seconds without either callback counts as no session; get() is then skipped, as it
    // would block.
    const bool ready = future.wait_for(std::chrono::seconds(15)) == std::future_status::ready && future.get();
    connection->cancel();
    // The callbacks refer to the local promise, so work already queued runs out before this
    // function returns.
    queue->runSync([] {});
    queue->stop();
    return ready;
}

} // namespace veltrik::testing

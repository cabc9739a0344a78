/*
 * Plays a controller against a running helper from inside a test. pairAsAnn trades the pairing
 * code for a key, and AnnsSession uses that key to open a session connection. The connection's
 * callbacks write what arrives into a mutex-guarded record that the accessors copy from, so a test
 * polls for the hello, the frames or the goodbye. Pairing has to come first, because the session's
 * TLS parameters are derived from the paired key.
 */
#pragma once

// The controller "Ann's iPad" against a running helper on loopback: pairing and a session.
#include "core/dispatch/SerialQueue.hpp"
#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperPairingClient.hpp"
#include "core/transport/HelperPairingError.hpp"
#include "core/transport/HelperTLS.hpp"
#include "core/wire/HelperMessage.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace veltrik::testing {

// Pairs as the controller "Ann's iPad", retrying while the pairing listener is not up yet; other
// pairing errors are thrown.
inline std::optional<HelperPairingResult> pairAsAnn(std::uint16_t sessionPort, const std::string& code) {
    // A hundred tries with 100 ms between them give the listener at least ten seconds to appear;
    // after that the result is empty rather than an exception.
    for (int attempt = 0; attempt < 100; ++attempt) {
        try {
            // Pairing is expected one port above the session: for a session on 5000 it is tried on
            // 5001.
            return HelperPairingClient::pair("127.0.0.1", sessionPort + 1, code, "client", "Ann's iPad", 15);
        } catch (const HelperPairingError& error) {
            if (!std::holds_alternative<HelperPairingError::Connection>(error.value())) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return std::nullopt;
}

// A session of "Ann's iPad" with the paired key: its hello, then `more`.
struct AnnsSession {
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.client");
    std::shared_ptr<HelperConnection> connection;

    AnnsSession(std::uint16_t port, const HelperPairingResult& paired, std::vector<HelperMessage> more = {},
                std::string name = "Ann's iPad") {
        connection = HelperConnection::make(
            "127.0.0.1", port,
            HelperTLS::parameters(HelperPairing::sessionPSK(paired.key), HelperProtocol::sessionIdentity), queue);
        // The connection stores this callback, so a strong pointer in it would make the connection
        // own itself and never be freed.
        connection->onReady = [weak = std::weak_ptr<HelperConnection>(connection), more = std::move(more), name] {
            auto c = weak.lock();
            if (!c) return;
            // The hello goes out before the extra messages, which then follow in the order given.
            c->send(HelperMessage{HelperMessage::ClientHello{HelperClientHello{6, name, {HelperVideoCodec::h264}, 640, 480}}});
            for (const auto& message : more) c->send(message);
        };
        // The callback shares ownership of the record, so a late message still has somewhere to
        // write once the session object is gone.
        connection->onMessage = [seen = seen](const HelperMessage& message) {
            std::lock_guard hold(seen->lock);
            if (const auto* bye = std::get_if<HelperMessage::Bye>(&message.value)) seen->bye = bye->reason;
            if (const auto* hello = std::get_if<HelperMessage::ServerHello>(&message.value)) seen->hello = hello->hello;
            if (std::holds_alternative<HelperMessage::Video>(message.value)) ++seen->frames;
        };
        connection->onClose = [](const std::optional<NetworkError>&) {};
        connection->start();
    }
    std::optional<std::string> bye() const {
        std::lock_guard hold(seen->lock);
        return seen->bye;
    }
    std::optional<HelperServerHello> hello() const {
        std::lock_guard hold(seen->lock);
        return seen->hello;
    }
    int frames() const {
        std::lock_guard hold(seen->lock);
        return seen->frames;
    }
    void send(const HelperInputEvent& event) { connection->send(HelperMessage{HelperMessage::Input{event}}); }
    void command(const HelperWindowCommand& command) {
        connection->send(HelperMessage{HelperMessage::WindowCommand{command}});
    }
    // A tap at display point `at`, in the video pixels of the stream the last hello describes.
    void tap(Point at) {
        // Until a hello has arrived a default one stands in, and a display width of zero gives
        // scale 1, so the point is sent unscaled.
        const auto h = hello().value_or(HelperServerHello{});
        // The width ratio serves both axes: video 1920 wide for a display 960 wide gives 2, so the
        // point (100, 50) is sent as (200, 100).
        const double scale = h.displayWidth > 0 ? h.videoWidth / h.displayWidth : 1;
        const double x = at.x * scale, y = at.y * scale;
        send({HelperInputEvent::MouseMove{x, y}});
        send({HelperInputEvent::MouseButton{HelperMouseButton::left, true, x, y}});
        send({HelperInputEvent::MouseButton{HelperMouseButton::left, false, x, y}});
    }
    struct Seen {
        mutable std::mutex lock;
        std::optional<std::string> bye;
        std::optional<HelperServerHello> hello;
        int frames = 0;
    };
    // Member initialisers run before the constructor body, so this exists when onMessage captures
    // it although it is declared last.
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    ~AnnsSession() {
        // The connection was built on this queue, so it is cancelled before the queue is stopped.
        connection->cancel();
        queue->stop();
    }
};

} // namespace veltrik::testing

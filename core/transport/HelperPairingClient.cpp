/*
 * Runs one pairing attempt from the controller's side and turns its callbacks into a blocking
 * call. The connection's callbacks and the timer run on a private serial queue and race to call
 * Attempt::finish, which keeps the first outcome and hands it to the waiting thread through a
 * promise. On ready the client sends its public key; a welcome is opened with the matching private
 * key, and a failure message, a close or the timeout ends the attempt with an error.
 */
#include "core/transport/HelperPairingClient.hpp"

#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/HelperCrypto.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperPairingError.hpp"

#include <future>
#include <variant>

namespace veltrik::HelperPairingClient {

namespace {

using Outcome = std::variant<HelperPairingResult, HelperPairingError>;

// One attempt; touched only on the client's queue.
struct Attempt {
    std::shared_ptr<HelperConnection> connection;
    HelperCrypto::X25519PrivateKey key = HelperCrypto::X25519PrivateKey::generate();
    std::string code;
    Timer timer;
    bool done = false;
    std::promise<Outcome> outcome;

    ~Attempt() { cleanseString(code); }

    // The first caller wins. The flag is set before the connection is cancelled, so a close
    // reported as a result is ignored, and the promise is never set twice, which would throw.
    void finish(Outcome result) {
        if (done) return;
        done = true;
        timer.cancel();
        connection->cancel();
        outcome.set_value(std::move(result));
    }
};

} // namespace

HelperPairingResult pair(const std::string& host, std::int64_t port, const std::string& code,
                         const std::string& clientID, const std::string& deviceName, double timeout) {
    auto queue = std::make_shared<SerialQueue>("veltrik.pairing.client");
    auto attempt = std::make_shared<Attempt>();
    attempt->code = code;
    {
        const SecretBytes psk = HelperPairing::pairingPSK(code);
        attempt->connection =
            HelperConnection::make(host, port, HelperTLS::parameters(psk, HelperProtocol::pairingIdentity), queue);
    }
    std::future<Outcome> outcome = attempt->outcome.get_future();
    // The attempt owns the connection and the connection owns these callbacks, so a strong pointer
    // in them would form a cycle and keep both alive.
    std::weak_ptr<Attempt> weak = attempt;
    auto& connection = *attempt->connection;

    connection.onReady = [weak, clientID, deviceName] {
        auto a = weak.lock();
        if (!a || a->done) return;
        a->connection->send(HelperMessage{HelperMessage::PairHello{clientID, deviceName, a->key.publicKey()}});
    };
    connection.onMessage = [weak](const HelperMessage& message) {
        auto a = weak.lock();
        if (!a || a->done) return;
        if (const auto* failed = std::get_if<HelperMessage::PairFailed>(&message.value)) {
            a->finish(HelperPairingError::refused(failed->reason));
        } else if (const auto* welcome = std::get_if<HelperMessage::PairWelcome>(&message.value)) {
            try {
                SecretBytes key = HelperPairing::openKey(welcome->helperID, welcome->publicKey, welcome->sealedKey,
                                                         a->code, a->key);
                a->finish(HelperPairingResult{welcome->helperID, welcome->macName, std::move(key)});
            } catch (...) {
                // Whatever openKey throws, from a failed unseal to a key of the wrong length, is
                // reported as the one badKey outcome.
                a->finish(HelperPairingError::badKey());
            }
        }
    };
    connection.onClose = [weak](const std::optional<NetworkError>& error) {
        auto a = weak.lock();
        if (!a || a->done) return;
        // The code is the source of the TLS pre-shared key, so a mismatch shows up as a failed
        // handshake. A close without an error before any outcome is reported the same way.
        if (!error || error->isTLS())
            a->finish(HelperPairingError::wrongCode());
        else
            a->finish(HelperPairingError::connection(error->description()));
    };
    queue->runSync([&] {
        // The timer is armed before the connection starts, so the limit covers connecting as well
        // as waiting for the answer.
        attempt->timer = queue->postAfter(timeout, [weak] {
            if (auto a = weak.lock()) a->finish(HelperPairingError::timeout());
        });
        attempt->connection->start();
    });

    Outcome result = outcome.get();
    // Let the cancel run its course before the queue goes.
    queue->runSync([&] { attempt.reset(); });
    queue->stop();
    if (auto* error = std::get_if<HelperPairingError>(&result)) throw *error;
    return std::move(std::get<HelperPairingResult>(result));
}

} // namespace veltrik::HelperPairingClient

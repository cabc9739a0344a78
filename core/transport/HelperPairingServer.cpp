#include "core/transport/HelperPairingServer.hpp"

#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperCrypto.hpp"
#include "core/transport/HelperPairing.hpp"

#include <algorithm>
#include <cmath>

namespace veltrik {

namespace {

const char* const expectedHello = "Expected pairHello";
const char* const badPublicKey = "Bad public key";

} // namespace

struct HelperPairingServer::Attempt {
    bool answered = false; // a pairHello has been handled on this connection
    bool checking = false; // its key is being checked, counted in checksInProgress_
};

double HelperPairingBackoff::delay(std::int64_t failures) const {
    if (failures < freeAttempts) return 0;
    const double exponent = double(std::min<std::int64_t>(failures - freeAttempts, 62));
    return std::min(firstDelay * std::exp2(exponent), maxDelay);
}

std::shared_ptr<HelperPairingServer> HelperPairingServer::make(std::string code, ByteView helperKey, std::string helperID,
                                                               std::string macName, std::optional<Backoff> backoff) {
    return std::make_shared<HelperPairingServer>(PrivateTag{}, std::move(code), helperKey, std::move(helperID),
                                                 std::move(macName), backoff);
}

HelperPairingServer::HelperPairingServer(PrivateTag, std::string code, ByteView helperKey, std::string helperID,
                                         std::string macName, std::optional<Backoff> backoff)
    : code_(std::move(code)),
      helperKey_(helperKey.begin(), helperKey.end()),
      helperID_(std::move(helperID)),
      macName_(std::move(macName)),
      backoff_(backoff),
      queue_(std::make_shared<SerialQueue>("veltrik.pairing")) {}

HelperPairingServer::~HelperPairingServer() {
    std::shared_ptr<HelperListener> listener;
    {
        std::lock_guard lock(listenerLock_);
        listener = std::move(listener_);
    }
    if (listener) listener->cancel();
    waitTimer_.cancel();
    for (auto& [_, connection] : live_) connection->cancel();
    cleanseString(code_);
}

std::uint16_t HelperPairingServer::start(std::int64_t port, std::optional<BonjourService> service) {
    const SecretBytes psk = HelperPairing::pairingPSK(code_);
    auto listener = HelperListener::make(psk, HelperProtocol::pairingIdentity, port, std::move(service), queue_);
    listener->log = log;
    listener->onConnection = [weak = weak_from_this()](std::shared_ptr<HelperConnection> connection) {
        if (auto self = weak.lock())
            self->accept(connection);
        else
            connection->cancel();
    };
    {
        std::lock_guard lock(listenerLock_);
        if (stopped_) throw NetworkError::posix(ECANCELED);
        listener_ = listener;
    }
    try {
        return listener->start();
    } catch (...) {
        std::lock_guard lock(listenerLock_);
        if (listener_ == listener) listener_.reset();
        throw;
    }
}

void HelperPairingServer::stop() {
    std::shared_ptr<HelperListener> listener;
    {
        std::lock_guard lock(listenerLock_);
        stopped_ = true;
        listener = std::move(listener_);
    }
    if (listener) listener->cancel();
    queue_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->waitTimer_.cancel();
        self->waiting_.clear();
        auto live = std::move(self->live_);
        self->live_.clear();
        // Their end steps find them gone and count nothing.
        for (auto& [_, connection] : live) connection->cancel();
    });
}

void HelperPairingServer::accept(const std::shared_ptr<HelperConnection>& connection) {
    live_.emplace(connection.get(), connection);
    auto attempt = std::make_shared<Attempt>();
    std::weak_ptr<HelperPairingServer> weakSelf = weak_from_this();
    std::weak_ptr<HelperConnection> weakConnection = connection;
    connection->onReady = [weakSelf, attempt] {
        auto self = weakSelf.lock();
        if (!self || !attempt->checking) return;
        // The handshake succeeded: the code was right, which ends a row of wrong ones.
        self->wrongInARow_ = 0;
        self->settleKeyCheck(*attempt);
    };
    connection->onMessage = [weakSelf, weakConnection, attempt](const HelperMessage& message) {
        auto self = weakSelf.lock();
        auto connection = weakConnection.lock();
        if (!self || !connection || attempt->answered) return;
        self->reply(*attempt, *connection, message);
    };
    // Only the address is kept, as the key in live_: live_ owns the connection, and a connection
    // that held itself through its own callback would outlive the server.
    connection->onClose = [weakSelf, key = connection.get(), attempt](const std::optional<NetworkError>& error) {
        if (auto self = weakSelf.lock()) self->ended(attempt, key, error);
    };
    if (backoff_) {
        // The code is checked when the controller's key exchange arrives, whenever its connection
        // was opened; that is the moment to wait.
        connection->keyCheckAllowance = backoff_->maxDelay;
        connection->beforeKeyCheck = [weakSelf, attempt](std::function<void()> proceed) {
            if (auto self = weakSelf.lock()) self->holdKeyCheck(attempt, std::move(proceed));
        };
    }
    connection->start();
}

void HelperPairingServer::holdKeyCheck(const std::shared_ptr<Attempt>& attempt, std::function<void()> proceed) {
    waiting_.push_back({attempt, std::move(proceed)});
    startChecks();
}

void HelperPairingServer::settleKeyCheck(Attempt& attempt) {
    if (!attempt.checking) return;
    attempt.checking = false;
    --checksInProgress_;
    startChecks();
}

// Checks run freely while even all of those in progress failing would leave the row within the
// free attempts; after that one at a time, each once its delay since the last wrong code is over.
void HelperPairingServer::startChecks() {
    while (!waiting_.empty()) {
        if (wrongInARow_ + checksInProgress_ >= backoff_->freeAttempts) {
            if (checksInProgress_ > 0) return;
            const auto due = lastFailure_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(backoff_->delay(wrongInARow_)));
            const auto now = std::chrono::steady_clock::now();
            if (now < due) {
                if (!waitTimer_.active())
                    waitTimer_ = queue_->postAfter(std::chrono::duration<double>(due - now).count(),
                                                   [weak = weak_from_this()] {
                                                       if (auto self = weak.lock()) self->startChecks();
                                                   });
                return;
            }
        }
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        next.attempt->checking = true;
        ++checksInProgress_;
        next.proceed();
    }
}

void HelperPairingServer::reply(Attempt& attempt, HelperConnection& connection, const HelperMessage& message) {
    std::weak_ptr<HelperConnection> weakConnection = connection.weak_from_this();
    auto cancelWhenSent = [weakConnection](const std::optional<NetworkError>&) {
        if (auto c = weakConnection.lock()) c->cancel();
    };
    const auto* hello = std::get_if<HelperMessage::PairHello>(&message.value);
    if (!hello) {
        connection.send(HelperMessage{HelperMessage::PairFailed{expectedHello}}, cancelWhenSent);
        return;
    }
    attempt.answered = true;
    HelperMessage::PairWelcome welcome;
    try {
        welcome = HelperPairing::sealKey(hello->publicKey, code_, helperKey_, helperID_, macName_);
    } catch (const HelperCryptoError&) {
        connection.send(HelperMessage{HelperMessage::PairFailed{badPublicKey}}, cancelWhenSent);
        return;
    }
    if (beforeWelcome) {
        if (auto refusal = beforeWelcome()) {
            connection.send(HelperMessage{HelperMessage::PairFailed{std::move(*refusal)}}, cancelWhenSent);
            return;
        }
    }
    // The owner may stop pairing as soon as it hears of the new device, so it hears only once the
    // welcome is on its way.
    connection.send(HelperMessage{std::move(welcome)},
                    [weakSelf = weak_from_this(), name = hello->deviceName](const std::optional<NetworkError>& error) {
                        auto self = weakSelf.lock();
                        if (!self || error) return;
                        if (self->onPaired) self->onPaired(name);
                    });
}

void HelperPairingServer::ended(const std::shared_ptr<Attempt>& attempt, HelperConnection* connection,
                                const std::optional<NetworkError>& error) {
    std::erase_if(waiting_, [&](const Waiting& w) { return w.attempt == attempt; });
    const bool wrongCode = !attempt->answered && error && error->isKeyMismatch();
    if (wrongCode) {
        ++wrongInARow_;
        lastFailure_ = std::chrono::steady_clock::now();
    }
    if (live_.erase(connection) == 0) { // stopped: not counted
        settleKeyCheck(*attempt);
        return;
    }
    if (wrongCode) {
        ++failures_;
        if (onFailedAttempt) onFailedAttempt(failures_);
    }
    settleKeyCheck(*attempt);
}

} // namespace veltrik

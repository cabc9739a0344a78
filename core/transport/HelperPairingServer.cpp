#include "core/transport/HelperPairingServer.hpp"

#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperCrypto.hpp"
#include "core/transport/HelperPairing.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace veltrik {

namespace {

const char* const expectedHello = "Expected pairHello";
const char* const badPublicKey = "Bad public key";

} // namespace

struct HelperPairingServer::Attempt {
    std::string source;    // what its wrong code would be counted against
    std::weak_ptr<HelperConnection> connection;
    bool answered = false; // a pairHello has been handled on this connection
    bool held = false;     // its whole key exchange waited its turn: the server held it
    bool checking = false; // its key is being checked, counted in checksInProgress_
    bool ready = false;    // its handshake completed: the code was right
    bool refused = false;  // turned away unchecked for lack of room
    bool started = false;  // its key check began
};

double HelperPairingBackoff::delay(std::int64_t failures) const {
    if (failures < freeAttempts) return 0;
    const double exponent = double(std::min<std::int64_t>(failures - freeAttempts, 62));
    return std::min(firstDelay * std::exp2(exponent), maxDelay);
}

std::string HelperPairingServer::sourceOf(const std::string& address) { return HelperListener::sourceOf(address); }

std::int64_t HelperPairingServer::wrongInARow(const std::string& address) const {
    const auto found = sources_.find(sourceOf(address));
    return found == sources_.end() ? 0 : found->second.wrongInARow;
}

bool HelperPairingServer::owedATurn(const std::string& address) const {
    const auto found = sources_.find(sourceOf(address));
    return found != sources_.end() && found->second.owedSince.has_value();
}

std::size_t HelperPairingServer::waitingChecks(const std::string& address) const {
    const auto found = sources_.find(sourceOf(address));
    return found == sources_.end() ? 0 : std::size_t(found->second.waiting);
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
        for (auto& [_, source] : self->sources_) source.waiting = 0;
        auto live = std::move(self->live_);
        self->live_.clear();
        // Their end steps find them gone and count nothing.
        for (auto& [_, connection] : live) connection->cancel();
    });
}

void HelperPairingServer::adopt(int fd, std::string host) {
    std::shared_ptr<HelperListener> listener;
    {
        std::lock_guard lock(listenerLock_);
        listener = listener_;
    }
    if (listener)
        listener->adopt(fd, std::move(host));
    else
        ::close(fd);
}

void HelperPairingServer::accept(const std::shared_ptr<HelperConnection>& connection) {
    live_.emplace(connection.get(), connection);
    auto attempt = std::make_shared<Attempt>();
    attempt->source = sourceOf(connection->remoteHost().value_or(""));
    attempt->connection = connection;
    std::weak_ptr<HelperPairingServer> weakSelf = weak_from_this();
    std::weak_ptr<HelperConnection> weakConnection = connection;
    connection->onReady = [weakSelf, attempt] {
        auto self = weakSelf.lock();
        attempt->ready = true;
        if (!self || !attempt->checking) return;
        // The handshake succeeded: the code was right, which ends its address's row of wrong
        // ones (and no other address's: a guesser gains nothing from the user's pairing).
        if (auto found = self->sources_.find(attempt->source); found != self->sources_.end())
            found->second.wrongInARow = 0;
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
        connection->keyCheckAllowance = backoff_->maxHold;
        connection->beforeKeyCheck = [weakSelf, attempt](std::function<void()> proceed) {
            if (auto self = weakSelf.lock()) self->holdKeyCheck(attempt, std::move(proceed));
        };
    }
    connection->start();
}

// One source has no more checks waiting than the listener lets it have handshakes, so only the
// line's own bound is enforced here.
void HelperPairingServer::holdKeyCheck(const std::shared_ptr<Attempt>& attempt, std::function<void()> proceed) {
    if (waiting_.size() >= maxWaitingChecks && !makeRoomFor(attempt->source)) {
        // Not checked, so not counted; the peer may come again.
        attempt->refused = true;
        if (auto connection = attempt->connection.lock()) connection->refuse();
        return;
    }
    attempt->held = true;
    ++sourceFor(attempt->source).waiting;
    waiting_.push_back({attempt, std::move(proceed)});
    startChecks();
}

bool HelperPairingServer::makeRoomFor(const std::string& newcomer) {
    // A source owed a turn stands below one of the same standing that is owed none.
    auto standing = [this](const std::string& source, int more) {
        const auto found = sources_.find(source);
        const Source s = found == sources_.end() ? Source{} : found->second;
        return std::tuple(s.standing() + more, !s.owedSince, s.waiting + more);
    };
    // Of the worst source's checks the newest goes: its older ones have waited longest.
    auto worst = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
        if (worst == waiting_.end() || standing(it->attempt->source, 0) >= standing(worst->attempt->source, 0)) worst = it;
    if (worst == waiting_.end() || !(standing(newcomer, 1) < standing(worst->attempt->source, 0))) return false;
    auto victim = worst->attempt;
    waiting_.erase(worst);
    --sources_[victim->source].waiting;
    victim->refused = true;
    if (auto connection = victim->connection.lock()) connection->refuse();
    return true;
}

void HelperPairingServer::settleKeyCheck(Attempt& attempt) {
    if (!attempt.checking) return;
    attempt.checking = false;
    --checksInProgress_;
    if (auto found = sources_.find(attempt.source); found != sources_.end()) {
        --found->second.checking;
        forgetIfIdle(attempt.source);
    }
    startChecks();
}

void HelperPairingServer::forgetIfIdle(const std::string& source) {
    const auto found = sources_.find(source);
    if (found != sources_.end() && found->second.idle() && found->second.wrongInARow == 0 && !found->second.owedSince)
        sources_.erase(found);
}

// A record made for a turn owed only (`owedOnly`) takes the place of another such record, any other
// the place of one that is not, so neither kind can push out the other.
HelperPairingServer::Source& HelperPairingServer::sourceFor(const std::string& source, bool owedOnly) {
    if (auto found = sources_.find(source); found != sources_.end()) return found->second;
    // Quiet records are swept now and then, and whenever the table may be full.
    if (++recordsMade_ % 256 == 0 || sources_.size() >= maxRememberedSources) {
        const auto now = std::chrono::steady_clock::now();
        const auto quiet = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(backoff_ ? backoff_->forgetAfter : 0));
        std::erase_if(sources_, [&](const auto& entry) { return entry.second.idle() && now - entry.second.lastEvent >= quiet; });
    }
    if (sources_.size() >= maxRememberedSources) {
        std::size_t owedOnlyCount = 0;
        for (const auto& entry : sources_) owedOnlyCount += entry.second.owedOnly();
        auto least = sources_.end();
        if (owedOnly && owedOnlyCount >= maxOwedOnlySources) {
            for (auto it = sources_.begin(); it != sources_.end(); ++it)
                if (it->second.owedOnly() && (least == sources_.end() || *it->second.owedSince < *least->second.owedSince))
                    least = it;
        } else if (!owedOnly && sources_.size() - owedOnlyCount >= maxRememberedSources) {
            auto worth = [](const Source& s) { return std::tuple(s.owedSince.has_value(), s.wrongInARow, s.lastEvent); };
            for (auto it = sources_.begin(); it != sources_.end(); ++it)
                if (it->second.idle() && !it->second.owedOnly() &&
                    (least == sources_.end() || worth(it->second) < worth(least->second)))
                    least = it;
        }
        if (least != sources_.end()) sources_.erase(least);
    }
    return sources_[source];
}

// Per source, checks run freely while even all of its checks in progress failing would leave its
// row within the free attempts; after that one at a time, each once its delay since the source's
// last wrong code is over. Over all sources the same holds with a short constant delay. Of the
// checks that may start, the one from the source of lowest standing goes first; of equal ones, the
// source whose turn came longest ago, then the check that came first.
void HelperPairingServer::startChecks() {
    using Clock = std::chrono::steady_clock;
    auto after = [](Clock::time_point from, double seconds) {
        return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    waitTimer_.cancel();
    while (!waiting_.empty()) {
        const auto now = Clock::now();
        const bool globalFree = failures_ + checksInProgress_ < backoff_->freeAttempts;
        const auto globalDue = globalFree ? now : std::max(now, after(lastCheck_, backoff_->globalInterval));
        auto best = waiting_.end();
        std::optional<Clock::time_point> wake; // when a held check may next be startable
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            const Source& source = sources_[it->attempt->source];
            Clock::time_point due = now;
            if (source.wrongInARow + source.checking >= backoff_->freeAttempts) {
                if (source.checking > 0) continue; // its own check in progress settles first
                due = std::max(now, after(source.lastFailure, backoff_->delay(source.wrongInARow)));
            }
            if (!wake || due < *wake) wake = due;
            if (due > now) continue;
            if (best == waiting_.end()) {
                best = it;
                continue;
            }
            // A source owed a turn goes first among equals, the one owed longest first.
            auto order = [](const Source& s) {
                return std::tuple(s.standing(), !s.owedSince, s.owedSince.value_or(Clock::time_point{}), s.lastTurn);
            };
            if (order(source) < order(sources_[best->attempt->source])) best = it;
        }
        if (best == waiting_.end() || globalDue > now) {
            if (!wake) return;
            const double wait = std::chrono::duration<double>(std::max(*wake, globalDue) - now).count();
            waitTimer_ = queue_->postAfter(wait, [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->startChecks();
            });
            return;
        }
        Waiting next = std::move(*best);
        waiting_.erase(best);
        Source& source = sources_[next.attempt->source];
        --source.waiting;
        ++source.checking;
        source.lastTurn = ++checksStarted_;
        source.owedSince.reset(); // its turn came
        source.owed = 0;
        next.attempt->checking = true;
        next.attempt->started = true;
        ++checksInProgress_;
        lastCheck_ = now;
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
    const auto held = std::erase_if(waiting_, [&](const Waiting& w) { return w.attempt == attempt; });
    const bool wrongCode = !attempt->answered && error && error->isKeyMismatch();
    const auto found = live_.find(connection);
    const bool stopped = found == live_.end(); // stopped: not counted
    // A key exchange its peer began and never finished; one the server held waiting its turn is
    // not the peer's doing, however it ended (left, reset for lack of room or time).
    const bool unfinished = !stopped && !wrongCode && !attempt->ready && !attempt->answered && !attempt->refused &&
                            !attempt->held && found->second->keyExchangeStarted();
    if (!stopped) live_.erase(found);
    if (backoff_) {
        // Turned away by the server before its check began (no room, or held past its time), not
        // by its peer's leaving: the source's next check is owed a turn.
        const bool timedOut = error && !error->isTLS() && error->code() == ETIMEDOUT;
        const bool turnedAway =
            !attempt->started && !stopped && !wrongCode && (attempt->refused || (attempt->held && timedOut));
        const bool counted = (wrongCode || unfinished) && !stopped;
        // Only what is worth remembering makes a record: a record made for nothing could push
        // out one that matters.
        const auto known = sources_.find(attempt->source);
        if (known != sources_.end() || counted || turnedAway) {
            Source& source = known != sources_.end() ? known->second : sourceFor(attempt->source, !counted);
            source.waiting -= int(held);
            const auto now = std::chrono::steady_clock::now();
            if (counted) {
                ++source.wrongInARow;
                source.lastFailure = source.lastEvent = now;
            }
            if (turnedAway) {
                if (!source.owedSince) source.owedSince = source.lastEvent = now;
                ++source.owed;
            }
            forgetIfIdle(attempt->source);
        }
    }
    if (wrongCode && !stopped) {
        ++failures_;
        if (onFailedAttempt) onFailedAttempt(failures_);
    }
    settleKeyCheck(*attempt);
}

} // namespace veltrik

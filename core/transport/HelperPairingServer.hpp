#pragma once

#include "core/dispatch/SerialQueue.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/HelperCrypto.hpp"
#include "core/transport/HelperListener.hpp"
#include "core/transport/SecretBytes.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace veltrik {

// Wrong codes are counted per source (HelperListener::sourceOf: an address, an IPv6 /64, a
// link-local address with its scope), and so is a key exchange that its peer began and never
// finished (held back half-way): it costs its source as a wrong code would, though the owner hears
// of no wrong code. A whole key exchange that the server held waiting its turn costs nothing, however
// it ends. After `freeAttempts` such codes in a row from a source, each further code from it is
// checked alone, once firstDelay · 2^(wrong codes − freeAttempts) seconds (at most maxDelay) have
// passed since its last wrong code, however early its connection was opened; a right code ends that
// source's row only. Across all sources, once the server has seen `freeAttempts` wrong codes, checks
// start at most one per `globalInterval`, so many addresses together cannot guess fast either. No
// check waits longer than `maxHold` for its turn, less than a controller waits for its answer: it is
// then reset unchecked, so the controller may try again.
//
// A source whose check the server turned away unchecked (held past maxHold, or pushed out of a
// full line) is owed a turn: its next check goes before those of sources of the same standing
// that are owed none, and each check of its turned away since its last turn makes up for one wrong
// code of its row in its standing (never for its checks waiting), so a user who once mistyped the
// code and was turned away stands as a guess from a new address does, and goes first. A guess
// from an address never seen before is owed nothing, so guessers that use each address once,
// however many, cannot keep a user out who tries again; the rate of checks stays what the interval
// above allows, and a source's own back-off still holds its checks.
//
// What is known of a source is forgotten once nothing has happened from it for `forgetAfter`
// seconds, at least as long as its free attempts take at the longest delay, so that waiting for
// it gives a guesser no more guesses than its back-off would.
struct HelperPairingBackoff {
    std::int64_t freeAttempts = 5;
    double firstDelay = 1;
    double maxDelay = 30;
    double globalInterval = 1;
    double maxHold = 10;
    double forgetAfter = 600;
    // Seconds an attempt waits after `failures` wrong codes.
    double delay(std::int64_t failures) const;
};

// Pairing while it is open: a TLS listener keyed by the six-digit code. A controller that knows
// the code says pairHello and is answered with pairWelcome, which carries the helper key sealed
// for it. A handshake that offered the pairing identity and failed on the key is a wrong code;
// anything else that fails (not TLS, another identity, a protocol error, a timeout) is not.
class HelperPairingServer : public std::enable_shared_from_this<HelperPairingServer> {
    struct PrivateTag {};

public:
    using Backoff = HelperPairingBackoff;

    static std::shared_ptr<HelperPairingServer> make(std::string code, ByteView helperKey, std::string helperID,
                                                     std::string macName, std::optional<Backoff> backoff = Backoff{});
    HelperPairingServer(PrivateTag, std::string code, ByteView helperKey, std::string helperID, std::string macName,
                        std::optional<Backoff> backoff);
    ~HelperPairingServer();
    HelperPairingServer(const HelperPairingServer&) = delete;
    HelperPairingServer& operator=(const HelperPairingServer&) = delete;

    // Called on the pairing queue with the controller's device name once its welcome has been
    // handed to the network (never when it could not be sent).
    std::function<void(const std::string& deviceName)> onPaired;
    // Called on the pairing queue before a welcome goes out, so the owner can make sure the key it
    // hands over is kept; a reason instead refuses the controller with pairFailed(reason).
    std::function<std::optional<std::string>()> beforeWelcome;
    // Called on the pairing queue with the number of wrong codes so far, after each one.
    std::function<void(std::int64_t failures)> onFailedAttempt;
    // The owner's log, for the listener's summaries of refused handshakes. Set before start().
    std::function<void(const std::string& line)> log;

    // Listens (port 0: any free port) and advertises the service; returns the bound port. Throws
    // the listener's errors. Set the callbacks first. A stopped server is not started again.
    std::uint16_t start(std::int64_t port, std::optional<BonjourService> service);
    // Stops listening at once and ends every pairing connection; from any thread.
    void stop();
    // Hands the listener a connected socket as if accepted from `host` (HelperListener::adopt).
    void adopt(int fd, std::string host);

    const std::string& helperID() const { return helperID_; }
    const std::string& macName() const { return macName_; }
    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
    // Wrong codes since the server was made; read on the queue.
    std::int64_t failures() const { return failures_; }
    // Wrong codes from the address's source since its last right one; read on the queue.
    std::int64_t wrongInARow(const std::string& address) const;
    // Whether the address's source is owed a turn for a check turned away unchecked; read on the queue.
    bool owedATurn(const std::string& address) const;
    // Key checks waiting their turn, over all sources or from the address's source; read on the queue.
    std::size_t waitingChecks() const { return waiting_.size(); }
    std::size_t waitingChecks(const std::string& address) const;
    // What wrong codes are counted by (HelperListener::sourceOf).
    static std::string sourceOf(const std::string& address);
    // Key checks held back at most, over all sources. From one source no more wait than the listener
    // lets it have handshakes (HelperListener::maxHandshakesPerPeer).
    //
    // A source's standing is its wrong codes in a row plus its checks waiting or running: what its row
    // would be if they all failed, less a wrong code for each check turned away since its last turn. Of the checks that may start, the one from the source with the
    // lowest standing starts first, and sources of equal standing take turns (the one whose last
    // check started longest ago first). When all places are taken, the newest check of the source
    // with the highest standing, then the most checks waiting, gives way to one from a source that
    // stands lower (one owed a turn stands below every one owed none); one that cannot be placed is
    // turned away unchecked with a reset, never as a wrong code.
    static constexpr std::size_t maxWaitingChecks = 256;
    // Sources with a row of wrong codes remembered at most. Past it, the record least worth keeping
    // goes: one owed nothing before one owed a turn, then the shortest row of wrong codes, then the
    // one quiet longest. Pushing out a record with a row of wrong codes thus takes this many other
    // sources with rows as long, and a guesser with that many addresses is already held to the rate
    // over all sources, which no record's loss changes.
    static constexpr std::size_t maxRememberedSources = 4096;
    // Sources owed a turn and nothing else remembered at most, apart from the above, so that turning
    // guesses away never pushes out a row; past it, the one owed longest goes. Any guess turned away
    // leaves such a record, so a user's debt outlives this many turned away after it.
    static constexpr std::size_t maxOwedOnlySources = 16384;
    // Sources remembered now; read on the queue.
    std::size_t rememberedSources() const { return sources_.size(); }

private:
    struct Attempt;
    void accept(const std::shared_ptr<HelperConnection>& connection);
    void reply(Attempt& attempt, HelperConnection& connection, const HelperMessage& message);
    void ended(const std::shared_ptr<Attempt>& attempt, HelperConnection* connection,
               const std::optional<NetworkError>& error);
    void holdKeyCheck(const std::shared_ptr<Attempt>& attempt, std::function<void()> proceed);
    void settleKeyCheck(Attempt& attempt);
    bool makeRoomFor(const std::string& source);
    void startChecks();
    void forgetIfIdle(const std::string& source);
    struct Source;
    Source& sourceFor(const std::string& source, bool owedOnly = false);

    std::string code_;
    const SecretBytes helperKey_;
    const std::string helperID_;
    const std::string macName_;
    const std::optional<Backoff> backoff_;
    const std::shared_ptr<SerialQueue> queue_;

    std::mutex listenerLock_; // guards listener_ and stopped_: start and stop may run on any thread
    std::shared_ptr<HelperListener> listener_;
    bool stopped_ = false;

    // On the queue only.
    std::map<HelperConnection*, std::shared_ptr<HelperConnection>> live_;
    std::int64_t failures_ = 0;
    struct Source {
        std::int64_t wrongInARow = 0;
        std::chrono::steady_clock::time_point lastFailure{};
        // When a check of its was last turned away unchecked, while it is owed a turn for that.
        std::optional<std::chrono::steady_clock::time_point> owedSince;
        std::int64_t owed = 0; // its checks turned away unchecked since its last turn
        std::chrono::steady_clock::time_point lastEvent{}; // its last wrong code or check turned away
        int checking = 0;
        int waiting = 0;
        std::uint64_t lastTurn = 0; // when its last check started, in checks started; 0: never
        std::int64_t standing() const { return wrongInARow - std::min(owed, wrongInARow) + checking + waiting; }
        bool idle() const { return checking == 0 && waiting == 0; }
        bool owedOnly() const { return idle() && wrongInARow == 0 && owedSince; }
    };
    std::map<std::string, Source, std::less<>> sources_; // sources with wrong codes, debts or checks
    struct Waiting {
        std::shared_ptr<Attempt> attempt;
        std::function<void()> proceed;
    };
    std::deque<Waiting> waiting_; // key checks held back, in arrival order
    int checksInProgress_ = 0;
    std::uint64_t checksStarted_ = 0;
    std::uint64_t recordsMade_ = 0;
    std::chrono::steady_clock::time_point lastCheck_{}; // when the last check started
    Timer waitTimer_;
};

} // namespace veltrik

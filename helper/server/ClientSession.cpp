// A client session: creation, the dispatch of the controller's messages, the replies, and ending.
#include "helper/server/ClientSession.hpp"

#include "core/model/HelperNetwork.hpp"
#include "core/model/HelperProtocol.hpp"
#include "core/base/HostClock.hpp"
#include "core/model/RemoteAccessFeatures.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/video/BigUIExternalChange.hpp"
#include "helper/base/Console.hpp"
#include "helper/control/BigUI.hpp"
#include "helper/control/InputInjector.hpp"
#include "helper/control/WindowController.hpp"
#include "helper/server/FreedMemory.hpp"
#include "helper/server/HelperServer.hpp"
#include "helper/server/SessionText.hpp"
#include "helper/smart/SmartPlanner.hpp"
#include "helper/smart/SmartSelector.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>

namespace veltrik {

namespace {

// Carries out a controller's messages and sends back the answers. The connection delivers each
// message to handle(), which acts directly or posts slow work to a worker and window commands to
// the main thread; worker results come back through reply(), which sends them from the session's
// queue. A hello records the device and codec and starts streaming, and the address and permission
// messages are withheld until it has arrived. Callbacks hold the session weakly and posted steps
// check closed() again, since a session can end while work is under way. end() sends a bye with a
// deadline, and waitForGoodbye() waits for its outcome.
constexpr double bigUIRestartDelay = 1.2;
// A closing bye that the peer does not take within this time is given up.
constexpr double byeDeadline = 2.0;
// A key frame asked for that has not come out by then no longer holds back the next request.
constexpr double keyframeTimeout = 1.0;

// The answer when a selection could not be carried out: no method, and a text telling the user
// which permission to grant. It also serves when there is no selector at all.
SmartSelectResult accessibilityMissingResult() {
    SmartSelectResult result;
    result.method = SmartSelectResult::Method::none;
    result.detail = "Allow Accessibility for Quorvantel Helper.";
    return result;
}

} // namespace

std::shared_ptr<ClientSession> ClientSession::make(std::shared_ptr<HelperConnection> connection,
                                                   const std::shared_ptr<HelperServer>& server, bool viaRelay) {
    HelperLinkKind kind = HelperLinkKind::remote;
    if (!viaRelay)
        kind = HelperNetwork::isRemoteHost(connection->remoteHost().value_or("")) ? HelperLinkKind::remote
                                                                                  : HelperLinkKind::local;
    return std::make_shared<ClientSession>(PrivateTag{}, std::move(connection), server, kind);
}

ClientSession::ClientSession(PrivateTag, std::shared_ptr<HelperConnection> connection,
                             const std::shared_ptr<HelperServer>& server, HelperLinkKind kind)
    : connection_(std::move(connection)), server_(server), queue_(server->queue()), services_(server->services()),
      planner_(services_->makePlanner ? services_->makePlanner() : nullptr), rate_(kind) {
    // A copy of the rate's value, so whoever changes rate_ must copy it again, as handleLinkReport
    // does.
    bitrate_ = rate_.bitrate;
    if (planner_) planner_->log = [](std::string_view line) { debugLog(line); };
}

ClientSession::~ClientSession() = default;

ClientSession::ReturnFreedPages::~ReturnFreedPages() { FreedMemory::returnFreePages(); }

// Separate from the constructor because weak_from_this() yields a usable pointer only once a
// shared_ptr owns the session. The callbacks are weak: the session owns the connection, and a
// strong pointer back would keep both alive. All of them are set before the connection starts, so
// the first message already finds its handler.
void ClientSession::start() {
    std::weak_ptr<ClientSession> weak = weak_from_this();
    // Read by commits on this queue, where the mapping changes.
    if (planner_)
        planner_->inputMapping = [weak] {
            auto self = weak.lock();
            return self ? self->currentMapping_ : HelperDisplayMapping{};
        };
    if (planner_)
        planner_->currentPicture = [weak]() -> std::pair<PixelBufferRef, HelperDisplayMapping> {
            auto self = weak.lock();
            if (!self) return {};
            return self->pictureForRecognition();
        };
    connection_->onMessage = [weak](const HelperMessage& message) {
        if (auto self = weak.lock()) self->handle(message);
    };
    connection_->onRejectedFrame = [](const HelperWireError& error, std::uint32_t frameLength) {
        categoryLog("Session", SessionText::rejectedFrame(error, frameLength));
    };
    connection_->onClose = [weak](const std::optional<NetworkError>& error) {
        if (auto self = weak.lock()) self->onConnectionClosed(error ? error->description() : "");
    };
    connection_->start();
}

void ClientSession::onConnectionClosed(const std::string& error) {
    debugLog("Session closed " + error);
    // Closing is posted rather than done inside the connection's callback, and the shared pointer
    // keeps the session alive until it has run.
    queue_->post([self = shared_from_this()] { self->close(); });
}

void ClientSession::send(const HelperMessage& message) { connection_->send(message); }

// For results that come from other threads. closed() is asked when the posted step runs, not when
// the result arrives, so an answer that finishes after the end of the session is dropped.
void ClientSession::reply(HelperMessage message) {
    queue_->post([self = shared_from_this(), message = std::move(message)] {
        if (!self->closed()) self->send(message);
    });
}

void ClientSession::handle(const HelperMessage& message) {
    std::visit(
        [this](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, HelperMessage::ClientHello>) {
                handleHello(m.hello);
            } else if constexpr (std::is_same_v<T, HelperMessage::Input>) {
                auto server = server_.lock();
                if (server && server->options.logInput) debugLog("input " + SessionText::describe(m.event));
                // Events with a non-finite number are dropped here and never reach the injector.
                // The log line comes first, so with logging on they can still be seen.
                if (injector_ && SessionText::isFinite(m.event)) injector_->handle(m.event);
            } else if constexpr (std::is_same_v<T, HelperMessage::Configure>) {
                handleConfigure(m.maxVideoWidth, m.maxVideoHeight, m.maxFPS);
            } else if constexpr (std::is_same_v<T, HelperMessage::Ping>) {
                // Returns the client's own time untouched beside the helper's clock, so the client
                // can work out the round trip from its own clock alone.
                send(HelperMessage{HelperMessage::Pong{m.id, m.clientTime, HostClock::now()}});
            } else if constexpr (std::is_same_v<T, HelperMessage::Bye>) {
                // Set before the cancel, so that the closing it sets off already finds the reason.
                endKind_ = SessionEndKind::userEnded;
                connection_->cancel();
            } else if constexpr (std::is_same_v<T, HelperMessage::WindowCommand>) {
                handleWindowCommand(m.command);
            } else if constexpr (std::is_same_v<T, HelperMessage::LinkReport>) {
                handleLinkReport(m.rttMs, m.remote);
            } else if constexpr (std::is_same_v<T, HelperMessage::SmartSelect>) {
                handleSmartSelect(m.command);
            } else if constexpr (std::is_same_v<T, HelperMessage::SetBigUI>) {
                handleSetBigUI(m.level);
            } else if constexpr (std::is_same_v<T, HelperMessage::SmartContext>) {
                std::weak_ptr<ClientSession> weak = weak_from_this();
                // Recognition is slow, so it runs on a worker. The hint is copied because the
                // message may be gone by then, and a session that has ended in the meantime is
                // simply skipped.
                services_->userInitiated->post([weak, hint = m.appHint] {
                    auto self = weak.lock();
                    if (!self || !self->planner_) return;
                    const auto frame = self->pictureForRecognition().first;
                    auto [appName, text] = self->planner_->context(hint, frame);
                    self->reply(HelperMessage{HelperMessage::SmartContextResult{std::move(appName), std::move(text)}});
                });
            } else if constexpr (std::is_same_v<T, HelperMessage::SmartPlan>) {
                debugLog("smart plan " + m.command.summary());
                std::weak_ptr<ClientSession> weak = weak_from_this();
                // The mapping is copied now, on the calling thread, because it can change while
                // the worker runs.
                services_->userInitiated->post([weak, command = m.command, current = currentMapping_] {
                    auto self = weak.lock();
                    if (!self || !self->planner_) return;
                    // The words' places are in the pixels of the picture they were read from.
                    auto [frame, mapping] = self->pictureForRecognition();
                    // With no picture there are no recognised words to place, so the mapping from
                    // the time of the request is used instead.
                    if (!frame) mapping = current;
                    auto plan = self->planner_->plan(command, mapping, frame);
                    self->reply(HelperMessage{HelperMessage::SmartPlanResult{std::move(plan)}});
                });
            } else if constexpr (std::is_same_v<T, HelperMessage::SmartCommit>) {
                if (!planner_) return;
                std::weak_ptr<ClientSession> weak = weak_from_this();
                // Unlike planning, a commit is started directly, since the planner's inputMapping
                // callback reads currentMapping_ where it is changed. The result may come later
                // and goes through reply().
                planner_->commit(m.id, std::int64_t(m.start), std::int64_t(m.end), injector_,
                                 [weak](const SmartSelectResult& result) {
                                     if (auto self = weak.lock())
                                         self->reply(HelperMessage{HelperMessage::SmartSelectResult{result}});
                                 });
            } else if constexpr (std::is_same_v<T, HelperMessage::PermissionAction>) {
                permissionsLog(std::string("iPad asked: ") + caseName(m.action));
                auto server = server_.lock();
                if (server && server->onPermissionAction) server->onPermissionAction(m.action);
            } else if constexpr (std::is_same_v<T, HelperMessage::RequestKeyframe>) {
                handleRequestKeyframe();
            }
            // Every other message is the helper's own or belongs to pairing: ignored.
        },
        message.value);
}

void ClientSession::handleHello(const HelperClientHello& received) {
    HelperClientHello hello = received;
    // Replaced before it is stored, so the log line below and the source name in handleSetBigUI
    // both use the processed text and not the peer's raw one.
    hello.deviceName = SessionText::peerText(hello.deviceName);
    hello_ = hello;
    {
        std::lock_guard hold(lock_);
        // The first entry of the client's list wins; an empty list means H.264.
        codec_ = hello.codecs.empty() ? HelperVideoCodec::h264 : hello.codecs.front();
    }
    debugLog("Hello from " + hello.deviceName + " codecs " + SessionText::describe(hello.codecs) + " max " +
             SessionText::number(std::int64_t(hello.maxVideoWidth)) + "x" +
             SessionText::number(std::int64_t(hello.maxVideoHeight)));
    // The hello is stored by now, which sendHelperAddresses() needs: it sends nothing without one.
    startStreaming(hello.maxVideoWidth, hello.maxVideoHeight);
    sendHelperAddresses();
}

void ClientSession::handleConfigure(std::uint32_t maxWidth, std::uint32_t maxHeight, std::uint8_t maxFPS) {
    // 0 means no wish and gives 60; anything higher is capped: 30 stays 30, 120 becomes 60.
    maxFPS_ = maxFPS == 0 ? 60 : std::min<std::int64_t>(maxFPS, 60);
    startStreaming(maxWidth, maxHeight);
}

void ClientSession::handleLinkReport(float rttMs, bool remote) {
    {
        std::lock_guard hold(lock_);
        rate_.recordRTT(double(rttMs));
        // A report can only turn a local link into a remote one. One with remote false changes
        // nothing but the round-trip record, and a link that is already remote is not set again.
        if (remote && rate_.kind == HelperLinkKind::local) {
            rate_.setKind(HelperLinkKind::remote);
            bitrate_ = rate_.bitrate;
        }
    }
    if (auto encoder = currentEncoder()) encoder->setBitrate(int(bitrate_));
}

void ClientSession::handleWindowCommand(const HelperWindowCommand& command) {
    auto server = server_.lock();
    if (server && server->options.logInput) debugLog("window " + SessionText::describe(command));
    // Checked before posting, so the main thread never sees a command with non-finite numbers.
    if (!SessionText::isFinite(command)) return;
    std::weak_ptr<ClientSession> weak = weak_from_this();
    services_->main->post([weak, command] {
        auto self = weak.lock();
        // Both checks belong here and not before the post: the session may have closed while the
        // command waited for the main thread.
        if (self && !self->closed() && self->windowControl_) self->windowControl_->handle(command);
    });
}

void ClientSession::handleSmartSelect(const SmartVoiceCommand& command) {
    debugLog("smart select " + command.summary());
    std::weak_ptr<ClientSession> weak = weak_from_this();
    // Text recognition and the selector's waits run on a worker, never on the main thread, with or
    // without the accessibility permission.
    services_->userInitiated->post([weak, command] {
        auto self = weak.lock();
        if (!self) return;
        const auto frame = self->pictureForRecognition().first;
        const auto& services = *self->services_;
        // Handed to the selector as its callback; it holds the session weakly, so a late result
        // for an ended session goes nowhere.
        auto answer = [weak](const SmartSelectResult& result) {
            if (auto self = weak.lock()) self->reply(HelperMessage{HelperMessage::SmartSelectResult{result}});
        };
        if (!services.selector) return answer(accessibilityMissingResult());
        if (!services.accessibilityTrusted()) {
            // Without the permission, the words are looked for in the picture alone. If that finds
            // nothing, the user is told about the permission instead of getting a bare failure.
            auto found = services.selector->selectByOCR(command, frame);
            return answer(found ? *found : accessibilityMissingResult());
        }
        services.selector->select(command, frame, answer);
    });
}

void ClientSession::handleSetBigUI(std::uint8_t level) {
    // Levels run from 0 to 2, so a request for 5 is treated as 2.
    const std::uint8_t capped = std::min<std::uint8_t>(level, 2);
    const std::string source = hello_ ? hello_->deviceName : "device";
    std::weak_ptr<ClientSession> weak = weak_from_this();
    // The answer arrives through a callback, possibly after the session has gone, and bigUIAnswer
    // brings it back to the session's queue.
    services_->bigUI->request(capped, source, [weak](std::uint8_t level, std::string note, bool changed) {
        if (auto self = weak.lock()) self->bigUIAnswer(level, std::move(note), changed);
    });
}

void ClientSession::bigUIAnswer(std::uint8_t level, std::string note, bool changed) {
    queue_->post([self = shared_from_this(), level, note = std::move(note), changed] {
        if (self->closed()) return;
        // The status goes out before the restart is scheduled and is sent even when nothing
        // changed, so each request that gets an answer is reported to the client.
        self->send(HelperMessage{HelperMessage::BigUIStatus{level, note}});
        if (changed) self->restartLater();
    });
}

// The counterpart of bigUIAnswer for a change that the client did not ask for: it reports level 0
// with a fixed text and restarts the stream in any case. It acts directly, without posting to the
// queue.
void ClientSession::externalDisplayChange() {
    if (closed()) return;
    send(HelperMessage{HelperMessage::BigUIStatus{0, std::string(BigUIExternalChange::message)}});
    restartLater();
}

void ClientSession::restartLater() {
    // Takes the size limits as they are now; the restart uses these after the delay of 1.2
    // seconds, provided the session is still open.
    const auto noted = lastMax_;
    std::weak_ptr<ClientSession> weak = weak_from_this();
    services_->schedule(*queue_, bigUIRestartDelay, SessionDelay::bigUIRestart, [weak, noted] {
        auto self = weak.lock();
        if (self && !self->closed()) self->startStreaming(noted.first, noted.second);
    });
}

void ClientSession::handleRequestKeyframe() {
    auto encoder = currentEncoder();
    // Checked before anything is marked: otherwise a request without an encoder would hold back
    // the next ones for a second.
    if (!encoder) return;
    const double now = HostClock::now();
    {
        std::lock_guard hold(lock_);
        // Requests while a key frame is on its way are one request.
        if (keyframeOutstanding_ && now - keyframeAskedAt_ < keyframeTimeout) return;
        keyframeOutstanding_ = true;
        // Starts the window anew. Asked at 10.0, a request at 10.5 is swallowed while the key
        // frame is outstanding, but one at 11.0 passes, as 1.0 is not below the timeout.
        keyframeAskedAt_ = now;
    }
    // Called with the lock released, so the encoder's work never runs under it.
    encoder->requestKeyframe();
    serveKeyframe(encoder);
}

void ClientSession::end(std::string reason, SessionEndKind kind) {
    auto self = shared_from_this();
    // Posted ahead of the close at the end of this method, so that closing finds the kind. A
    // session that has already closed keeps the kind it ended with.
    queue_->post([self, kind] {
        if (!self->closed()) self->endKind_ = kind;
    });
    // Weak, because this pointer goes into a completion that the connection itself holds; a strong
    // one could keep the connection alive through its own callback.
    std::weak_ptr<HelperConnection> connection = connection_;
    {
        std::lock_guard hold(goodbye_->lock);
        // Marked before the send, so a waitForGoodbye() that follows end() cannot mistake the bye
        // for one never sent.
        goodbye_->sent = true;
    }
    // Can run twice, from the send's completion and from the deadline; the second call sets the
    // same flag again and does no harm. It captures goodbye_ and not the session.
    const auto settle = [goodbye = goodbye_] {
        std::lock_guard hold(goodbye->lock);
        goodbye->settled = true;
        goodbye->done.notify_all();
    };
    connection_->send(HelperMessage{HelperMessage::Bye{std::move(reason)}},
                      [connection, settle](const std::optional<NetworkError>&) {
                          if (auto c = connection.lock()) c->cancel();
                          settle();
                      });
    // A peer that stops reading never completes the send; the bye is then given up.
    services_->schedule(*queue_, byeDeadline, SessionDelay::byeDeadline, [connection = connection_, settle] {
        connection->cancel();
        settle();
    });
    queue_->post([self] { self->close(); });
}

// True at once when no bye was ever sent, else as soon as it is settled; false if that has not
// happened after 2 + 1 = 3 seconds. Settled covers a bye that was given up, so true does not mean
// that the peer has read it.
bool ClientSession::waitForGoodbye() const {
    // The session's own deadline gives the bye up first; this bound is for a deadline that never
    // fires (a stand-in clock).
    std::unique_lock hold(goodbye_->lock);
    return goodbye_->done.wait_for(hold, std::chrono::duration<double>(byeDeadline + 1),
                                   [&] { return !goodbye_->sent || goodbye_->settled; });
}

void ClientSession::sendHelperAddresses() {
    if constexpr (!RemoteAccessFeatures::tailscaleEnabled) return;
    // Clients with an older protocol version get nothing, as the message is newer than what they
    // speak.
    if (closed() || !hello_ || hello_->protocolVersion < HelperProtocol::helperAddressesVersion) return;
    auto server = server_.lock();
    if (!server) return;
    const auto info = server->tailscaleInfo();
    // An address or name that is not known goes out as an empty text; the message is sent all the
    // same.
    send(HelperMessage{HelperMessage::HelperAddresses{info.ipv4.value_or(""), info.dnsName.value_or("")}});
}

// Sends the whole current state, not a change, so repeating it is harmless. Before the hello the
// client's version is unknown, so nothing is sent.
void ClientSession::sendPermissionState() {
    if (closed() || !hello_ || hello_->protocolVersion < HelperProtocol::permissionStateVersion) return;
    auto server = server_.lock();
    if (!server) return;
    send(HelperMessage{HelperMessage::PermissionState{server->permissions()}});
}

} // namespace veltrik

/*
 * Accepts encrypted connections and keeps one current client session, the newest. Connections come
 * from the main listener, or through a loopback listener that the Tailscale relay and the cloud
 * relay bridges feed. Both go through accept, wait in handshaking_ for the TLS handshake, and
 * reach admit, which ends the current session and starts the new one. The listeners share queue_,
 * on which session_, handshaking_ and stopped_ are used; ports, bridges and the info records have
 * locks of their own. stop takes this down again and waits for the session to close.
 */
#include "helper/server/HelperServer.hpp"

#include "core/model/HelperNetwork.hpp"
#include "core/model/HelperProtocol.hpp"
#include "core/model/HelperReconnectPolicy.hpp"
#include "core/model/RemoteAccessFeatures.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/HelperListener.hpp"
#include "core/transport/HelperPairing.hpp"
#include "helper/base/Console.hpp"
#include "helper/control/BigUI.hpp"
#include "helper/relay/TailscaleRelay.hpp"
#include "helper/server/ClientSession.hpp"
#include "helper/server/FreedMemory.hpp"
#include "relay/RelayBridge.hpp"
#include "relay/RelayDialer.hpp"

#include <vector>

namespace veltrik {

namespace {
constexpr double relayDialTimeout = 35.0;
// Dials and bridges of the cloud relay at once.
constexpr std::size_t maxCloudRelays = 4;
}

HelperServer::Status HelperServer::Status::idle() {
    Status status;
    status.capture = "none";
    return status;
}

std::shared_ptr<HelperServer> HelperServer::make(HelperIdentity identity, HelperOptions options, std::string macName,
                                                 StreamingServices services) {
    FreedMemory::returnLargeBlocksAtOnce();
    return std::make_shared<HelperServer>(PrivateTag{}, std::move(identity), std::move(options), std::move(macName),
                                          std::move(services));
}

HelperServer::HelperServer(PrivateTag, HelperIdentity identity_, HelperOptions options_, std::string macName_,
                           StreamingServices services)
    : identity(std::move(identity_)), options(std::move(options_)), macName(std::move(macName_)),
      queue_(std::make_shared<SerialQueue>("veltrik.server")),
      services_(std::make_shared<const StreamingServices>(std::move(services))) {}

HelperServer::~HelperServer() = default;

std::uint16_t HelperServer::start(std::uint16_t port, bool advertise) {
    auto& bigUI = services_->bigUI;
    std::weak_ptr<HelperServer> weak = weak_from_this();
    // The change may be reported on another thread, so it is passed to queue_, where session_ may
    // be read. The weak pointer is locked again there because the server can go away while the
    // item waits.
    bigUI->setOnExternalChange([weak] {
        auto server = weak.lock();
        if (!server) return;
        server->queue_->post([weak] {
            auto server = weak.lock();
            if (server && server->session_) server->session_->externalDisplayChange();
        });
    });
    {
        std::lock_guard hold(bigUI->lock);
        // The flag lives in bigUI, so a further server using the same one does not register twice.
        if (!bigUI->watching) {
            bigUI->watching = true;
            bigUI->registerDisplayReconfiguration();
        }
    }

    std::optional<HelperListener::Service> service;
    if (advertise) service = HelperListener::Service{macName, std::string(HelperProtocol::serviceType)};
    const auto psk = HelperPairing::sessionPSK(identity.key);
    auto listener = HelperListener::make(psk, HelperProtocol::sessionIdentity, port, service, queue_);
    listener->onConnection = [weak](std::shared_ptr<HelperConnection> connection) {
        if (auto server = weak.lock()) server->accept(connection, false);
    };
    // Refused handshakes leave a trace, summed up so that a flood cannot flood the log.
    listener->log = [](const std::string& line) { categoryLog("Server", line); };
    listener->onFailure = [weak](const NetworkError& error) {
        auto server = weak.lock();
        if (!server) return;
        categoryLog("Server", "listener failed: " + error.description());
        if (server->onListenerFailure) server->onListenerFailure(error);
    };
    // Stored before it starts, so that stop can find it from the moment the port is open. If start
    // throws, the listener is taken out again and the caller gets the error.
    queue_->runSync([&] { listener_ = listener; });
    std::uint16_t bound;
    try {
        bound = listener->start();
    } catch (...) {
        queue_->runSync([&] { listener_.reset(); });
        throw;
    }
    startRelayTarget(bound);
    return bound;
}

// Opens the second listener, through which relayed sessions come in. A failure to open it is kept
// in relayProblem_ and leaves the port at 0, while the session listener goes on without it.
void HelperServer::startRelayTarget(std::uint16_t sessionPort) {
    std::weak_ptr<HelperServer> weak = weak_from_this();
    std::shared_ptr<HelperListener> target;
    try {
        // Only the relay bridge on this machine feeds it, so it listens on loopback alone.
        target = HelperListener::make(HelperPairing::sessionPSK(identity.key), HelperProtocol::sessionIdentity, 0,
                                      std::nullopt, queue_, HelperListener::loopbackOnly);
        target->onConnection = [weak](std::shared_ptr<HelperConnection> connection) {
            // The flag marks the session as relayed. Its peer is the bridge on this machine, so
            // the address alone does not tell where the client is.
            if (auto server = weak.lock()) server->accept(connection, true);
        };
        target->log = [](const std::string& line) { categoryLog("Server", "relay target: " + line); };
        target->onFailure = [weak](const NetworkError& error) {
            auto server = weak.lock();
            if (!server) return;
            {
                // Nothing listens there any more: new offers are refused, not bridged into a void.
                std::lock_guard hold(server->portLock_);
                server->relayTargetPort_ = 0;
            }
            server->setRelayProblem(error.description());
        };
        // Port 0 was asked for, so the system picks a free one, and start returns it.
        const std::uint16_t port = target->start();
        queue_->runSync([&] { relayTarget_ = target; });
        // Published last, since a nonzero port tells the relays that the listener is ready.
        std::lock_guard hold(portLock_);
        relayTargetPort_ = port;
    } catch (const std::exception& e) {
        setRelayProblem(e.what());
        return;
    }
    if constexpr (RemoteAccessFeatures::tailscaleEnabled) {
        auto relay = TailscaleRelay::make(std::uint16_t(sessionPort + 2), [weak]() -> std::uint16_t {
            // Read through a function, so the relay sees the port as it is when it asks: 0 once
            // the listener has failed.
            auto server = weak.lock();
            return server ? server->relayTargetPort() : 0;
        });
        auto problem = relay->start();
        std::lock_guard hold(portLock_);
        relayProblem_ = std::move(problem);
        tailscaleRelay_ = std::move(relay);
    }
}

void HelperServer::setRelayProblem(const std::string& description) {
    {
        std::lock_guard hold(portLock_);
        relayProblem_ = "relay: " + description;
    }
    debugLog("relay: " + description);
}

void HelperServer::accept(const std::shared_ptr<HelperConnection>& connection, bool viaRelay) {
    if (stopped_) {
        connection->cancel();
        return;
    }
    // A connection counts only once its TLS handshake has completed: a bare TCP connect, or a peer
    // without the key, ends nothing.
    handshaking_.insert(connection);
    std::weak_ptr<HelperServer> weak = weak_from_this();
    std::weak_ptr<HelperConnection> weakConnection = connection;
    connection->onReady = [weak, weakConnection, viaRelay] {
        auto server = weak.lock();
        auto connection = weakConnection.lock();
        if (server && connection) server->admit(connection, viaRelay);
    };
    connection->onClose = [weak, weakConnection](const std::optional<NetworkError>&) {
        auto server = weak.lock();
        auto connection = weakConnection.lock();
        if (server && connection) server->handshaking_.erase(connection);
    };
    // Started last, with its handlers in place, so a quick handshake or close is not missed.
    connection->start();
}

void HelperServer::admit(const std::shared_ptr<HelperConnection>& connection, bool viaRelay) {
    handshaking_.erase(connection);
    if (stopped_) {
        connection->cancel();
        return;
    }
    const std::string host = connection->remoteHost().value_or("");
    const char* link = viaRelay || HelperNetwork::isRemoteHost(host) ? "remote" : "local";
    debugLog("Connection from " + connection->remoteEndpoint() + (viaRelay ? " via Tailscale relay" : "") + " (" +
             link + ")");
    auto& bigUI = services_->bigUI;
    {
        std::lock_guard hold(bigUI->lock);
        ++bigUI->pendingRestore;
    }
    BigUI::log("pending restore cancelled (new session)");
    // Told to end before the new session is made. Its close may be reported later, when
    // sessionEnded no longer counts it as current.
    if (session_) session_->end(std::string(HelperReconnectPolicy::replacedReason), SessionEndKind::replaced);
    session_ = ClientSession::make(connection, shared_from_this(), viaRelay);
    session_->start();
}

void HelperServer::stop() {
    std::shared_ptr<HelperListener> listener, target;
    // Sets stopped_ on the queue, so an accept or admit that runs after this item cancels its
    // connection. The listeners are moved out here and cancelled outside the item.
    queue_->runSync([&] {
        stopped_ = true;
        listener = std::move(listener_);
        target = std::move(relayTarget_);
    });
    if (listener) listener->cancel();
    if (target) target->cancel();
    std::shared_ptr<TailscaleRelay> relay;
    {
        std::lock_guard hold(portLock_);
        // Taken out under the lock but stopped outside it, since the relay's port function takes
        // portLock_ too.
        relay = std::move(tailscaleRelay_);
    }
    if (relay) relay->stop();
    closeCloudBridges();
    // Waits for the session to have closed (stream stopped, held input's release queued): an owner
    // that stops and exits must not leave it closing on this queue while the process goes away.
    std::shared_ptr<ClientSession> ended;
    queue_->runSync([&] {
        for (const auto& connection : handshaking_) connection->cancel();
        handshaking_.clear();
        if (session_) {
            // It stays the current session until its close reports, which publishes the idle
            // record: the owner must not go on showing a controller that is gone.
            ended = session_;
            session_->end("Helper stopped", SessionEndKind::userEnded);
        }
    });
    // The close the end has queued may reach the queue after an item posted from here.
    if (ended && !queue_->isCurrent()) {
        // Each empty item lets those queued before it run, so the close gets its turn. The loop
        // ends once the session is closed or runSync returns false.
        while (!ended->closed() && queue_->runSync([] {})) {
        }
        // A bye queued behind a picture still being written goes out only once that has; an owner
        // that ends the process right after must not lose it.
        ended->waitForGoodbye();
    }
}

void HelperServer::closeCloudBridges() {
    std::vector<std::shared_ptr<RelayBridge>> bridges;
    {
        std::lock_guard hold(bridgeLock_);
        for (auto& [key, bridge] : cloudBridges_) bridges.push_back(bridge);
        // The map is emptied under the lock and the bridges closed outside it, because their close
        // handler takes bridgeLock_ itself. It then finds no entry and has nothing to remove.
        cloudBridges_.clear();
    }
    for (auto& bridge : bridges) bridge->close();
}

void HelperServer::setTailscaleInfo(const TailscaleInfo& info) {
    {
        std::lock_guard hold(infoLock_);
        if (tailscaleInfo_ == info) return;
        tailscaleInfo_ = info;
    }
    std::weak_ptr<HelperServer> weak = weak_from_this();
    queue_->post([weak] {
        auto server = weak.lock();
        if (server && server->session_) server->session_->sendHelperAddresses();
    });
}

void HelperServer::setPermissions(const HelperPermissionState& state) {
    HelperPermissionState old;
    {
        std::lock_guard hold(infoLock_);
        old = permissionsValue_;
        permissionsValue_ = state;
    }
    if (old == state) return;
    // True just for the change from denied to granted; a withdrawal sends the new state without a
    // restart.
    const bool screenRecordingGranted = !old.screenRecording && state.screenRecording;
    std::weak_ptr<HelperServer> weak = weak_from_this();
    queue_->post([weak, screenRecordingGranted] {
        auto server = weak.lock();
        if (!server || !server->session_) return;
        auto session = server->session_;
        // Two items in this order, so the state goes out before the restart. Both keep the session
        // found here, even if another replaces it while they wait.
        server->queue_->post([session] { session->sendPermissionState(); });
        if (screenRecordingGranted) server->queue_->post([session] { session->restartForScreenRecording(); });
    });
}

HelperPermissionState HelperServer::permissions() const {
    std::lock_guard hold(infoLock_);
    return permissionsValue_;
}

TailscaleInfo HelperServer::tailscaleInfo() const {
    std::lock_guard hold(infoLock_);
    return tailscaleInfo_;
}

void HelperServer::bridgeCloudSession(const RelaySessionOffer& offer) {
    // An offer costs a dial of up to 35 s and then a bridge: a flood of them must not pile up.
    {
        std::lock_guard hold(bridgeLock_);
        // One dial under way and three open bridges make 4, so the next offer is refused. Checking
        // and counting under one lock keeps two offers from taking the last place together.
        if (dialsInFlight_ + cloudBridges_.size() >= maxCloudRelays) {
            debugLog("cloud relay: offer " + offer.sid + " refused: too many relayed sessions");
            return;
        }
        ++dialsInFlight_;
    }
    std::weak_ptr<HelperServer> weak = weak_from_this();
    // The completion holds the server weakly and nothing else of it: the services own the dialer,
    // so a completion the dialer keeps must not hold them back.
    services_->dialer->dial(offer, RelayTrust::system(), relayDialTimeout, [weak, offer](RelayDialer::Result result) {
        auto server = weak.lock();
        if (server) {
            std::lock_guard hold(server->bridgeLock_);
            // The dial gives its place back whatever its result; a bridge then counts through the
            // map.
            --server->dialsInFlight_;
        }
        if (auto* error = std::get_if<RelayError>(&result)) {
            debugLog("cloud relay: dial failed for " + offer.sid + ": " + error->description());
            return;
        }
        if (auto* error = std::get_if<NetworkError>(&result)) {
            debugLog("cloud relay: dial failed for " + offer.sid + ": " + error->description());
            return;
        }
        auto& link = std::get<RelayLink>(result);
        if (!server) {
            if (link.connection) link.connection->cancel();
            return;
        }
        // Asked for now, not when the offer came: the listener may have failed during the dial.
        const std::uint16_t port = server->relayTargetPort();
        if (port == 0) {
            if (link.connection) link.connection->cancel();
            debugLog("cloud relay: no internal listener");
            return;
        }
        auto bridge = server->services_->makeBridge(link.connection, std::move(link.leftover), port);
        {
            std::lock_guard hold(server->bridgeLock_);
            // Keyed by address, so the close handler can find the entry without owning the bridge,
            // which would keep the bridge alive through its own handler.
            server->cloudBridges_[bridge.get()] = bridge;
        }
        const RelayBridge* key = bridge.get();
        // Set after the bridge is in the map, so that a close finds the entry to remove.
        bridge->setOnClose([weak, key, sid = offer.sid] {
            if (auto server = weak.lock()) {
                std::shared_ptr<RelayBridge> closing;
                {
                    std::lock_guard hold(server->bridgeLock_);
                    if (auto it = server->cloudBridges_.find(key); it != server->cloudBridges_.end()) {
                        closing = std::move(it->second);
                        server->cloudBridges_.erase(it);
                    }
                }
                // Let go of the bridge later, not inside its own close.
                if (closing) server->queue_->post([closing] {});
            }
            debugLog("cloud relay: session " + sid + " closed");
        });
        debugLog("cloud relay: session " + offer.sid + " bridged via " + offer.relay.host);
    });
}

std::size_t HelperServer::cloudBridgeCount() const {
    std::lock_guard hold(bridgeLock_);
    return cloudBridges_.size();
}

std::uint16_t HelperServer::relayTargetPort() const {
    std::lock_guard hold(portLock_);
    return relayTargetPort_;
}

std::optional<std::string> HelperServer::relayProblem() const {
    std::lock_guard hold(portLock_);
    return relayProblem_;
}

void HelperServer::sessionEnded(const std::shared_ptr<ClientSession>& session) {
    // A replaced session may report its close when another is already current; the idle status
    // would then be wrong.
    if (session_ != session) return;
    // Cleared before the callback, so an owner that looks from within it finds no session.
    session_.reset();
    if (onStatus) onStatus(Status::idle());
}

std::shared_ptr<ClientSession> HelperServer::currentSession() const {
    std::shared_ptr<ClientSession> session;
    // session_ belongs to queue_, so the pointer is copied there, and the caller's copy keeps the
    // session alive.
    queue_->runSync([&] { session = session_; });
    return session;
}

} // namespace veltrik

/*
 * Drives one client connection to a helper and turns what arrives into a recorded state that a
 * test can wait on. connect() installs the handlers and starts the connection on a serial queue;
 * handle() then sorts incoming messages into state_. The test thread reads that state through
 * state() and waitFor(), so mutex_ guards it and changed_ wakes waiters after a change. connect()
 * has to come before send() or cancel(), which use the connection it creates.
 */
#include "helper/server/tests/TestController.hpp"

#include "core/model/HelperProtocol.hpp"
#include "core/base/HostClock.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperTLS.hpp"
#include "core/video/NalUnits.hpp"

#include <chrono>

namespace veltrik::testing {

TestController::TestController(Options options)
    : options_(std::move(options)), queue_(std::make_shared<SerialQueue>("test.controller")) {}

TestController::~TestController() {
    if (connection_) {
        // The handlers capture this, so they are cleared on the queue they run on, before the
        // members they touch are destroyed.
        auto connection = connection_;
        queue_->runSync([&] {
            connection->onMessage = nullptr;
            connection->onClose = nullptr;
            connection->onReady = nullptr;
            connection->cancel();
        });
    }
    queue_->stop();
}

HelperClientHello TestController::defaultHello(std::uint16_t version, std::vector<HelperVideoCodec> codecs,
                                               std::uint32_t maxWidth, std::uint32_t maxHeight) {
    return HelperClientHello{version, "Test iPad", std::move(codecs), maxWidth, maxHeight};
}

void TestController::connect() {
    const auto psk = HelperPairing::sessionPSK(options_.key);
    connection_ = HelperConnection::make(options_.host, options_.port,
                                         HelperTLS::parameters(psk, HelperProtocol::sessionIdentity), queue_);
    // The connection owns this handler, so a strong pointer captured in it would keep the
    // connection alive through itself.
    std::weak_ptr<HelperConnection> weak = connection_;
    connection_->onReady = [this, weak] {
        {
            std::lock_guard hold(mutex_);
            state_.ready = true;
        }
        changed_.notify_all();
        if (options_.hello)
            if (auto c = weak.lock()) c->send(HelperMessage{HelperMessage::ClientHello{*options_.hello}});
    };
    connection_->onMessage = [this](const HelperMessage& message) { handle(message); };
    connection_->onClose = [this](const auto&) {
        {
            std::lock_guard hold(mutex_);
            state_.closed = true;
        }
        changed_.notify_all();
    };
    // Started after the handlers are in place, so no early event goes unrecorded.
    queue_->runSync([&] { connection_->start(); });
}

void TestController::send(const HelperMessage& message) { connection_->send(message); }

void TestController::cancel() {
    auto connection = connection_;
    queue_->runSync([&] { connection->cancel(); });
}

void TestController::handle(const HelperMessage& message) {
    Video video;
    PixelBufferRef picture;
    const auto* frame = std::get_if<HelperMessage::Video>(&message.value);
    if (frame) {
        const auto& f = frame->frame;
        video = Video{f.frameNumber, f.isKeyframe, f.codec, f.width, f.height, f.captureTime, f.data.size(), {}, false};
        // Decoding happens before mutex_ is taken, so a slow frame does not hold up a test thread
        // that reads the state.
        if (options_.decode) {
            picture = decoder_.decode(f);
            video.decoded = picture != nullptr;
            if (!picture && decoder_.needsKeyframe() && options_.requestKeyframes)
                connection_->send(HelperMessage{HelperMessage::RequestKeyframe{}});
        } else {
            video.data = f.data;
        }
    }
    {
        std::lock_guard hold(mutex_);
        state_.order.push_back(message.typeCode());
        if (frame) {
            if (options_.keepAnnexB) {
                const auto& f = frame->frame;
                if (f.isKeyframe)
                    for (const auto& set : f.parameterSets) NalUnits::appendAnnexB(state_.annexB, set);
                // Data that does not split into length-prefixed units adds nothing to the stream,
                // but the frame is still recorded in videos.
                if (auto units = NalUnits::splitLengthPrefixed(f.data))
                    for (const auto& unit : *units) NalUnits::appendAnnexB(state_.annexB, unit);
            }
            state_.videos.push_back(std::move(video));
            if (picture) {
                ++state_.decoded;
                state_.lastPicture = picture;
            }
        } else if (const auto* hello = std::get_if<HelperMessage::ServerHello>(&message.value)) {
            state_.hellos.push_back(hello->hello);
        } else if (const auto* permission = std::get_if<HelperMessage::PermissionState>(&message.value)) {
            state_.permissions.push_back(permission->state);
        } else {
            // A bye is kept twice: its reason here and the whole message in others.
            if (const auto* bye = std::get_if<HelperMessage::Bye>(&message.value)) state_.bye = bye->reason;
            if (std::holds_alternative<HelperMessage::ServerStats>(message.value))
                state_.statsTimes.push_back(HostClock::now());
            state_.others.push_back(message);
        }
    }
    changed_.notify_all();
}

TestController::State TestController::state() {
    std::lock_guard hold(mutex_);
    // Returns a copy made under the lock, so the caller can inspect it while messages keep
    // arriving.
    return state_;
}

bool TestController::waitFor(const std::function<bool(const State&)>& predicate, double seconds) {
    std::unique_lock hold(mutex_);
    // The predicate is checked before the first wait, so a state already reached returns at once.
    // It runs with mutex_ held and must not call state() or waitFor(), which would lock the same
    // mutex again.
    return changed_.wait_for(hold, std::chrono::duration<double>(seconds), [&] { return predicate(state_); });
}

} // namespace veltrik::testing

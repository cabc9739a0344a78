#pragma once

// A small controller for tests: connects to a helper over TLS with the session key, says hello,
// decodes the video it receives and records every message. Built on the project's own
// connection, codec and decoder, as a real controller would be.

#include "core/dispatch/SerialQueue.hpp"
#include "core/model/HelperHello.hpp"
#include "core/wire/HelperMessage.hpp"
#include "core/transport/SecretBytes.hpp"
#include "core/video/HelperVideoDecoder.hpp"
#include "core/video/PixelBuffer.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrik {

class HelperConnection;

namespace testing {

class TestController {
public:
    struct Options {
        std::string host = "127.0.0.1";
        std::uint16_t port = 0;
        // The helper key; the session pre-shared key is derived from it.
        SecretBytes key;
        // Sent as soon as the connection is ready; nothing when absent.
        std::optional<HelperClientHello> hello;
        // Decode every video frame (off for fake encoders, whose pictures are not a bitstream).
        bool decode = true;
        // Ask for a key frame whenever the decoder waits for one, as a real controller does.
        bool requestKeyframes = false;
        // Keep the stream as an Annex B byte stream (parameter sets before each key frame), for a
        // decoder of another make.
        bool keepAnnexB = false;
    };

    struct Video {
        std::uint32_t frameNumber = 0;
        bool isKeyframe = false;
        HelperVideoCodec codec = HelperVideoCodec::h264;
        std::uint32_t width = 0, height = 0;
        double captureTime = 0;
        std::size_t bytes = 0;
        Bytes data; // kept only when not decoding
        bool decoded = false;
    };

    struct State {
        bool ready = false;
        bool closed = false;
        std::vector<std::uint8_t> order; // type codes of every message, in arrival order
        std::vector<HelperServerHello> hellos;
        std::vector<HelperPermissionState> permissions;
        std::vector<Video> videos;
        std::vector<HelperMessage> others; // every message but hellos, permissions and video
        std::vector<double> statsTimes;    // when each serverStats arrived (HostClock)
        std::optional<std::string> bye;
        int decoded = 0;
        PixelBufferRef lastPicture;
        Bytes annexB;

        template <class T> std::vector<T> all() const {
            std::vector<T> out;
            for (const auto& m : others)
                if (const auto* v = std::get_if<T>(&m.value)) out.push_back(*v);
            return out;
        }
        std::size_t count(std::uint8_t typeCode) const {
            std::size_t n = 0;
            for (auto c : order) n += c == typeCode;
            return n;
        }
    };

    explicit TestController(Options options);
    ~TestController();
    TestController(const TestController&) = delete;
    TestController& operator=(const TestController&) = delete;

    void connect();
    void send(const HelperMessage& message);
    // Cuts the connection without a bye.
    void cancel();

    State state();
    // Waits until the predicate holds on the recorded state; false after the timeout.
    bool waitFor(const std::function<bool(const State&)>& predicate, double seconds = 60);

    static HelperClientHello defaultHello(std::uint16_t version = 6,
                                          std::vector<HelperVideoCodec> codecs = {HelperVideoCodec::h264},
                                          std::uint32_t maxWidth = 0, std::uint32_t maxHeight = 0);

private:
    void handle(const HelperMessage& message);

    Options options_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<HelperConnection> connection_;
    HelperVideoDecoder decoder_; // queue only
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_;
};

} // namespace testing
} // namespace veltrik

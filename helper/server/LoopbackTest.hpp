#pragma once

#include "core/model/HelperHello.hpp"
#include "core/wire/HelperMessage.hpp"
#include "helper/base/HelperOptions.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrik {

class Executor;
class HelperConnection;
class HelperVideoDecoder;

// "--loopback-test [mode]": streams from a real server to a client in the same process over
// TLS on 127.0.0.1, decodes what arrives, pings, and prints latency and rate figures.
namespace LoopbackTest {

// What the client saw. One object per run; every field only under `lock`.
struct Results {
    struct Stats {
        float fps = 0;
        std::uint32_t bitrate = 0;
        float encodeMs = 0;
        bool operator==(const Stats&) const = default;
    };

    std::mutex lock;
    std::optional<HelperServerHello> hello; // the last serverHello
    std::vector<double> latencies;          // decode end − captureTime, per decoded frame
    std::vector<double> network;            // arrival − sendTime
    std::vector<double> toSend;             // sendTime − captureTime: the helper's own part
    std::vector<double> decodeTimes;        // time in the decoder
    std::int64_t decoded = 0;               // frames decoded while measuring
    std::int64_t bytes = 0;                 // their data sizes, parameter sets not counted
    std::int64_t keyframes = 0;
    std::vector<double> rtts; // ping to pong
    std::optional<Stats> stats;
    std::int64_t cursorPositions = 0;
    std::int64_t cursorImages = 0;
    bool measuring = false;
    std::optional<double> firstFrameAt; // when the first video message finished decoding

    using Send = std::function<void(const HelperMessage&)>;
    // One received message, on the client's queue. Decodes video outside the lock and asks for a
    // key frame through `send` while the decoder waits for one.
    static void handle(const HelperMessage& message, Results& results, HelperVideoDecoder& decoder, const Send& send);
};

// The element at min(n − 1, ⌊p × (n − 1)⌋) of the sorted values; NaN for none.
double percentile(std::vector<double> values, double p);

// The client's hello: this protocol version, "Loopback test", only the codec of `--codec`.
HelperClientHello clientHello(const HelperOptions& options);

// Instants of a run (HostClock seconds).
struct Timing {
    double connectTime = 0;
    double startTime = 0; // measuring began
    double endTime = 0;   // measuring ended
};

// The report, one line feed after each line. Call with `results.lock` held.
std::string report(const Results& results, const Timing& timing);
// "LOOPBACK FAIL: no decoded frames (hello …)".
std::string failureLine(const std::optional<HelperServerHello>& hello);
// The hello on one line, naming the record and every field with its value.
std::string describe(const HelperServerHello& hello);

// The measuring time actually used: `--seconds`, with absurdly long requests cut to a bound that
// every clock can represent.
double measuringSeconds(double requested);
inline constexpr double longestMeasuringSeconds = 1.0e9;

// The host's name for the server hello, "Mac" when it has none.
std::string macName();

// Sends the client hello on the connection.
void sendHello(HelperConnection& connection, const HelperOptions& options);

// The test body: a server on a free port of 127.0.0.1, a client connected to it, 1.5 s of
// warm-up, `--seconds` of measuring with a ping every 0.5 s, then the report (or the failure
// line) on standard output. Returns the exit status, 0 or 1. `main` runs the server's main-thread
// work. Everything it started is stopped and joined before it returns.
int run(const HelperOptions& options, const std::shared_ptr<Executor>& main);

// "--loopback-test <mode>": only the mode "screen" captures the screen. Runs the test body on its
// own thread while this thread serves as the main thread, then ends the process with the test's
// status once that thread is joined and standard output flushed.
[[noreturn]] void launch(const std::string& mode, const HelperOptions& options);

} // namespace LoopbackTest
} // namespace veltrik

/*
 * Turns the messages a loopback client receives into figures, and those figures into text.
 * Results::handle() sorts each message by type and stores its samples under the Results lock;
 * report() later reads them through percentile() and the small formatters. Times stay in seconds
 * until report() prints them as milliseconds, and NaN stands for a figure without samples, so it
 * prints as "nan" instead of a misleading zero. The remaining functions build the client's hello,
 * the failure line and two inputs of the run.
 */
#include "helper/server/LoopbackTest.hpp"

#include "core/base/HostClock.hpp"
#include "core/model/HelperProtocol.hpp"
#include "core/video/HelperVideoDecoder.hpp"

#include <unistd.h>

#include <algorithm>
#include "core/base/Text.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <type_traits>

namespace veltrik::LoopbackTest {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// printf's "%.Nf" in the C locale; NaN always reads "nan", whatever its sign bit.
std::string fixed(double value, int precision) {
    if (std::isnan(value)) return "nan";
    // 512 bytes hold the largest double, 309 digits before the point, with the one or two decimals
    // report() asks for; to_chars fails only when the buffer is too small.
    char buffer[512];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    if (error != std::errc()) return value < 0 ? "-inf" : "inf";
    return std::string(buffer, end);
}

std::string shortest(double value) {
    if (std::isnan(value)) return "nan";
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : std::string("?");
}

template <typename Integer> std::string integer(Integer value) { return std::to_string(value); }

// A display side from the hello, cut to a whole number; values no integer holds print as they are.
std::string truncated(double value) {
    // Converting a double outside the range of long long is undefined, and this limit sits just
    // below 2^63, about 9.22e18. So 1512.9 gives "1512", while 1e19 skips the cast and gives
    // "1e+19".
    if (!std::isfinite(value) || std::fabs(value) >= 9.0e18) return shortest(value);
    return std::to_string(static_cast<long long>(value));
}

double milliseconds(double seconds) { return seconds * 1000; }

double largest(const std::vector<double>& values) {
    if (values.empty()) return nan;
    double m = values.front();
    for (double v : values)
        if (v > m) m = v;
    return m;
}

double smallest(const std::vector<double>& values) {
    if (values.empty()) return nan;
    double m = values.front();
    for (double v : values)
        if (v < m) m = v;
    return m;
}

// A rate over the measuring window; no window, no rate.
double per(double amount, double elapsed) { return elapsed > 0 ? amount / elapsed : nan; }

} // namespace

// Takes a copy because sorting would otherwise reorder the caller's samples. Nothing is
// interpolated: with 10 values, p 0.95 gives position 8.55 and so index 8, the ninth smallest, and
// p 0.5 gives 4.5 and index 4, the lower of the two middle values.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return nan;
    std::sort(values.begin(), values.end());
    const std::size_t last = values.size() - 1;
    // NaN would pass through clamp and make the cast to an index undefined, so it counts as 0 and
    // selects the smallest value.
    const double position = std::clamp(std::isnan(p) ? 0.0 : p, 0.0, 1.0) * double(last);
    return values[std::min(last, static_cast<std::size_t>(position))];
}

void Results::handle(const HelperMessage& message, Results& results, HelperVideoDecoder& decoder, const Send& send) {
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            // The branch is picked at compile time for each message type; types without a branch
            // here are ignored.
            if constexpr (std::is_same_v<M, HelperMessage::ServerHello>) {
                std::lock_guard hold(results.lock);
                results.hello = m.hello;
            } else if constexpr (std::is_same_v<M, HelperMessage::Video>) {
                const double t0 = HostClock::now();
                const auto image = decoder.decode(m.frame);
                const double t1 = HostClock::now();
                if (!image && decoder.needsKeyframe() && send) send(HelperMessage{HelperMessage::RequestKeyframe{}});
                std::lock_guard hold(results.lock);
                // Set during warm-up too, and even when the decoder gave no image.
                if (!results.firstFrameAt) results.firstFrameAt = t1;
                // The four lists grow together, and each latency is the sum of the other three:
                // captured at 10.000, sent at 10.004, arrived at 10.005 and decoded at 10.009
                // gives 9 ms = 4 + 1 + 4. This holds only while the frame's stamps share
                // HostClock's time base.
                if (image && results.measuring) {
                    results.decoded += 1;
                    results.bytes += std::int64_t(m.frame.data.size());
                    if (m.frame.isKeyframe) results.keyframes += 1;
                    results.latencies.push_back(t1 - m.frame.captureTime);
                    results.network.push_back(t0 - m.frame.sendTime);
                    results.toSend.push_back(m.frame.sendTime - m.frame.captureTime);
                    results.decodeTimes.push_back(t1 - t0);
                }
            } else if constexpr (std::is_same_v<M, HelperMessage::CursorImage>) {
                std::lock_guard hold(results.lock);
                results.cursorImages += 1;
            } else if constexpr (std::is_same_v<M, HelperMessage::CursorPosition>) {
                std::lock_guard hold(results.lock);
                results.cursorPositions += 1;
            } else if constexpr (std::is_same_v<M, HelperMessage::Pong>) {
                const double now = HostClock::now();
                std::lock_guard hold(results.lock);
                // The pong's clientTime is taken as the moment its ping was sent, so no table of
                // outstanding pings is needed and a missing pong merely leaves one sample fewer.
                results.rtts.push_back(now - m.clientTime);
            } else if constexpr (std::is_same_v<M, HelperMessage::ServerStats>) {
                std::lock_guard hold(results.lock);
                results.stats = Stats{m.fps, m.bitrate, m.encodeMs};
            }
        },
        message.value);
}

HelperClientHello clientHello(const HelperOptions& options) {
    HelperClientHello hello;
    hello.protocolVersion = HelperProtocol::version;
    hello.deviceName = "Loopback test";
    hello.codecs = {options.codec};
    hello.maxVideoWidth = 2560;
    hello.maxVideoHeight = 1600;
    return hello;
}

std::string report(const Results& r, const Timing& timing) {
    const double elapsed = timing.endTime - timing.startTime;
    std::string out;
    auto line = [&out](const std::string& text) {
        out += text;
        out += '\n';
    };
    auto ms = [](double seconds) { return fixed(milliseconds(seconds), 1); };

    line("LOOPBACK RESULT");
    if (r.hello) {
        const auto& h = *r.hello;
        line("capture: " + h.capture + "  codec: " + (h.codec == HelperVideoCodec::hevc ? "HEVC" : "H.264") +
             "  video: " + integer(h.videoWidth) + "x" + integer(h.videoHeight) + "  display: " +
             truncated(h.displayWidth) + "x" + truncated(h.displayHeight) + " pt");
    }
    // Counted from just before the connection starts, so it includes connecting, the TLS handshake
    // and the hello.
    line("first frame after connect: " + (r.firstFrameAt ? ms(*r.firstFrameAt - timing.connectTime) : "-") + " ms");
    line("decoded frames: " + integer(r.decoded) + " in " + fixed(elapsed, 1) + " s = " +
         fixed(per(double(r.decoded), elapsed), 1) + " fps (keyframes " + integer(r.keyframes) + ")");
    line("capture->decoded latency ms: median " + ms(percentile(r.latencies, 0.5)) + "  p95 " +
         ms(percentile(r.latencies, 0.95)) + "  max " + ms(largest(r.latencies)) + "  min " +
         ms(smallest(r.latencies)));
    line("capture->send ms: median " + ms(percentile(r.toSend, 0.5)) + "  p95 " + ms(percentile(r.toSend, 0.95)));
    line("send->received ms: median " + ms(percentile(r.network, 0.5)) + "  p95 " + ms(percentile(r.network, 0.95)));
    line("decode ms: median " + ms(percentile(r.decodeTimes, 0.5)) + "  p95 " + ms(percentile(r.decodeTimes, 0.95)));
    line("ping RTT ms: median " + ms(percentile(r.rtts, 0.5)));
    // Bytes become megabits per second: 2,500,000 bytes over 10 s are 20,000,000 bits, hence 2.00
    // Mbps.
    line("video bitrate received: " + fixed(per(double(r.bytes) * 8, elapsed) / 1'000'000, 2) + " Mbps");
    if (r.stats)
        line("helper stats: " + fixed(r.stats->fps, 1) + " fps sent, target " +
             fixed(double(r.stats->bitrate) / 1'000'000, 1) + " Mbps, encode " + fixed(r.stats->encodeMs, 1) + " ms");
    line("cursor messages: " + integer(r.cursorPositions) + " positions, " + integer(r.cursorImages) + " images");
    return out;
}

std::string describe(const HelperServerHello& h) {
    return "HelperServerHello(protocolVersion: " + integer(h.protocolVersion) + ", macName: " + quoted(h.macName) +
           ", helperID: " + quoted(h.helperID) + ", displayWidth: " + shortest(h.displayWidth) +
           ", displayHeight: " + shortest(h.displayHeight) + ", videoWidth: " + integer(h.videoWidth) +
           ", videoHeight: " + integer(h.videoHeight) + ", codec: " + std::string(caseName(h.codec)) +
           ", capture: " + quoted(h.capture) + ")";
}

std::string failureLine(const std::optional<HelperServerHello>& hello) {
    return "LOOPBACK FAIL: no decoded frames (hello " + (hello ? describe(*hello) : std::string("none")) + ")\n";
}

// A negative request passes through unchanged and makes run() skip its measuring loop, as 0 does.
double measuringSeconds(double requested) {
    if (std::isnan(requested)) return 0;
    return std::min(requested, longestMeasuringSeconds);
}

std::string macName() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte is held back so that the zeroed last byte still ends a name cut to fit. After a
    // failure the buffer's content is not relied on: it is emptied, which leads to "Mac".
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    std::string text(name);
    return text.empty() ? "Mac" : text;
}

} // namespace veltrik::LoopbackTest

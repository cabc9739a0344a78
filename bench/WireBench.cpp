// Speed of the wire: framing and decoding video frames and small messages, text validation.
#include "core/wire/HelperFrameDecoder.hpp"
#include "core/base/Utf8.hpp"

#include <benchmark/benchmark.h>

using namespace veltrik;
using M = HelperMessage;

namespace {

// Only the picture data grows with `bytes`; the two small byte strings add a fixed 32 bytes, which
// the byte rates below leave out because they count the argument alone.
M videoMessage(std::size_t bytes) {
    HelperVideoFrame f{true, HelperVideoCodec::h264, 1, 1, 1, 1920, 1080, {Bytes(24, 0x67), Bytes(8, 0x68)}, Bytes(bytes, 0x5A)};
    return M{M::Video{std::move(f)}};
}

void frameVideo(benchmark::State& state) {
    const M message = videoMessage(std::size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(HelperProtocol::frame(message));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(frameVideo)->Arg(16 << 10)->Arg(256 << 10)->Arg(4 << 20);

void decodeVideo(benchmark::State& state) {
    const Bytes framed = HelperProtocol::frame(videoMessage(std::size_t(state.range(0))));
    // One decoder serves every iteration, so each pass must feed exactly one whole frame for the
    // next to start at a frame boundary.
    HelperFrameDecoder decoder;
    for (auto _ : state) {
        // Arrives in 64 KiB pieces, as a TLS read would hand it over.
        std::optional<M> message;
        for (std::size_t at = 0; at < framed.size(); at += 65536) {
            // The last piece is cut to what remains: 256 KiB of picture data fills four pieces,
            // and the bytes around it spill into a short fifth.
            decoder.append(std::span(framed).subspan(at, std::min<std::size_t>(65536, framed.size() - at)));
            // One call per piece is enough, since the buffer holds a single frame, complete only
            // with the last piece.
            if (auto m = decoder.next()) message = std::move(m);
        }
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(decodeVideo)->Arg(16 << 10)->Arg(256 << 10)->Arg(4 << 20);

void decodeInputStream(benchmark::State& state) {
    Bytes stream;
    for (int i = 0; i < 1000; ++i) {
        const Bytes f = HelperProtocol::frame(M{M::Input{{HelperInputEvent::MouseMove{double(i), double(i)}}}});
        stream.insert(stream.end(), f.begin(), f.end());
    }
    HelperFrameDecoder decoder;
    for (auto _ : state) {
        // All 1000 frames go in at once; the loop below drains them until next() comes back empty,
        // so nothing piles up between iterations.
        decoder.append(stream);
        while (auto m = decoder.next()) benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * 1000);
}
BENCHMARK(decodeInputStream);

void encodeWindowInfo(benchmark::State& state) {
    HelperWindowInfo info{"Text Editor", 4242, 17, Rect{{10, 20}, {800, 600}}, Rect{{10, 20}, {800, 28}}, 1.0, {},
                          HelperFocusInfo{"AXTextArea", "", {{20, 60}, {780, 540}}, true, 9}};
    for (std::uint32_t i = 0; i < 100; ++i) info.windows.push_back({i, {{double(i), 0}, {640, 480}}});
    const M message{M::WindowInfo{info}};
    // Times encode() alone, without the framing that frameVideo includes.
    for (auto _ : state) benchmark::DoNotOptimize(message.encode());
}
BENCHMARK(encodeWindowInfo);

void validateText(benchmark::State& state) {
    // Grows by whole phrases to at least 1 MiB, so no multi-byte character is cut at the end.
    // Argument 0 mixes sequences of one to four bytes.
    std::string text;
    while (text.size() < (1 << 20)) text += state.range(0) ? "plain ascii words, " : "gr\u00FC\u00DFe \u201Cq\u201D \U0001F600 ";
    for (auto _ : state) benchmark::DoNotOptimize(isValidUtf8(text));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(validateText)->Arg(1)->Arg(0);

} // namespace

BENCHMARK_MAIN();

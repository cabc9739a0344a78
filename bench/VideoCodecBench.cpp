#include "core/video/HelperVideoDecoder.hpp"
#include "core/video/HelperVideoEncoder.hpp"
#include "core/video/tests/VideoTestSupport.hpp"

#include <benchmark/benchmark.h>

#include <cstring>

// Per-frame cost of the video path at the stream's usual sizes: encoding (both codecs, from I420
// and from BGRA), decoding, and a plain copy of one I420 frame as the floor. The pictures are the
// moving test picture, textured all over, which is harder to code than most screens.

using namespace veltrik;

namespace {

constexpr int ringSize = 30;
constexpr int bitrate = 8'000'000;

std::vector<std::shared_ptr<PixelBuffer>> pictures(int w, int h) {
    std::vector<std::shared_ptr<PixelBuffer>> ring;
    for (int i = 0; i < ringSize; ++i) ring.push_back(testing::movingPicture(w, h, i));
    return ring;
}

std::shared_ptr<PixelBuffer> toBgra(const PixelBuffer& src) {
    auto out = std::make_shared<PixelBuffer>(PixelFormat::bgra, src.width(), src.height());
    for (int y = 0; y < src.height(); ++y)
        for (int x = 0; x < src.width(); ++x) {
            std::uint8_t* px = out->plane(0) + std::size_t(y) * out->stride(0) + std::size_t(x) * 4;
            const std::uint8_t l = src.plane(0)[std::size_t(y) * src.stride(0) + x];
            px[0] = l, px[1] = std::uint8_t(l / 2 + 60), px[2] = std::uint8_t(255 - l), px[3] = 255;
        }
    return out;
}

void encodeFrames(benchmark::State& state, HelperVideoCodec codec, bool bgra) {
    const int w = int(state.range(0)), h = int(state.range(1));
    auto ring = pictures(w, h);
    if (bgra)
        for (auto& p : ring) p = toBgra(*p);
    HelperVideoEncoder encoder(codec, w, h, bitrate, 60);
    std::size_t bytes = 0, frames = 0;
    encoder.setOnFrame([&](HelperVideoEncoder::Output o) { bytes += o.data.size(); }); // one thread only
    double t = 0;
    for (auto _ : state) {
        encoder.encode(ring[frames % ringSize], t);
        encoder.flush(); // one picture at a time: the time is the latency of one frame
        t += 1.0 / 60;
        ++frames;
    }
    encoder.invalidate();
    state.counters["bytes/frame"] = double(bytes) / double(std::max<std::size_t>(frames, 1));
}

void BM_EncodeH264(benchmark::State& s) { encodeFrames(s, HelperVideoCodec::h264, false); }
void BM_EncodeHevc(benchmark::State& s) { encodeFrames(s, HelperVideoCodec::hevc, false); }
void BM_EncodeH264FromBgra(benchmark::State& s) { encodeFrames(s, HelperVideoCodec::h264, true); }

void decodeFrames(benchmark::State& state, HelperVideoCodec codec) {
    const int w = int(state.range(0)), h = int(state.range(1));
    HelperVideoEncoder encoder(codec, w, h, bitrate, 60);
    const auto outputs = testing::encodeMoving(encoder, ringSize, 1.0 / 60);
    std::vector<HelperVideoFrame> frames;
    for (const auto& o : outputs) frames.push_back(testing::videoFrame(o, codec, w, h));
    HelperVideoDecoder decoder;
    std::size_t i = 0;
    for (auto _ : state) {
        // Wrapping around lands on the key frame again, so every picture decodes.
        auto picture = decoder.decode(frames[i++ % frames.size()]);
        if (!picture) state.SkipWithError("no picture");
        benchmark::DoNotOptimize(picture);
    }
}

void BM_DecodeH264(benchmark::State& s) { decodeFrames(s, HelperVideoCodec::h264); }
void BM_DecodeHevc(benchmark::State& s) { decodeFrames(s, HelperVideoCodec::hevc); }

void BM_CopyFrame(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    PixelBuffer a(PixelFormat::i420, w, h), b(PixelFormat::i420, w, h);
    std::memset(a.plane(0), 1, a.byteSize() - 256);
    for (auto _ : state) {
        for (int p = 0; p < 3; ++p)
            std::memcpy(b.plane(p), a.plane(p), std::size_t(a.stride(p)) * std::size_t(a.planeHeight(p)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * w * h * 3 / 2);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1920, 1080})->Args({2560, 1600})->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_EncodeH264)->Apply(sizes);
BENCHMARK(BM_EncodeHevc)->Apply(sizes);
BENCHMARK(BM_EncodeH264FromBgra)->Apply(sizes);
BENCHMARK(BM_DecodeH264)->Apply(sizes);
BENCHMARK(BM_DecodeHevc)->Apply(sizes);
BENCHMARK(BM_CopyFrame)->Apply(sizes);
BENCHMARK_MAIN();

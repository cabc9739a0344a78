/*
 * Builds video frames from the input and decodes them. For each codec a key frame and a predicted
 * one are encoded once and kept; each round copies one, changes its flags, parameter sets or data
 * as the input says, and decodes it. One decoder serves all rounds of an input, so a frame meets
 * the state earlier ones left.
 */
#include "core/video/HelperVideoDecoder.hpp"
#include "core/video/HelperVideoEncoder.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

// Received video frames: decoding never crashes, whatever the bytes, parameter sets and flags.
// Real key and predicted frames of both codecs are made once, so that most inputs reach the slice
// decoders behind valid parameter sets instead of stopping at the first header.

namespace {

using veltrik::Bytes;
using veltrik::HelperVideoCodec;
using veltrik::HelperVideoEncoder;
using veltrik::HelperVideoFrame;

struct Base {
    HelperVideoFrame key, predicted;
};

Base makeBase(HelperVideoCodec codec) {
    constexpr int w = 64, h = 64;
    HelperVideoEncoder encoder(codec, w, h, 500'000, 30);
    std::mutex m;
    std::vector<HelperVideoEncoder::Output> outputs;
    encoder.setOnFrame([&](HelperVideoEncoder::Output o) {
        std::lock_guard lock(m);
        outputs.push_back(std::move(o));
    });
    // The second picture's samples are 5 higher, so it differs from the first: at x = 63, y = 63
    // they are 252 and 257, which wraps to 1.
    for (int i = 0; i < 2; ++i) {
        auto b = std::make_shared<veltrik::PixelBuffer>(veltrik::PixelFormat::i420, w, h);
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < b->planeHeight(p); ++y)
                for (int x = 0; x < b->stride(p); ++x) b->plane(p)[y * b->stride(p) + x] = std::uint8_t(x * 3 + y + i * 5);
        encoder.encode(b, i / 30.0);
        encoder.flush();
    }
    // The callback refers to the mutex and the vector, which are destroyed before the encoder
    // because they are declared after it.
    encoder.setOnFrame(nullptr);
    if (outputs.size() != 2) std::abort();
    Base base;
    for (int i = 0; i < 2; ++i) {
        HelperVideoFrame& f = i ? base.predicted : base.key;
        f.isKeyframe = outputs[i].isKeyframe;
        f.codec = codec;
        f.width = w;
        f.height = h;
        f.parameterSets = outputs[i].parameterSets;
        f.data = outputs[i].data;
    }
    return base;
}

const Base& base(HelperVideoCodec codec) {
    // The first call makes both codecs' frames, whichever is asked for; callers must copy before
    // changing them.
    static const Base h264 = makeBase(HelperVideoCodec::h264), hevc = makeBase(HelperVideoCodec::hevc);
    return codec == HelperVideoCodec::hevc ? hevc : h264;
}

Bytes mutated(FuzzedDataProvider& in, const Bytes& original) {
    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: return original;
    // The length stays the same: 5 patch bytes at offset 8 of 10 change only the last two, and an
    // offset equal to the size changes nothing.
    case 1: { // overwrite a stretch
        Bytes b = original;
        const auto patch = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64));
        const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, b.size());
        for (std::size_t i = 0; i < patch.size() && at + i < b.size(); ++i) b[at + i] = patch[i];
        return b;
    }
    default: return in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 4096));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    veltrik::HelperVideoDecoder decoder;
    // Each round takes at least one byte, so the loop ends; a round that runs out midway finishes
    // on the provider's default values.
    while (in.remaining_bytes() > 0) {
        const auto codec = in.ConsumeBool() ? HelperVideoCodec::hevc : HelperVideoCodec::h264;
        const Base& b = base(codec);
        HelperVideoFrame f = in.ConsumeBool() ? b.key : b.predicted;
        if (in.ConsumeBool()) f.isKeyframe = !f.isKeyframe;
        // Labels the frame with the other codec while its bytes stay as they were.
        if (in.ConsumeBool()) f.codec = codec == HelperVideoCodec::h264 ? HelperVideoCodec::hevc : HelperVideoCodec::h264;
        if (!f.parameterSets.empty() && in.ConsumeBool()) {
            auto& set = f.parameterSets[in.ConsumeIntegralInRange<std::size_t>(0, f.parameterSets.size() - 1)];
            set = mutated(in, set);
        }
        f.data = mutated(in, f.data);
        f.captureTime = in.ConsumeFloatingPoint<double>();
        // No picture is a valid outcome; only one under 2 pixels wide or high aborts.
        if (auto picture = decoder.decode(f); picture && (picture->width() < 2 || picture->height() < 2)) std::abort();
    }
    return 0;
}

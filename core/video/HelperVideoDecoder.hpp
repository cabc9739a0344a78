#pragma once

#include "core/base/Bytes.hpp"
#include "core/model/HelperVideoCodec.hpp"
#include "core/model/HelperVideoFrame.hpp"
#include "core/video/PixelBuffer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace veltrik {

// Turns received video frames back into I420 pictures with libavcodec's own H.264 / HEVC decoders
// (low delay: every picture fed comes out at once; H.264 on slice threads, HEVC on one thread).
//
// The stream format comes from the parameter sets of key frames. A codec or format change remakes
// the decoding session; after any decoding failure nothing is decoded until the next key frame
// with parameter sets, and `needsKeyframe` tells the caller to ask for one.
// Not thread-safe: one caller at a time.
class HelperVideoDecoder {
public:
    // What a decoding session is made for: equal formats share a session.
    struct Format {
        HelperVideoCodec codec = HelperVideoCodec::h264;
        std::vector<Bytes> parameterSets;
        bool operator==(const Format&) const = default;
    };

    HelperVideoDecoder();
    ~HelperVideoDecoder();
    HelperVideoDecoder(const HelperVideoDecoder&) = delete;
    HelperVideoDecoder& operator=(const HelperVideoDecoder&) = delete;

    // The decoded picture, or null when this frame gives none. Never throws.
    PixelBufferRef decode(const HelperVideoFrame& frame);
    // Drops the session and the format and waits for a key frame again.
    void reset();
    // Drops the session only.
    void invalidate();

    const std::optional<Format>& format() const { return format_; }
    std::optional<HelperVideoCodec> codec() const { return codec_; }
    bool needsKeyframe() const { return needsKeyframe_; }
    bool hasSession() const { return session_ != nullptr; }
    // Sessions made so far; tells a kept session from a remade one.
    std::uint64_t sessionsCreated() const { return sessionsCreated_; }

private:
    struct Session;
    PixelBufferRef decodeData(const HelperVideoFrame& frame);

    std::optional<Format> format_;
    std::unique_ptr<Session> session_;
    std::optional<HelperVideoCodec> codec_;
    bool needsKeyframe_ = true;
    std::uint64_t sessionsCreated_ = 0;
};

} // namespace veltrik

#pragma once

#include "core/model/HelperVideoCodec.hpp"
#include "core/video/HelperVideoEncoder.hpp"
#include "core/video/PixelBuffer.hpp"

#include <functional>
#include <memory>

namespace veltrik {

// What a client session needs of a video encoder. The session makes one per start of streaming.
class StreamEncoder {
public:
    using Output = HelperVideoEncoder::Output;

    virtual ~StreamEncoder() = default;

    // Makes the libx264 / libx265 encoder; throws HelperWireError::invalid when it cannot be opened.
    static std::shared_ptr<StreamEncoder> make(HelperVideoCodec codec, int width, int height, int bitrate, int fps);

    // Called on the encoder's own thread for each picture that produced output.
    virtual void setOnFrame(std::function<void(Output)> handler) = 0;
    // Returns at once. A re-sent picture is stamped later than a new one submitted after it may
    // be; the codec's presentation times still only increase, and each output keeps its own time.
    virtual void encode(PixelBufferRef buffer, double captureTime) = 0;
    // As encode(), in place of the pictures still waiting to be begun, which are dropped.
    virtual void encodeNewest(PixelBufferRef buffer, double captureTime) = 0;
    virtual void requestKeyframe() = 0;
    virtual void setBitrate(int bitrate) = 0;
    // Pictures submitted and not yet finished.
    virtual int pending() const = 0;
    virtual double lastEncodeDuration() const = 0;
    // The codec's own time per picture lately, in seconds (HelperVideoEncoder::pictureTime).
    virtual double pictureTime() const = 0;
    // Later calls do nothing; waits for a picture in progress unless called on the encoder's thread.
    virtual void invalidate() = 0;
};

} // namespace veltrik

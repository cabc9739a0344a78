#pragma once

#include "core/base/Bytes.hpp"
#include "core/model/HelperVideoCodec.hpp"
#include "core/video/PixelBuffer.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace veltrik {

// Low-latency H.264 / HEVC encoder: libx264 through its own API, libx265 through libavcodec. H.264
// skips the macroblock rows a picture's change history (PixelBuffer::rowsChangedSince) says did
// not change since the codec's previous picture.
//
// One thread per encoder owns the codec context: pictures submitted from any thread are queued to
// it in submission order, since a codec context must never be entered from two threads at once.
// Every submitted picture produces at most one output, in submission order (no B-frames, no
// lookahead). Outputs are delivered on the encoder's thread through the frame handler. HEVC above
// the picture rate one libx265 frame encoder keeps up with codes two pictures at once and hands
// each back with the next; when no picture follows within a little more than the interval, the
// encoder codes a repeat of the last one to bring it out, and the repeat is an output of its own
// (its capture time is when it was made).
class HelperVideoEncoder {
public:
    struct Output {
        bool isKeyframe = false;
        // On key frames the parameter sets (H.264: SPS, PPS; HEVC: VPS, SPS, PPS), each one NAL
        // unit without prefix; empty on other frames.
        std::vector<Bytes> parameterSets;
        // The picture's NAL units, each preceded by its 4-byte big-endian length; no parameter sets.
        Bytes data;
        double captureTime = 0;    // HostClock seconds, as submitted
        double encodeDuration = 0; // seconds from submission to output

        bool operator==(const Output&) const = default;
    };
    using FrameHandler = std::function<void(Output)>;

    // Longest time between two key frames, in the pictures' own time line.
    static constexpr double maxKeyframeInterval = 4.0;

    // Throws HelperWireError::invalid ("VTCompressionSessionCreate " and a libavcodec status as a
    // signed decimal, AVERROR_EXTERNAL when libx264 refuses) when the codec cannot be found or
    // opened with these settings.
    HelperVideoEncoder(HelperVideoCodec codec, int width, int height, int bitrate, int fps);
    ~HelperVideoEncoder();
    HelperVideoEncoder(const HelperVideoEncoder&) = delete;
    HelperVideoEncoder& operator=(const HelperVideoEncoder&) = delete;

    const HelperVideoCodec codec;
    const int width;
    const int height;

    // Called on the encoder's thread for every picture that produced output. A handler in flight
    // may still run once after it has been replaced or cleared.
    void setOnFrame(FrameHandler handler);

    // Queues one picture and returns at once; the encoder keeps a reference to the buffer until it
    // is done with it. I420 at the encoder's size is taken as it is; other formats and sizes are
    // converted first. Does nothing after invalidate().
    void encode(PixelBufferRef buffer, double captureTime);
    // As encode(), in place of the pictures still waiting (not yet begun), which are dropped: the
    // newest picture is the one coded next.
    void encodeNewest(PixelBufferRef buffer, double captureTime);
    // The next submitted picture becomes a key frame; several requests before it give one.
    void requestKeyframe();
    // A new average bitrate, in bits per second of the pictures' own time. H.264 takes it from the
    // next picture on. HEVC needs a new codec, which starts with a key frame, so it takes the rate
    // at the next key frame due anyway (at most four seconds on). Whatever the picture rate, the
    // delivered rate follows the pictures' times, not their count.
    void setBitrate(int bitrate);
    // Pictures submitted whose processing hasn't finished.
    int pending() const;
    double lastEncodeDuration() const;
    // The codec's own time per picture lately, in seconds, waits in the queue left out: the
    // longest of the last four pictures, or the picture in progress so far when that is longer.
    // 0 before the first picture.
    double pictureTime() const;
    // The parameter sets of the latest key frame.
    std::vector<Bytes> parameterSets() const;
    // Stops the encoder: queued pictures are dropped, later calls do nothing. Waits for a picture
    // in progress, unless called from the encoder's own thread.
    void invalidate();
    // Waits until every picture submitted so far has been processed and has produced its output.
    // Returns at once on the encoder's own thread or after invalidate().
    void flush();

private:
    void submit(PixelBufferRef buffer, double captureTime, bool replaceWaiting);
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace veltrik

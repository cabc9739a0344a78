/*
 * Puts HelperVideoEncoder behind the StreamEncoder interface, so callers depend on the interface
 * while the concrete class stays private to this source file. make() builds the adapter, and each
 * later call goes straight to the one encoder it owns; the adapter adds no queue, lock or thread.
 */
#include "helper/server/StreamEncoder.hpp"

namespace veltrik {

namespace {

class LibavStreamEncoder final : public StreamEncoder {
public:
    LibavStreamEncoder(HelperVideoCodec codec, int width, int height, int bitrate, int fps)
        : encoder_(codec, width, height, bitrate, fps) {}

    void setOnFrame(std::function<void(Output)> handler) override { encoder_.setOnFrame(std::move(handler)); }

    // The reference is moved on, so the adapter adds no hold of its own on the picture.
    void encode(PixelBufferRef buffer, double captureTime) override {
        encoder_.encode(std::move(buffer), captureTime);
    }

    void encodeNewest(PixelBufferRef buffer, double captureTime) override {
        encoder_.encodeNewest(std::move(buffer), captureTime);
    }

    void requestKeyframe() override { encoder_.requestKeyframe(); }
    void setBitrate(int bitrate) override { encoder_.setBitrate(bitrate); }
    int pending() const override { return encoder_.pending(); }
    double lastEncodeDuration() const override { return encoder_.lastEncodeDuration(); }
    double pictureTime() const override { return encoder_.pictureTime(); }
    void invalidate() override { encoder_.invalidate(); }

private:
    HelperVideoEncoder encoder_;
};

} // namespace

std::shared_ptr<StreamEncoder> StreamEncoder::make(HelperVideoCodec codec, int width, int height, int bitrate,
                                                   int fps) {
    // An exception from opening the encoder passes through make_shared to the caller, so the
    // result is never null.
    return std::make_shared<LibavStreamEncoder>(codec, width, height, bitrate, fps);
}

} // namespace veltrik

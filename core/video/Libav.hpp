#pragma once

#include <string>

// Small shared pieces of the libavcodec glue of the encoder and the decoder.
namespace veltrik::Libav {

// av_strerror's text for a libav error code, or the code in decimal when it has none.
std::string errorText(int code);

// Lowers libav's console logging to fatal messages once per process, unless someone has already
// chosen a level: per-frame warnings about damaged input are no use on the helper's console.
void quietLogging();

// Threads for slice-parallel decoding: the cores, at most 8.
int sliceThreads();
// Slices (each on its own thread) for libx264 to code a picture of this size in: about two per
// megapixel, at most 8 and the cores. Each slice costs CPU and quality at its edges (1080p: 4
// slices cost a tenth less CPU per picture than 8 and gained 0.5-1.5 dB on real content), while
// more slices shorten one picture, which the large screens need.
int encoderSlices(int width, int height);
// Workers for an encoder that parallelises rows within one picture (x265's pool): the cores, at
// most 8. A 1080p picture took about half as long on 8 as on 15, at a little less CPU.
int encoderPoolThreads();

} // namespace veltrik::Libav

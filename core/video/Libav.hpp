#pragma once

#include <string>

// Small shared pieces of the libavcodec glue of the encoder and the decoder.
namespace veltrik::Libav {

// av_strerror's text for a libav error code, or the code in decimal when it has none.
std::string errorText(int code);

// Lowers libav's console logging to fatal messages once per process, unless someone has already
// chosen a level: per-frame warnings about damaged input are no use on the helper's console.
void quietLogging();

// Threads for slice-parallel coding, decoding and encoding alike: the cores, at most 8. More
// slices cost libx264 CPU and did not shorten a 2560 x 1600 picture.
int sliceThreads();
// Workers for an encoder that parallelises rows within one picture (x265's pool): every core.
int encoderPoolThreads();

} // namespace veltrik::Libav

/*
 * Turns libav status codes into text, quiets its console output once, and sizes thread and slice
 * counts from the machine's cores, with the picture's area counted in for slices.
 */
#include "core/video/Libav.hpp"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <thread>

namespace veltrik::Libav {

std::string errorText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, buf, sizeof buf) == 0) return buf;
    char num[16];
    auto r = std::to_chars(num, num + sizeof num, code);
    return std::string(num, r.ptr);
}

void quietLogging() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_FATAL);
    });
}

int sliceThreads() {
    return int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

int encoderSlices(int width, int height) {
    // 1920x1080 is about 2.07 megapixels, so 4.15 rounds to 4 slices, cores permitting.
    const double megapixels = double(std::max(width, 0)) * double(std::max(height, 0)) / 1e6;
    // hardware_concurrency may report 0; raising it to 1 keeps the clamp's upper bound from
    // falling below its lower one.
    const int cores = int(std::max(std::thread::hardware_concurrency(), 1u));
    return std::clamp(int(std::lround(2 * megapixels)), 1, std::min(cores, 8));
}

int encoderPoolThreads() { return int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)); }

} // namespace veltrik::Libav

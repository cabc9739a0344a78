#pragma once

#include "platform/ocr/TextRecognizer.hpp"

#include <atomic>
#include <mutex>

namespace veltrik {

// Recognises the same lines in every picture, and counts how often it was asked.
class MemoryTextRecognizer final : public TextRecognizer {
public:
    void setLines(std::vector<RecognizedLine> lines) {
        std::lock_guard hold(lock_);
        lines_ = std::move(lines);
    }
    int calls() const { return calls_; }

    std::vector<RecognizedLine> recognize(const PixelBuffer&, double) override {
        ++calls_;
        std::lock_guard hold(lock_);
        return lines_;
    }

private:
    std::mutex lock_;
    std::vector<RecognizedLine> lines_;
    std::atomic<int> calls_{0};
};

} // namespace veltrik

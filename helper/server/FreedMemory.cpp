#include "helper/server/FreedMemory.hpp"

#include <malloc.h>

#include <mutex>

namespace veltrik::FreedMemory {

namespace {
constexpr int largeBlock = 1 << 20;
}

void returnLargeBlocksAtOnce() {
    static std::once_flag once;
    // A fixed threshold also stops the C library from moving it.
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, largeBlock); });
}

void returnFreePages() { malloc_trim(0); }

} // namespace veltrik::FreedMemory

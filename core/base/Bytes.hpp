#pragma once

#include <cstdint>
#include <vector>

namespace veltrik {

using Bytes = std::vector<std::uint8_t>;

} // namespace veltrik

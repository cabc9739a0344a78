#include "helper/control/BigUIRecord.hpp"

#include <cstdlib>
#include <string_view>

// The record file as Big UI reads it back after a crash: parsing never crashes, and a record that
// parses is written again as the same compact object, which parses to the same record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = veltrik::BigUIRecord::parse(text);
    if (!record) return 0;
    const auto json = record->json();
    if (json.front() != '{' || json.back() != '}' || json.find(' ') != std::string::npos) std::abort();
    const auto again = veltrik::BigUIRecord::parse(json);
    if (!again || *again != *record || again->json() != json) std::abort();
    return 0;
}

/*
 * Turns the saved display mode into JSON text and back, and keeps that text in one file of a given
 * folder. Reading is all or nothing: read hands the file's text to parse, which range-checks each
 * field, and one unusable field makes the whole record absent. Neither write nor remove reports a
 * failure, so a caller that must know the outcome has to read the record again.
 */
#include "helper/control/BigUIRecord.hpp"

#include "platform/files/PrivateFile.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace veltrik {

namespace {

// A whole number in [low, high]; a number written with a fraction of zero counts, as for any JSON reader.
template <class T> std::optional<T> integer(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    constexpr auto low = std::numeric_limits<T>::min(), high = std::numeric_limits<T>::max();
    // Tested first because is_number_integer is also true for unsigned values. 3000000000 passes
    // here for a uint32 and is refused for an int32, whose high is 2147483647.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > std::uint64_t(high)) return std::nullopt;
        return T(v);
    }
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (v < 0 || std::uint64_t(v) > std::uint64_t(high)) return std::nullopt;
        } else {
            if (v < std::int64_t(low) || v > std::int64_t(high)) return std::nullopt;
        }
        return T(v);
    }
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // The bounds as doubles: 2^63 is the first value past an int64.
        if (!std::isfinite(v) || v != std::trunc(v) || v < double(low) || v >= double(high) + 1.0) return std::nullopt;
        // Converting a NaN or out-of-range double to an integer is undefined, so the cast comes
        // after the tests. 1512.0 gives 1512; 1512.5 differs from its trunc and gives nothing.
        return T(v);
    }
    return std::nullopt;
}

} // namespace

std::string BigUIRecord::json() const {
    // The ordered variant writes keys in the order they are set; plain json would sort them.
    nlohmann::ordered_json j;
    j["displayID"] = displayID;
    j["modeID"] = modeID;
    j["width"] = width;
    j["height"] = height;
    j["pixelWidth"] = pixelWidth;
    return j.dump();
}

std::optional<BigUIRecord> BigUIRecord::parse(std::string_view text) {
    // The false makes the parser return a discarded value for malformed text instead of throwing.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto displayID = integer<std::uint32_t>(j, "displayID");
    const auto modeID = integer<std::int32_t>(j, "modeID");
    const auto width = integer<std::int64_t>(j, "width");
    const auto height = integer<std::int64_t>(j, "height");
    const auto pixelWidth = integer<std::int64_t>(j, "pixelWidth");
    if (!displayID || !modeID || !width || !height || !pixelWidth) return std::nullopt;
    // Must follow the member order: the last three share a type, so a swap would still compile.
    return BigUIRecord{*displayID, *modeID, *width, *height, *pixelWidth};
}

std::optional<BigUIRecord> BigUIRecord::read(const std::filesystem::path& folder) {
    std::ifstream in(folder / fileName, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file is not a read error; its empty text is refused by parse.
    if (in.bad()) return std::nullopt;
    return parse(text.str());
}

void BigUIRecord::write(const std::filesystem::path& folder) const {
    (void)writePrivateFileAtomically(folder / fileName, json());
}

void BigUIRecord::remove(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove(folder / fileName, ignored);
}

} // namespace veltrik

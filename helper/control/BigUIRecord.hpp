#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrik {

// The display's mode from before Big UI first changed it, kept in a file so that it can be put back
// even after the helper was killed.
struct BigUIRecord {
    std::uint32_t displayID = 0;
    std::int32_t modeID = 0;
    std::int64_t width = 0;  // in points
    std::int64_t height = 0; // in points
    std::int64_t pixelWidth = 0;

    bool operator==(const BigUIRecord&) const = default;

    static constexpr std::string_view fileName = "bigui-original.json";

    // One compact JSON object with the keys "displayID", "modeID", "width", "height", "pixelWidth".
    std::string json() const;
    // Nothing unless the text is one JSON object holding all five keys as integers in range.
    static std::optional<BigUIRecord> parse(std::string_view text);

    // The record in `folder`; nothing when the file is missing, unreadable or does not parse.
    static std::optional<BigUIRecord> read(const std::filesystem::path& folder);
    // Replaces the file in one step (readable only by the user); errors are ignored.
    void write(const std::filesystem::path& folder) const;
    // Removes the file; errors are ignored.
    static void remove(const std::filesystem::path& folder);
};

} // namespace veltrik

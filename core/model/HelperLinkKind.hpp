#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrik {

// Where the other end of a session is; chooses the streaming limits and the bitrate profile.
enum class HelperLinkKind : std::uint8_t { local, remote };

inline constexpr HelperLinkKind allHelperLinkKinds[] = {HelperLinkKind::local, HelperLinkKind::remote};

inline constexpr std::string_view rawValue(HelperLinkKind kind) {
    return kind == HelperLinkKind::remote ? "remote" : "local";
}
inline constexpr std::string_view caseName(HelperLinkKind kind) { return rawValue(kind); }

inline constexpr std::optional<HelperLinkKind> helperLinkKind(std::string_view raw) {
    if (raw == "local") return HelperLinkKind::local;
    if (raw == "remote") return HelperLinkKind::remote;
    return std::nullopt;
}

// JSON: the raw value text alone; decoding any other value throws nlohmann::json::exception.
void to_json(nlohmann::json& json, HelperLinkKind kind);
void from_json(const nlohmann::json& json, HelperLinkKind& kind);

} // namespace veltrik

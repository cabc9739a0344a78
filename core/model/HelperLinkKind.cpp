/*
 * Converts link kinds to and from JSON text; a non-string or an unknown text throws before the
 * target is assigned, so it keeps its old value.
 */
#include "core/model/HelperLinkKind.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace veltrik {

void to_json(nlohmann::json& json, HelperLinkKind kind) { json = std::string(rawValue(kind)); }

void from_json(const nlohmann::json& json, HelperLinkKind& kind) {
    const auto decoded = helperLinkKind(json.get<std::string>());
    if (!decoded) throw nlohmann::json::other_error::create(501, "not a link kind", &json);
    kind = *decoded;
}

} // namespace veltrik

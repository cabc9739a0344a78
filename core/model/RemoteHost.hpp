#pragma once

#include "core/model/HelperAddress.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>

namespace veltrik {

// A saved host with the label the user sees.
struct RemoteHost {
    HelperAddress address;
    std::string label;

    // Identity in lists: the normalised host, ":", the port.
    std::string id() const;

    bool operator==(const RemoteHost&) const = default;
};

// JSON object {"address": {...}, "label"}.
void to_json(nlohmann::json& json, const RemoteHost& host);
void from_json(const nlohmann::json& json, RemoteHost& host);

} // namespace veltrik

template <> struct std::hash<veltrik::RemoteHost> {
    std::size_t operator()(const veltrik::RemoteHost& h) const {
        return std::hash<veltrik::HelperAddress>()(h.address) * 31 + std::hash<std::string>()(h.label);
    }
};

#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrik {

// The helper's small settings: one JSON object in a file, typed (a Bool stays a Bool), read once
// and rewritten whole and atomically on every change. Safe from any thread.
class UserDefaults {
public:
    // $XDG_CONFIG_HOME, or ~/.config when that is unset or not absolute.
    static std::filesystem::path configHome();
    // configHome()/VeltrikHelper/defaults.json.
    static std::filesystem::path defaultPath();

    // A file that cannot be read or is not a JSON object counts as empty; it is only replaced by
    // the first write.
    explicit UserDefaults(std::filesystem::path path = defaultPath());

    std::optional<nlohmann::json> value(std::string_view key) const;
    // Nothing when the key is absent or holds another type.
    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    // Nothing when absent or not a list of texts.
    std::optional<std::vector<std::string>> stringList(std::string_view key) const;

    // Stores the value and rewrites the file; returns the problem when the file could not be written
    // (the value is kept in memory all the same).
    std::optional<std::string> set(std::string_view key, nlohmann::json value);

    const std::filesystem::path& path() const { return path_; }

private:
    const std::filesystem::path path_;
    mutable std::mutex lock_;
    nlohmann::json values_; // an object
};

} // namespace veltrik

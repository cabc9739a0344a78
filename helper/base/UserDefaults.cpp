#include "helper/base/UserDefaults.hpp"

#include "platform/files/PrivateFile.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace veltrik {

std::filesystem::path UserDefaults::configHome() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') return config;
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
    return "/.config";
}

std::filesystem::path UserDefaults::defaultPath() { return configHome() / "VeltrikHelper" / "defaults.json"; }

UserDefaults::UserDefaults(std::filesystem::path path) : path_(std::move(path)), values_(nlohmann::json::object()) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) values_ = std::move(parsed);
}

std::optional<nlohmann::json> UserDefaults::value(std::string_view key) const {
    std::lock_guard hold(lock_);
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return *found;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::vector<std::string>> UserDefaults::stringList(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& item : *v) {
        if (!item.is_string()) return std::nullopt;
        list.push_back(item.get<std::string>());
    }
    return list;
}

std::optional<std::string> UserDefaults::set(std::string_view key, nlohmann::json value) {
    std::lock_guard hold(lock_);
    values_[std::string(key)] = std::move(value);
    // Created like the other folders of the helper: private to the user.
    std::filesystem::path partial;
    for (const auto& part : path_.parent_path()) {
        partial /= part;
        ::mkdir(partial.c_str(), 0700);
    }
    std::string text;
    try {
        text = values_.dump(2);
    } catch (const nlohmann::json::exception& error) {
        return std::string("cannot encode the settings: ") + error.what();
    }
    text += '\n';
    return writePrivateFileAtomically(path_, text);
}

} // namespace veltrik

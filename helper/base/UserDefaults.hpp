#pragma once

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrik {

// The helper's small settings: one JSON object in a file, typed (a Bool stays a Bool). The user
// may edit the file while the helper runs, so every read sees the file as it is now (what was read
// is kept only while the file's change time, size and inode stay the same), and a write changes
// only its own key in the file as it is now, keeping every other key, and replaces the file
// atomically. A damaged file (not a JSON object, or a known key of the wrong type) is said once,
// read as the defaults, and kept beside the new file as "<name>.bad-<time>" by the first write.
// Safe from any thread.
class UserDefaults {
public:
    // $XDG_CONFIG_HOME, or ~/.config when that is unset or not absolute.
    static std::filesystem::path configHome();
    // configHome()/VeltrikHelper/defaults.json.
    static std::filesystem::path defaultPath();

    // Where the damage found in the file is said, once per version of the file.
    using Report = std::function<void(std::string_view)>;

    // A file that is absent or cannot be read counts as empty.
    explicit UserDefaults(std::filesystem::path path = defaultPath(), Report report = {});

    std::optional<nlohmann::json> value(std::string_view key) const;
    // Nothing when the key is absent or holds another type.
    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    // Nothing when absent or not a list of texts.
    std::optional<std::vector<std::string>> stringList(std::string_view key) const;

    // Stores the value in the file; returns the problem when the file could not be written (the
    // value is kept in memory then, and goes into the file with the next write that succeeds).
    std::optional<std::string> set(std::string_view key, nlohmann::json value);

    const std::filesystem::path& path() const { return path_; }

    // What a settings text holds: its object with the keys of the wrong type left out, and what is
    // wrong with it (empty when it is sound).
    struct Contents {
        nlohmann::json values = nlohmann::json::object();
        std::string damage;
    };
    static Contents parse(std::string_view text);

private:
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{}, changed{};
        bool operator==(const Stamp& o) const;
    };
    static Stamp stampOf(const std::filesystem::path& path);
    // The file's contents as they are now, from what was read while its stamp is unchanged.
    const nlohmann::json& current() const;
    Contents readNow(Stamp& stamp) const;
    std::optional<std::string> keepDamagedFile() const;

    const std::filesystem::path path_;
    const Report report_;
    mutable std::mutex lock_;
    mutable Stamp stamp_;
    mutable bool loaded_ = false;
    mutable Contents contents_;
    mutable std::optional<Stamp> reported_; // the damaged version last said
    std::map<std::string, nlohmann::json, std::less<>> unsaved_;
};

} // namespace veltrik

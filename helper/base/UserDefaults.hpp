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
// only its own key in the file as it is now, keeping every other key as it was written, byte for
// byte, and replaces the file atomically (through a symbolic link, in the folder of the file it
// names). A damaged file (not a JSON object, a known key of the wrong type, or a key nested deeper
// than maxDepth) is said once, read as the defaults for what is damaged, and kept beside the new
// file as "<name>.bad-<time>" by the first write; only the newest keptDamaged such copies stay.
// A write never leaves a file that this reader would refuse. Safe from any thread.
class UserDefaults {
public:
    // $XDG_CONFIG_HOME, or ~/.config when that is unset or not absolute.
    static std::filesystem::path configHome();
    // configHome()/VeltrikHelper/defaults.json.
    static std::filesystem::path defaultPath();

    // Where the damage found in the file is said, once per version of the file.
    using Report = std::function<void(std::string_view)>;

    // Deeper nesting than this (the object itself is level 1) is damage: no settings are that deep.
    static constexpr std::size_t maxDepth = 2000;
    static constexpr std::size_t keptDamaged = 5;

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
        // The sound members as written, in the file's order: the key's and the value's JSON text.
        struct Member {
            std::string key, rawKey, rawValue;
        };
        std::vector<Member> members;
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
    std::optional<std::string> keepDamagedFile(const std::filesystem::path& file) const;
    void dropOldDamagedCopies(const std::filesystem::path& file) const;
    // The file a write replaces: the one a symbolic link at path_ names, else path_ itself.
    std::filesystem::path writeTarget() const;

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

#include "helper/base/UserDefaults.hpp"

#include "platform/files/PrivateFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace veltrik {

namespace {

enum class Kind { text, boolean, textList };

// The keys the helper reads, with the type each must hold.
std::optional<Kind> kindOf(std::string_view key) {
    if (key == "pairedDevices" || key == "overviewCommand") return Kind::textList;
    if (key == "askedScreenRecordingBuild" || key == "askedAccessibilityBuild") return Kind::text;
    if (key == "cloudRelay.enabled.v20" || key.rfind("relayRegistered.", 0) == 0) return Kind::boolean;
    return std::nullopt;
}

bool holds(const nlohmann::json& value, Kind kind) {
    switch (kind) {
    case Kind::text: return value.is_string();
    case Kind::boolean: return value.is_boolean();
    case Kind::textList:
        if (!value.is_array()) return false;
        for (const auto& item : value)
            if (!item.is_string()) return false;
        return true;
    }
    return false;
}

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::text: return "a text";
    case Kind::boolean: return "true or false";
    case Kind::textList: return "a list of texts";
    }
    return "?";
}

// Settings files are small; a larger one is not ours.
constexpr std::size_t maxFileSize = 4 << 20;

std::optional<std::string> readWhole(const std::filesystem::path& path, std::string& problem) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) problem = std::string("cannot be read: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = std::string("cannot be read: ") + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, std::size_t(n));
        if (text.size() > maxFileSize) {
            problem = "is larger than a settings file can be";
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

} // namespace

std::filesystem::path UserDefaults::configHome() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') return config;
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
    return "/.config";
}

std::filesystem::path UserDefaults::defaultPath() { return configHome() / "VeltrikHelper" / "defaults.json"; }

UserDefaults::UserDefaults(std::filesystem::path path, Report report)
    : path_(std::move(path)), report_(std::move(report)) {}

bool UserDefaults::Stamp::operator==(const Stamp& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

UserDefaults::Stamp UserDefaults::stampOf(const std::filesystem::path& path) {
    struct stat st {};
    Stamp stamp;
    if (::stat(path.c_str(), &st) != 0) return stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    stamp.changed = st.st_ctim;
    return stamp;
}

UserDefaults::Contents UserDefaults::parse(std::string_view text) {
    Contents contents;
    auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) {
        contents.damage = "is not valid JSON";
        return contents;
    }
    if (!parsed.is_object()) {
        contents.damage = "does not hold a JSON object";
        return contents;
    }
    for (auto item = parsed.begin(); item != parsed.end(); ++item) {
        const auto kind = kindOf(item.key());
        if (kind && !holds(item.value(), *kind)) {
            if (!contents.damage.empty()) contents.damage += "; ";
            contents.damage += "\"" + item.key() + "\" is not " + kindName(*kind);
            continue;
        }
        contents.values[item.key()] = std::move(item.value());
    }
    return contents;
}

UserDefaults::Contents UserDefaults::readNow(Stamp& stamp) const {
    // Stamp first: a change that lands while reading makes the next read look again.
    stamp = stampOf(path_);
    std::string problem;
    const auto text = readWhole(path_, problem);
    if (!text) {
        Contents contents;
        contents.damage = problem;
        return contents;
    }
    return parse(*text);
}

const nlohmann::json& UserDefaults::current() const {
    const Stamp now = stampOf(path_);
    if (loaded_ && now == stamp_) return contents_.values;
    contents_ = readNow(stamp_);
    loaded_ = true;
    if (!contents_.damage.empty() && reported_ != stamp_) {
        reported_ = stamp_;
        if (report_) report_("The settings file " + path_.string() + " " + contents_.damage + "; using the defaults for it");
    }
    return contents_.values;
}

std::optional<nlohmann::json> UserDefaults::value(std::string_view key) const {
    std::lock_guard hold(lock_);
    if (const auto kept = unsaved_.find(key); kept != unsaved_.end()) return kept->second;
    const auto& values = current();
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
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

// A second name for the damaged file, so that the user's text survives the rewrite.
std::optional<std::string> UserDefaults::keepDamagedFile() const {
    const std::string base = path_.string() + ".bad-" + utcStamp();
    std::string name = base;
    for (int n = 2; n < 100; ++n) {
        if (::link(path_.c_str(), name.c_str()) == 0) {
            if (report_) report_("The damaged settings file is kept as " + name);
            return std::nullopt;
        }
        if (errno != EEXIST) return std::string("cannot keep the damaged settings file: ") + std::strerror(errno);
        name = base + "-" + std::to_string(n);
    }
    return std::string("cannot keep the damaged settings file: too many of them");
}

std::optional<std::string> UserDefaults::set(std::string_view key, nlohmann::json value) {
    std::lock_guard hold(lock_);
    unsaved_.insert_or_assign(std::string(key), std::move(value));
    // Created like the other folders of the helper: private to the user.
    std::filesystem::path partial;
    for (const auto& part : path_.parent_path()) {
        partial /= part;
        ::mkdir(partial.c_str(), 0700);
    }
    // The file as it is now, not as it was when last read: the user may have changed it.
    Stamp stamp;
    Contents now = readNow(stamp);
    if (!now.damage.empty() && stamp.exists) {
        if (auto problem = keepDamagedFile()) return problem;
    }
    for (auto& [name, kept] : unsaved_) now.values[name] = kept;
    std::string text;
    try {
        text = now.values.dump(2);
    } catch (const nlohmann::json::exception& error) {
        return std::string("cannot encode the settings: ") + error.what();
    }
    text += '\n';
    if (auto problem = writePrivateFileAtomically(path_, text)) return problem;
    unsaved_.clear();
    loaded_ = false;
    return std::nullopt;
}

} // namespace veltrik

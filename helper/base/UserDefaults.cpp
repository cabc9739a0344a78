#include "helper/base/UserDefaults.hpp"

#include "platform/files/PrivateFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <unordered_map>

namespace veltrik {

namespace {

enum class Kind { text, boolean, textList };

// The keys the helper reads, with the type each must hold.
std::optional<Kind> kindOf(std::string_view key) {
    if (key == "pairedDevices" || key == "overviewCommand") return Kind::textList;
    if (key == "askedScreenRecordingBuild" || key == "askedAccessibilityBuild" || key == "portalRestoreToken")
        return Kind::text;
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

constexpr std::size_t maxDamagesSaid = 5;
constexpr std::size_t maxKeyShown = 64;

// A key as a report names it: a long one cut, on a character's boundary.
std::string shownKey(const std::string& key) {
    if (key.size() <= maxKeyShown) return key;
    std::size_t end = maxKeyShown;
    while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) --end;
    return key.substr(0, end) + "\u2026";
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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && isSpace(text[at])) ++at;
    return at;
}

// From the opening quote of a string to just after its closing quote.
std::size_t skipString(std::string_view text, std::size_t at) {
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\') ++at;
        else if (text[at] == '"') return at + 1;
    }
    return text.size();
}

// The end of the value that starts at `at` and how deeply it nests, in text the JSON parser has
// accepted already. Without recursion, so that no depth can exhaust the stack.
std::size_t skipValue(std::string_view text, std::size_t at, std::size_t& depth) {
    depth = 0;
    std::size_t open = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            at = skipString(text, at);
        } else if (c == '[' || c == '{') {
            depth = std::max(depth, ++open);
            ++at;
        } else if (c == ']' || c == '}') {
            if (open == 0) return at;
            --open;
            ++at;
        } else if (c == ',' && open == 0) {
            return at;
        } else {
            ++at;
        }
        if (open == 0 && (c == '"' || c == ']' || c == '}')) return at;
    }
    return at;
}

std::string indented(const nlohmann::json& value) {
    std::string text = value.dump(2);
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out += "  ";
    }
    return out;
}

// "<name>.bad-<time>" or "<name>.bad-<time>-<n>": the time and n (1 without), else nothing.
std::optional<std::pair<std::string, int>> damagedCopyOrder(std::string_view name, std::string_view prefix) {
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    static const std::regex pattern(R"((\d{8}T\d{6}Z)(?:-(\d{1,6}))?)");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(rest.begin(), rest.end(), match, pattern)) return std::nullopt;
    return std::pair{match[1].str(), match[2].matched ? std::stoi(match[2].str()) : 1};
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
    // The parser checks the whole text without building it, and without recursion.
    if (!nlohmann::json::accept(text.begin(), text.end())) {
        contents.damage = "is not valid JSON";
        return contents;
    }
    // The parser allows a byte-order mark in front.
    std::size_t at = skipSpace(text, text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0);
    if (at >= text.size() || text[at] != '{') {
        contents.damage = "does not hold a JSON object";
        return contents;
    }
    // A wide file can be damaged in thousands of members: each kind of damage is said once, and
    // only the first few, so that the line stays readable.
    std::vector<std::string> said;
    std::size_t unsaid = 0;
    const auto addDamage = [&](const std::string& what) {
        if (std::find(said.begin(), said.end(), what) != said.end()) return;
        if (said.size() == maxDamagesSaid) {
            ++unsaid;
            return;
        }
        said.push_back(what);
        if (!contents.damage.empty()) contents.damage += "; ";
        contents.damage += what;
    };
    // Where each key's member stands, so that a later member of the same name drops the earlier
    // one at once: a wide file is read in one pass, not once per member.
    std::unordered_map<std::string, std::size_t> placeOf;
    std::vector<bool> dropped;
    at = skipSpace(text, at + 1);
    while (at < text.size() && text[at] == '"') {
        const std::size_t keyEnd = skipString(text, at);
        const std::string rawKey(text.substr(at, keyEnd - at));
        at = skipSpace(text, skipSpace(text, keyEnd) + 1); // past the colon
        std::size_t depth = 0;
        const std::size_t valueEnd = skipValue(text, at, depth);
        std::string rawValue(text.substr(at, valueEnd - at));
        while (!rawValue.empty() && isSpace(rawValue.back())) rawValue.pop_back();
        at = skipSpace(text, valueEnd);
        if (at < text.size() && text[at] == ',') at = skipSpace(text, at + 1);

        const std::string key = nlohmann::json::parse(rawKey).get<std::string>();
        // A later member of the same name replaces an earlier one, as the parser takes them.
        if (const auto earlier = placeOf.find(key); earlier != placeOf.end()) {
            dropped[earlier->second] = true;
            placeOf.erase(earlier);
            contents.values.erase(key);
        }
        if (depth + 1 > maxDepth) {
            addDamage("\"" + shownKey(key) + "\" is nested deeper than " + std::to_string(maxDepth) + " levels");
            continue;
        }
        nlohmann::json value = nlohmann::json::parse(rawValue);
        const auto kind = kindOf(key);
        if (kind && !holds(value, *kind)) {
            addDamage("\"" + shownKey(key) + "\" is not " + kindName(*kind));
            continue;
        }
        placeOf.emplace(key, contents.members.size());
        dropped.push_back(false);
        contents.values[key] = std::move(value);
        contents.members.push_back({key, rawKey, std::move(rawValue)});
    }
    if (unsaid) contents.damage += "; and " + std::to_string(unsaid) + " more";
    std::size_t kept = 0;
    for (std::size_t i = 0; i < contents.members.size(); ++i) {
        if (dropped[i]) continue;
        if (kept != i) contents.members[kept] = std::move(contents.members[i]);
        ++kept;
    }
    contents.members.resize(kept);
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

std::filesystem::path UserDefaults::writeTarget() const {
    std::filesystem::path file = path_;
    // A link to a link is followed too, but not around a loop.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
        std::error_code error;
        const auto named = std::filesystem::read_symlink(file, error);
        if (error) return file;
        file = named.is_absolute() ? named : file.parent_path() / named;
    }
    return file;
}

// A second name for the damaged file, so that the user's text survives the rewrite.
std::optional<std::string> UserDefaults::keepDamagedFile(const std::filesystem::path& file) const {
    const std::string base = file.string() + ".bad-" + utcStamp();
    std::string name = base;
    for (int n = 2; n < 100; ++n) {
        if (::link(file.c_str(), name.c_str()) == 0) {
            if (report_) report_("The damaged settings file is kept as " + name);
            dropOldDamagedCopies(file);
            return std::nullopt;
        }
        if (errno != EEXIST) return std::string("cannot keep the damaged settings file: ") + std::strerror(errno);
        name = base + "-" + std::to_string(n);
    }
    return std::string("cannot keep the damaged settings file: too many of them");
}

// A file damaged at every start would otherwise fill the folder with copies of itself.
void UserDefaults::dropOldDamagedCopies(const std::filesystem::path& file) const {
    const std::string prefix = file.filename().string() + ".bad-";
    std::vector<std::pair<std::pair<std::string, int>, std::filesystem::path>> copies;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), error)) {
        if (auto order = damagedCopyOrder(entry.path().filename().string(), prefix))
            copies.emplace_back(std::move(*order), entry.path());
    }
    if (copies.size() <= keptDamaged) return;
    std::sort(copies.begin(), copies.end());
    for (std::size_t i = 0; i + keptDamaged < copies.size(); ++i) std::filesystem::remove(copies[i].second, error);
}

std::optional<std::string> UserDefaults::set(std::string_view key, nlohmann::json value) {
    std::lock_guard hold(lock_);
    unsaved_.insert_or_assign(std::string(key), std::move(value));
    // Created like the other folders of the helper: private to the user. A folder that cannot be
    // made says why (a read-only file system), not that the file's folder is missing.
    const std::filesystem::path folder = path_.parent_path();
    std::filesystem::path partial;
    int refused = 0;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) refused = errno;
    }
    if (!folder.empty()) {
        struct stat st {};
        const bool there = ::stat(folder.c_str(), &st) == 0;
        if (!there || !S_ISDIR(st.st_mode)) {
            const int error = refused ? refused : there ? ENOTDIR : errno;
            return "cannot create the folder " + folder.string() + ": " + std::strerror(error);
        }
    }
    // The file as it is now, not as it was when last read: the user may have changed it.
    Stamp stamp;
    Contents now = readNow(stamp);
    const std::filesystem::path target = writeTarget();
    if (!now.damage.empty() && stamp.exists) {
        if (auto problem = keepDamagedFile(target)) return problem;
    }
    // Every member the file had, as it was written, then the values set here.
    std::string text = "{";
    const auto addMember = [&](std::string_view member) {
        text += text.size() == 1 ? "\n  " : ",\n  ";
        text += member;
    };
    try {
        for (const auto& member : now.members)
            if (!unsaved_.contains(member.key)) addMember(member.rawKey + ": " + member.rawValue);
        for (const auto& [name, kept] : unsaved_) addMember(nlohmann::json(name).dump() + ": " + indented(kept));
    } catch (const nlohmann::json::exception& error) {
        return std::string("cannot encode the settings: ") + error.what();
    }
    text += text.size() == 1 ? "}\n" : "\n}\n";
    // What this reader would refuse is never written: the file stays as it is.
    if (text.size() > maxFileSize || !parse(text).damage.empty())
        return std::string("the settings would not read back, so they are not written");
    if (auto problem = writePrivateFileAtomically(target, text)) return target.string() + ": " + *problem;
    unsaved_.clear();
    loaded_ = false;
    return std::nullopt;
}

} // namespace veltrik

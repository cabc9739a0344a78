/*
 * Parses the input as settings text, then writes the same text to a real file and opens a reader
 * on it. The parsed result is the yardstick: its damage note tells how many reports the reader may
 * make, and its keys must outlive one write. A mismatch aborts.
 */
#include "helper/base/UserDefaults.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// A settings file of the fuzzer's text, read and then written through by the helper's reader.
const std::filesystem::path& folder() {
    static const std::filesystem::path path = [] {
        // mkdtemp fills in the X's in place, so the pattern must be a writable string; being
        // static, the folder is made once per process.
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrik-fuzz-settings-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto contents = veltrik::UserDefaults::parse(text);
    if (!contents.values.is_object()) std::abort();
    // A sound text is read whole, as JSON reads it.
    if (contents.damage.empty() && contents.values != nlohmann::json::parse(text.begin(), text.end())) std::abort();

    // Clears what the previous input's write left, so no input depends on another.
    std::filesystem::remove_all(folder());
    std::filesystem::create_directories(folder());
    const auto path = folder() / "defaults.json";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // reader opens it.
    std::ofstream(path, std::ios::binary) << text;
    int said = 0;
    veltrik::UserDefaults defaults(path, [&](std::string_view) { ++said; });
    const auto devices = defaults.stringList("pairedDevices");
    defaults.boolean("cloudRelay.enabled.v20");
    defaults.string("askedAccessibilityBuild");
    defaults.stringList("overviewCommand");
    // Four reads of a damaged file still give a single report.
    if (said != (contents.damage.empty() ? 0 : 1)) std::abort();

    // A write keeps every sound key and leaves a sound file.
    if (defaults.set("askedScreenRecordingBuild", "fuzz")) std::abort();
    const auto after = veltrik::UserDefaults::parse(std::string(std::istreambuf_iterator<char>(std::ifstream(path).rdbuf()), {}));
    if (!after.damage.empty()) std::abort();
    for (auto item = contents.values.begin(); item != contents.values.end(); ++item)
        if (item.key() != "askedScreenRecordingBuild" && after.values[item.key()] != item.value()) std::abort();
    if (defaults.stringList("pairedDevices") != devices) std::abort();
    return 0;
}

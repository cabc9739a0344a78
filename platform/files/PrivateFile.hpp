#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrik {

// Replaces the file at `path` with `data` in one step, readable and writable only by the user
// (0600): a temporary file with an unpredictable name in the same folder, flushed, then renamed
// over the old one, so a reader sees the old or the new content, never a part. The folder must
// exist. Returns the problem, or nothing on success.
std::optional<std::string> writePrivateFileAtomically(const std::filesystem::path& path, std::string_view data);

// The same for the file `name` in the open folder `folder`, which is looked up no more: a folder
// that was checked stays the one written in, even when its path names another one meanwhile.
std::optional<std::string> writePrivateFileAtomicallyIn(int folder, std::string_view name, std::string_view data);

} // namespace veltrik

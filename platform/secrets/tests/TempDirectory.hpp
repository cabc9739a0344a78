/*
 * Gives tests two scope guards, one owning a unique temporary folder and one changing an
 * environment variable, which undo their effect on destruction and cannot be copied, as a second
 * owner would undo it twice.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace veltrik::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDirectory {
public:
    TempDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrik-test-XXXXXX").string();
        // mkdtemp replaces the six X in the buffer itself, so pattern must be writable and
        // afterwards holds the real path.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDirectory() {
        // With an error code remove_all reports failures without a filesystem exception, which
        // must not leave a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the guard's lifetime.
class EnvironmentGuard {
public:
    EnvironmentGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        // Copied before the change below, which may invalidate the pointer from getenv. An unset
        // variable leaves old_ empty, unlike one set to "".
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~EnvironmentGuard() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace veltrik::test

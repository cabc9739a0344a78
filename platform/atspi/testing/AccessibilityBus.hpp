#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace veltrik {

// A private session bus with the accessibility bus launched on it, for tests: applications and the
// test process started with environment() reach each other's accessibility trees. Stopped on
// destruction.
class AccessibilityBus {
public:
    // Throws std::runtime_error when the buses cannot start.
    explicit AccessibilityBus(const std::string& display);
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    const std::string& address() const { return address_; }
    // DISPLAY and DBUS_SESSION_BUS_ADDRESS for the children; setenv() does the same for this process.
    std::vector<std::string> environment() const;
    void exportToProcess() const;
    // Starts a program with that environment (and `extraEnvironment`, "NAME=value" each); the bus
    // stops it with the rest.
    pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {});
    // Runs a program with that environment to its end; its exit status, or -1.
    int run(const std::vector<std::string>& argv);

private:
    std::filesystem::path dir_;
    std::string display_;
    std::string address_;
    std::vector<pid_t> children_;
};

} // namespace veltrik

#pragma once

// A TCP relay on 127.0.0.1 between a controller and the helper that can stop reading from the
// helper, as a controller that stops reading would. TLS passes through it untouched.

#include <atomic>
#include <cstdint>
#include <thread>

namespace veltrik::testing {

class PausingProxy {
public:
    // Relays the first connection it accepts to 127.0.0.1:targetPort.
    explicit PausingProxy(std::uint16_t targetPort);
    ~PausingProxy();
    PausingProxy(const PausingProxy&) = delete;
    PausingProxy& operator=(const PausingProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // Stops or resumes reading what the helper sends.
    void pause(bool paused) { paused_ = paused; }
    std::int64_t relayedToClient() const { return toClient_.load(); }

private:
    void run();

    std::uint16_t targetPort_;
    std::uint16_t port_ = 0;
    int listenSocket_ = -1;
    std::atomic<bool> paused_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::int64_t> toClient_{0};
    std::thread thread_;
};

} // namespace veltrik::testing

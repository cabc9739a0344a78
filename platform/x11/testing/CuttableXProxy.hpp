#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace veltrik {

// A display of its own (":M", a local socket) that relays every client to a test X server and can
// cut all the relayed connections at a chosen request of theirs: to its clients that looks like the
// server ending in the middle of their work, while the test still holds the server.
class CuttableXProxy {
public:
    // `server` is ":N". Throws std::runtime_error when no display number can be taken.
    explicit CuttableXProxy(const std::string& server);
    ~CuttableXProxy();
    CuttableXProxy(const CuttableXProxy&) = delete;
    CuttableXProxy& operator=(const CuttableXProxy&) = delete;

    const std::string& display() const { return display_; }
    // Requests the clients have sent so far, over all connections (their setups not counted).
    std::int64_t requests() const { return requests_.load(); }
    // The `count`-th request from now (1: the next one), of whichever client, is not passed on:
    // every connection is closed instead, and new ones are closed as they come.
    void cutAtRequest(std::int64_t count);
    // Closes every connection now, and new ones as they come; returns once they are closed.
    void cut();
    // Makes every client's writes fail at once while its socket shows nothing to read, as when the
    // server ends between a client's look at its socket and its next write; new connections are
    // closed as they come. Returns once done.
    void cutWritesFirst();
    // Takes and relays connections again.
    void reopen();

private:
    struct Relay;
    void run();
    void wake();
    void waitForCut(std::atomic<bool>& request);

    std::string server_;
    std::string display_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<std::int64_t> requests_{0};
    std::atomic<std::int64_t> cutAt_{-1};
    std::atomic<bool> cutNow_{false};
    std::atomic<bool> cutWrites_{false};
    std::atomic<bool> refusing_{false};
    std::atomic<std::int64_t> cuts_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace veltrik

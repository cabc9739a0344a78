#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sockaddr;

namespace veltrik {

// A plain TCP port forwarder for reaching the helper over a Tailscale network: listeners on one
// IPv4 and one IPv6 address at a fixed port, each accepted connection joined to a new TCP
// connection to 127.0.0.1 at the target port, bytes copied both ways by blocking calls on
// threads of its own. It never looks at the bytes.
class TailscaleRelay : public std::enable_shared_from_this<TailscaleRelay> {
public:
    // Where the listeners bind, one address per family; an empty text leaves that family out.
    struct BindAddresses {
        std::string ipv4;
        std::string ipv6;
    };

    // Relayed connections beyond this are closed as they are accepted.
    static constexpr std::size_t defaultMaxConnections = 8;

    // The machine's Tailscale addresses (100.64.0.0/10 and fd7a:115c:a1e0::/48), found on its
    // interfaces: the relay serves the tailnet only, not every network the machine is on.
    static BindAddresses tailscaleAddresses();

    // targetPort is asked once per accepted connection, on the accept thread; 0 means no target.
    static std::shared_ptr<TailscaleRelay> make(std::uint16_t port, std::function<std::uint16_t()> targetPort,
                                                BindAddresses addresses = tailscaleAddresses(),
                                                std::size_t maxConnections = defaultMaxConnections);
    ~TailscaleRelay();

    // Opens the listeners (IPv4 first) with an accept thread each. None when at least one
    // listens, else the error texts joined by "; ". Call once.
    std::optional<std::string> start();
    // Closes the listeners; relayed connections go on until they end. Safe more than once.
    void stop();

    // The bound port of each open listener, IPv4 first (for a port of 0).
    std::vector<std::uint16_t> boundPorts() const;
    std::size_t activeConnections() const { return active_->load(); }

    struct PrivateTag {};
    TailscaleRelay(PrivateTag, std::uint16_t port, std::function<std::uint16_t()> targetPort, BindAddresses addresses,
                   std::size_t maxConnections);

private:
    struct Listener {
        int descriptor;
        std::uint16_t port;
    };
    // A listening descriptor or the error text.
    struct Made {
        int descriptor = -1;
        std::string error;
    };
    Made makeListener(int family, const std::string& address) const;
    void acceptLoop(int descriptor);
    static void pump(int from, int to, std::shared_ptr<void> connection);
    static std::string peerName(const sockaddr* address, unsigned length);

    const std::uint16_t port_;
    const std::function<std::uint16_t()> targetPort_;
    const BindAddresses addresses_;
    const std::size_t maxConnections_;
    const std::shared_ptr<std::atomic<std::size_t>> active_ = std::make_shared<std::atomic<std::size_t>>(0);

    mutable std::mutex lock_; // sockets_ and stopped_ only, never held over a socket call
    std::vector<Listener> sockets_;
    bool stopped_ = false;
};

} // namespace veltrik

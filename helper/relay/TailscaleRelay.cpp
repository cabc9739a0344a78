/*
 * Accepts TCP connections on the addresses it is given, which tailscaleAddresses() can supply, and
 * copies their bytes to and from a port on 127.0.0.1. start() opens up to one listener per address
 * family and gives each a detached accept thread. That thread connects to the loopback port for a
 * client it takes on, then hands the two sockets to a pair of detached pump threads, one per
 * direction. A mutex guards the listener list and the stop flag, while a shared count of open
 * connections enforces the limit. stop() ends the accept threads but leaves running connections
 * alone.
 */
#include "helper/relay/TailscaleRelay.hpp"

#include "helper/base/Console.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace veltrik {

namespace {

// Allocated once per pump, so an open connection holds two of these, 128 KiB in all.
constexpr std::size_t bufferSize = 65536;

std::string systemMessage(int error) { return std::system_category().message(error); }

// Linux keeps 15 bytes of a thread's name.
void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The result is ignored: a socket whose option is refused is still used, just without it.
void setFlag(int descriptor, int level, int option) {
    const int one = 1;
    setsockopt(descriptor, level, option, &one, sizeof one);
}

bool isTailscaleV4(const in_addr& address) {
    const auto value = ntohl(address.s_addr);
    return (value & 0xFFC00000u) == 0x64400000u; // 100.64.0.0/10
}

// Only the first six bytes, a 48-bit prefix, are compared; the other ten may hold anything.
bool isTailscaleV6(const in6_addr& address) {
    static constexpr unsigned char prefix[] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    return std::memcmp(address.s6_addr, prefix, sizeof prefix) == 0;
}

} // namespace

// The first matching address of each family wins. A family without one stays empty, as both do
// when the interfaces can't be listed, and makeListener turns an empty address into an error.
TailscaleRelay::BindAddresses TailscaleRelay::tailscaleAddresses() {
    BindAddresses found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An interface may be listed without an address.
        if (!entry->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET && found.ipv4.empty()) {
            const auto& address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
            if (isTailscaleV4(address) && inet_ntop(AF_INET, &address, text, sizeof text)) found.ipv4 = text;
        } else if (entry->ifa_addr->sa_family == AF_INET6 && found.ipv6.empty()) {
            const auto& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
            if (isTailscaleV6(address) && inet_ntop(AF_INET6, &address, text, sizeof text)) found.ipv6 = text;
        }
    }
    freeifaddrs(list);
    return found;
}

// The relay has to live in a shared_ptr, because start() calls weak_from_this().
std::shared_ptr<TailscaleRelay> TailscaleRelay::make(std::uint16_t port, std::function<std::uint16_t()> targetPort,
                                                     BindAddresses addresses, std::size_t maxConnections) {
    return std::make_shared<TailscaleRelay>(PrivateTag{}, port, std::move(targetPort), std::move(addresses),
                                            maxConnections);
}

TailscaleRelay::TailscaleRelay(PrivateTag, std::uint16_t port, std::function<std::uint16_t()> targetPort,
                               BindAddresses addresses, std::size_t maxConnections)
    : port_(port), targetPort_(std::move(targetPort)), addresses_(std::move(addresses)),
      maxConnections_(maxConnections) {}

// Closes no listener: an accept loop holds a strong reference to the relay while it runs, so
// stop() must come first for the relay to be destroyed.
TailscaleRelay::~TailscaleRelay() = default;

// One working listener is enough for success. With an IPv4 address only, the IPv6 error is logged
// and nullopt is returned; the joined errors come back only when there is no listener at all.
std::optional<std::string> TailscaleRelay::start() {
    std::vector<std::string> errors;
    for (const int family : {AF_INET, AF_INET6}) {
        Made made = makeListener(family, family == AF_INET ? addresses_.ipv4 : addresses_.ipv6);
        if (made.descriptor < 0) {
            errors.push_back(std::move(made.error));
            continue;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        // With port_ 0 the kernel picks the port, so the real number is read back from the socket;
        // port_ is the fallback.
        std::uint16_t boundPort = port_;
        if (getsockname(made.descriptor, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
            boundPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
        {
            std::lock_guard hold(lock_);
            sockets_.push_back({made.descriptor, boundPort});
        }
        // The thread owns the descriptor from here on. If the relay is gone before the thread gets
        // to run, nobody else would close it, so the thread does so itself.
        std::thread([weak = weak_from_this(), descriptor = made.descriptor] {
            nameThread("veltrik.relay.a");
            if (auto self = weak.lock()) self->acceptLoop(descriptor);
            else close(descriptor);
        }).detach();
    }
    std::size_t count;
    {
        std::lock_guard hold(lock_);
        count = sockets_.size();
    }
    std::string joined;
    for (const auto& error : errors) joined += (joined.empty() ? "" : "; ") + error;
    debugLog("Tailscale relay on port " + std::to_string(port_) + ": " + std::to_string(count) + " listener(s)" +
             (errors.empty() ? "" : " (" + joined + ")"));
    if (count >= 1) return std::nullopt;
    return joined;
}

TailscaleRelay::Made TailscaleRelay::makeListener(int family, const std::string& address) const {
    const std::string familyName = family == AF_INET ? "IPv4" : "IPv6";
    const std::string bindError = "bind " + familyName + " port " + std::to_string(port_) + ": ";
    if (address.empty()) return {-1, bindError + "no Tailscale address"};
    const int descriptor = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return {-1, "socket: " + systemMessage(errno)};
    setFlag(descriptor, SOL_SOCKET, SO_REUSEADDR);
    // Keeps the IPv6 socket off IPv4 traffic, so both listeners can use the same port number.
    if (family == AF_INET6) setFlag(descriptor, IPPROTO_IPV6, IPV6_V6ONLY);

    sockaddr_storage storage{};
    socklen_t length;
    bool parsed;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port_);
        parsed = inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1;
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port_);
        parsed = inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1;
        length = sizeof *in6;
    }
    // Stands for an address that doesn't parse, as inet_pton sets no errno for malformed text.
    int error = EINVAL;
    if (parsed && bind(descriptor, reinterpret_cast<sockaddr*>(&storage), length) == 0 && listen(descriptor, 16) == 0)
        return {descriptor, {}};
    // Read before close(), which may overwrite errno.
    if (parsed) error = errno;
    close(descriptor);
    return {-1, bindError + systemMessage(error)};
}

void TailscaleRelay::acceptLoop(int descriptor) {
    for (;;) {
        // Checked before every accept: once stopped, this thread alone closes the descriptor, so
        // it never accepts on a number that another part of the process has been given since.
        {
            std::lock_guard hold(lock_);
            if (stopped_) break;
        }
        sockaddr_storage peer{};
        // accept4 overwrites this with the peer's actual address length, so it is set anew on each
        // pass.
        socklen_t length = 128;
        const int accepted = accept4(descriptor, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (accepted < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Over the limit a client is accepted and closed at once, rather than left waiting in the
        // backlog. Both listeners share the count.
        if (active_->load() >= maxConnections_) {
            close(accepted);
            continue;
        }
        // Asked anew for each connection, so the target port may change while the relay runs.
        // Zero, or no callback, means there is nowhere to connect and the client is dropped.
        const std::uint16_t target = targetPort_ ? targetPort_() : 0;
        if (target == 0) {
            close(accepted);
            continue;
        }
        const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (upstream < 0) {
            close(accepted);
            continue;
        }
        sockaddr_in loopback{};
        loopback.sin_family = AF_INET;
        loopback.sin_port = htons(target);
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(upstream, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) {
            close(accepted);
            close(upstream);
            continue;
        }
        for (const int side : {accepted, upstream}) {
            setFlag(side, IPPROTO_TCP, TCP_NODELAY);
            // Without keepalive, a peer that vanished silently could leave a pump blocked in read
            // for good.
            setFlag(side, SOL_SOCKET, SO_KEEPALIVE);
        }
        debugLog("Relay connection from " + peerName(reinterpret_cast<sockaddr*>(&peer), length));
        // The connection counts until both of its pumps have ended, and only then are its
        // descriptors closed: a pump may still be using the other side's descriptor, and a number
        // closed early could be handed to another part of the process meanwhile.
        ++*active_;
        // The pointer itself is null; a shared_ptr still runs its deleter then, so it serves
        // purely as a reference count. The deleter holds its own share of the counter, since the
        // pumps don't keep the relay alive.
        std::shared_ptr<void> connection(nullptr, [active = active_, accepted, upstream](void*) {
            close(accepted);
            close(upstream);
            --*active;
        });
        std::thread([accepted, upstream, connection] {
            nameThread("veltrik.relay.p");
            pump(accepted, upstream, connection);
        }).detach();
        std::thread([accepted, upstream, connection] {
            nameThread("veltrik.relay.p");
            pump(upstream, accepted, connection);
        }).detach();
    }
    close(descriptor);
}

// Copies one direction until end of stream or an error, and either one ends both directions.
void TailscaleRelay::pump(int from, int to, std::shared_ptr<void> connection) {
    std::unique_ptr<char[]> buffer(new char[bufferSize]);
    for (bool copying = true; copying;) {
        const ssize_t count = read(from, buffer.get(), bufferSize);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        // send may take only part of the data: of 1000 bytes it might take 600, and the next pass
        // sends the remaining 400 from offset 600.
        for (ssize_t written = 0; written < count;) {
            // MSG_NOSIGNAL: a peer that has gone gives an error, not a signal that ends the process.
            const ssize_t sent = send(to, buffer.get() + written, std::size_t(count - written), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) {
                // The break leaves only the inner loop; the flag ends the outer one.
                copying = false;
                break;
            }
            written += sent;
        }
    }
    // Wakes the other pump, whose read then ends; the last pump to end closes both descriptors.
    shutdown(from, SHUT_RDWR);
    shutdown(to, SHUT_RDWR);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Drops this call's reference only. The thread's lambda holds another, so the descriptors
    // close once both lambdas are gone.
    connection.reset();
}

std::string TailscaleRelay::peerName(const sockaddr* address, unsigned length) {
    char host[1025];
    // NI_NUMERICHOST avoids a name lookup, which could hold up the accept thread that calls this.
    if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
    return host;
}

// The flag is set before the shutdown, so a woken accept thread can't miss it. Taking the list
// makes a second call find nothing to shut down.
void TailscaleRelay::stop() {
    std::vector<Listener> taken;
    {
        std::lock_guard hold(lock_);
        stopped_ = true;
        taken = std::exchange(sockets_, {});
    }
    // Shutting a listener down wakes its blocked accept; its thread then closes it.
    for (const auto& listener : taken) shutdown(listener.descriptor, SHUT_RDWR);
}

// Gives the ports actually bound, and nothing once stop() has emptied the list.
std::vector<std::uint16_t> TailscaleRelay::boundPorts() const {
    std::lock_guard hold(lock_);
    std::vector<std::uint16_t> ports;
    for (const auto& listener : sockets_) ports.push_back(listener.port);
    return ports;
}

} // namespace veltrik

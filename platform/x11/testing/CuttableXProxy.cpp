/*
 * Relays X clients to a server through a single thread that polls a wake pipe, the listening
 * socket and both ends of each relay. Bytes from the server pass through unread, while bytes from
 * a client are gathered into whole protocol units, so that requests can be counted and a cut falls
 * exactly between two of them. The public methods only set atomic flags and write to the pipe;
 * run() acts on them, and alone touches the relays. The cuts counter tells a waiting caller that
 * its cut has been carried out.
 */
#include "platform/x11/testing/CuttableXProxy.hpp"

#include "platform/x11/testing/DisplayServerProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace veltrik {

namespace {

// A local X socket by display number; abstract ones are what XCB tries first, and leave no file.
sockaddr_un xSocket(int number, bool abstract, socklen_t& length) {
    // An abstract name starts with a zero byte, already there from the initialisation, and the
    // length marks its end. For display 7 the path has 17 characters, so the abstract form counts
    // 18 bytes after the offset and the file form 17.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
    return address;
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer
        // an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// Rounds up to a multiple of four, as X pads its fields: 18 becomes 20, and 20 stays 20.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t(3); }

} // namespace

// One client and its connection to the server, with what the client sent that does not yet make
// up a whole unit (its setup, then one request at a time).
struct CuttableXProxy::Relay {
    int client = -1;
    int server = -1;
    std::string pending;
    bool setUp = false;
    bool bigEndian = false;
    // Its writes fail; nothing more passes either way.
    bool writesShut = false;

    std::uint32_t number(std::size_t at, int bytes) const {
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            // Reads from the most significant byte down: the little-endian bytes 04 00 are taken
            // as 00, then 04, giving 4. The caller must have checked that the bytes have arrived.
            const auto byte = std::uint32_t(static_cast<unsigned char>(pending[at + std::size_t(bigEndian ? i : bytes - 1 - i)]));
            value = (value << 8) | byte;
        }
        return value;
    }
    // The size of the unit at the front, or 0 while its header has not all arrived.
    std::size_t nextUnit() const {
        // The setup has a 12-byte header with the lengths of the authorisation name and data at 6
        // and 8. A name of 18 bytes and data of 16 make 12 + 20 + 16 = 48.
        if (!setUp) {
            if (pending.size() < 12) return 0;
            return 12 + padded(number(6, 2)) + padded(number(8, 2));
        }
        if (pending.size() < 4) return 0;
        // A request gives its length in four-byte words, header included; zero marks the big form.
        if (const auto words = number(2, 2)) return std::size_t(words) * 4;
        // A big request: its length follows in the next four bytes.
        if (pending.size() < 8) return 0;
        return std::size_t(number(4, 4)) * 4;
    }
    void close() {
        ::close(client);
        ::close(server);
    }
};

CuttableXProxy::CuttableXProxy(const std::string& server) : server_(server) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("proxy: no pipe");
    for (int attempt = 0; attempt < 50 && listener_ < 0; ++attempt) {
        const int number = randomDisplayNumber();
        std::error_code ec;
        // Binding an abstract name does not collide with a socket file, so displays known only by
        // their files are ruled out first. A skipped number uses up an attempt too.
        if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock", ec) ||
            std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number), ec))
            continue;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = 0;
        const auto address = xSocket(number, true, length);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 16) == 0) {
            listener_ = fd;
            display_ = ":" + std::to_string(number);
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    if (listener_ < 0) throw std::runtime_error("proxy: no free display number");
    // Started last, because run() uses the listener and the pipe at once.
    thread_ = std::thread([this] { run(); });
}

CuttableXProxy::~CuttableXProxy() {
    // The flag must be set before the wake, or the thread could go back to an endless poll. The
    // descriptors are closed after the join, since the thread polls them until then.
    stopping_ = true;
    wake();
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void CuttableXProxy::cutAtRequest(std::int64_t count) {
    // With 40 requests counted and a count of 1 the mark is 41, which the next request reaches.
    cutAt_ = requests_.load() + count;
    wake();
}

void CuttableXProxy::cut() { waitForCut(cutNow_); }

void CuttableXProxy::cutWritesFirst() { waitForCut(cutWrites_); }

void CuttableXProxy::waitForCut(std::atomic<bool>& request) {
    // Read before the request is made, so that a cut done at once is still noticed.
    const auto before = cuts_.load();
    request = true;
    wake();
    while (cuts_.load() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void CuttableXProxy::reopen() {
    cutAt_ = -1;
    refusing_ = false;
    wake();
}

void CuttableXProxy::wake() {
    const char byte = 1;
    // The pipe does not block; if it is full the write fails harmlessly, as the bytes in it
    // already wake the poll.
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
}

void CuttableXProxy::run() {
    // Takes the digits between the colon and an optional screen suffix: \":7.0\" gives \"7\",
    // \":12\" gives \"12\".
    const std::string number = server_.substr(1, server_.find('.') == std::string::npos ? std::string::npos : server_.find('.') - 1);
    const int serverNumber = std::stoi(number);
    std::vector<Relay> relays;
    // Refusing before closing: a client that sees its connection close may reopen the proxy.
    const auto cutAll = [&] {
        refusing_ = true;
        cutAt_ = -1;
        cutNow_ = false;
        for (auto& relay : relays) relay.close();
        relays.clear();
        // Counted last, because waitForCut() returns as soon as this changes.
        ++cuts_;
    };
    std::vector<char> buffer(64 * 1024);
    while (!stopping_) {
        if (cutNow_) cutAll();
        if (cutWrites_) {
            refusing_ = true;
            cutWrites_ = false;
            // The client's side is left open for reading, so its next write is what fails.
            for (auto& relay : relays) {
                ::shutdown(relay.client, SHUT_RD);
                relay.writesShut = true;
            }
            ++cuts_;
        }
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& relay : relays) {
            // With no events asked for, poll still reports hang-ups and errors, which is how the
            // client's closing is noticed.
            const short events = relay.writesShut ? 0 : POLLIN;
            fds.push_back({relay.client, events, 0});
            fds.push_back({relay.server, events, 0});
        }
        if (::poll(fds.data(), nfds_t(fds.size()), -1) <= 0) continue;
        if (fds[0].revents) {
            while (::read(wake_[0], buffer.data(), buffer.size()) > 0) {
            }
            // Back to the top, where the flags set before the wake are looked at.
            continue;
        }
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                bool connected = false;
                // While refusing, a client is still accepted and then closed, so that it sees a
                // lost connection and does not hang in the backlog.
                if (!refusing_ && upstream >= 0) {
                    socklen_t pathLength = 0, abstractLength = 0;
                    const auto path = xSocket(serverNumber, false, pathLength);
                    const auto abstract = xSocket(serverNumber, true, abstractLength);
                    connected = ::connect(upstream, reinterpret_cast<const sockaddr*>(&path), pathLength) == 0 ||
                                ::connect(upstream, reinterpret_cast<const sockaddr*>(&abstract), abstractLength) == 0;
                }
                if (connected) {
                    Relay relay;
                    relay.client = client;
                    relay.server = upstream;
                    relays.push_back(std::move(relay));
                } else {
                    ::close(client);
                    if (upstream >= 0) ::close(upstream);
                }
            }
            // The new relay has no entry in the poll results, so they must be built again.
            continue;
        }
        bool cutting = false;
        for (std::size_t i = 0; i < relays.size() && !cutting; ++i) {
            Relay& relay = relays[i];
            const short fromClient = fds[2 + 2 * i].revents, fromServer = fds[3 + 2 * i].revents;
            bool open = true;
            if (relay.writesShut) {
                if (!(fromClient & (POLLHUP | POLLERR))) continue;
                open = false;
            } else if (fromServer & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::read(relay.server, buffer.data(), buffer.size());
                open = n > 0 && sendAll(relay.client, buffer.data(), std::size_t(n));
            }
            if (open && (fromClient & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = ::read(relay.client, buffer.data(), buffer.size());
                open = n > 0;
                if (open) relay.pending.append(buffer.data(), std::size_t(n));
                // The first byte of the setup names the client's byte order, which must be known
                // before any length is read.
                if (!relay.setUp && !relay.pending.empty()) relay.bigEndian = relay.pending[0] == 'B';
                // One read may hold several units or part of one: of 20 bytes with requests of 8
                // and 16, the first is sent and 12 bytes wait for the rest.
                for (std::size_t unit; open && (unit = relay.nextUnit()) != 0 && relay.pending.size() >= unit;) {
                    if (relay.setUp) {
                        const auto count = ++requests_;
                        const auto at = cutAt_.load();
                        if (at >= 0 && count >= at) {
                            cutting = true;
                            break;
                        }
                    }
                    open = sendAll(relay.server, relay.pending.data(), unit);
                    relay.pending.erase(0, unit);
                    relay.setUp = true;
                }
            }
            if (!open && !cutting) {
                relay.close();
                relays.erase(relays.begin() + std::ptrdiff_t(i));
                // Relays not reached in this round lose nothing: poll reports their waiting data
                // again.
                break; // the poll results no longer line up with the relays
            }
        }
        // Done after the loop, since it empties the vector the loop refers into.
        if (cutting) cutAll();
    }
    for (auto& relay : relays) relay.close();
}

} // namespace veltrik

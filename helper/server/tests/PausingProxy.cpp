/*
 * Relays bytes between one accepted connection and a server on loopback, and can stop draining the
 * server's side on demand. The constructor opens the listening port and starts a thread, which
 * waits for a client, connects to the target and then copies in both directions from a single poll
 * loop. Pausing, stopping and the byte count are atomics shared with that thread. While paused,
 * client bytes still go through, but the server's output backs up in the socket buffers.
 */
#include "helper/server/tests/PausingProxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace veltrik::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Small buffers, so that a stalled reader is felt by the sender within a few frames.
void shrinkBuffers(int fd) {
    const int size = 32 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

PausingProxy::PausingProxy(std::uint16_t targetPort) : targetPort_(targetPort) {
    listenSocket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
    auto address = loopback(0);
    if (listenSocket_ < 0 || ::bind(listenSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenSocket_, 1) != 0)
        throw std::runtime_error("proxy: cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(listenSocket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

PausingProxy::~PausingProxy() {
    stopping_ = true;
    // An idle thread sees the flag when its poll times out, after at most 50 ms. The listening
    // socket is closed only after the join because run() polls it.
    thread_.join();
    ::close(listenSocket_);
}

void PausingProxy::run() {
    pollfd waiting{listenSocket_, POLLIN, 0};
    while (!stopping_ && ::poll(&waiting, 1, 50) <= 0) {
    }
    if (stopping_) return;
    const int client = ::accept4(listenSocket_, nullptr, nullptr, SOCK_CLOEXEC);
    const int helper = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, so the small receive buffer already limits the window offered in the
    // handshake.
    shrinkBuffers(helper);
    shrinkBuffers(client);
    auto target = loopback(targetPort_);
    if (client < 0 || helper < 0 || ::connect(helper, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        if (client >= 0) ::close(client);
        if (helper >= 0) ::close(helper);
        return;
    }
    std::vector<char> buffer(16 * 1024);
    bool open = true;
    while (open && !stopping_) {
        // With no events requested, poll still reports POLLHUP and POLLERR, hence the second check
        // of paused_ below. The 20 ms timeout lets a resume take effect without a wakeup.
        pollfd fds[2] = {{client, POLLIN, 0}, {helper, short(paused_ ? 0 : POLLIN), 0}};
        if (::poll(fds, 2, 20) <= 0) continue;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(client, buffer.data(), buffer.size());
            if (n <= 0 || ::send(helper, buffer.data(), std::size_t(n), MSG_NOSIGNAL) != n) open = false;
        }
        if (open && !paused_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(helper, buffer.data(), buffer.size());
            if (n <= 0) {
                open = false;
            } else {
                // A send may take only part: if 10000 of 16384 bytes go out, the next starts at
                // offset 10000 with 6384 left.
                for (ssize_t sent = 0; sent < n && open;) {
                    const ssize_t k = ::send(client, buffer.data() + sent, std::size_t(n - sent), MSG_NOSIGNAL);
                    if (k <= 0) open = false;
                    else sent += k;
                }
                toClient_ += n;
            }
        }
    }
    ::close(client);
    ::close(helper);
}

} // namespace veltrik::testing

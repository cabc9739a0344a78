/*
 * Sets connections under test against in-process peers, plain sockets and openssl child processes,
 * and lets the test thread follow them by polling. A connection's callbacks fill a Probe under its
 * mutex, and tests wait with eventually() until the copies its getters return show the expected
 * state. Server and Client pair each connection with a Probe in an Endpoint, attach the probe
 * before starting the connection, and drop their endpoints on their queue before stopping it.
 * Flood and PeerProcess each run a background thread that the destructor joins.
 */
#pragma once

// Shared pieces of the transport tests: a recorder of connection events, a listener with its
// accepted connections, raw sockets, and openssl command-line peers.

#include "core/wire/HelperFrameDecoder.hpp"
#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/HelperListener.hpp"
#include "core/transport/tests/TestHex.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// PeerProcess passes this to posix_spawnp, so a child inherits the test's environment.
extern char** environ;

namespace veltrik::test {

using namespace std::chrono_literals;

// Generous: the machine is shared and may be slow; a pass never waits this long.
constexpr auto patience = std::chrono::seconds(30);

// Polls on the calling thread every 5 ms. The condition runs at least once, even with a limit of
// zero, and must do its own locking if other threads change what it reads.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = patience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // One last check after the deadline, so that a condition that came true during the final
        // sleep still counts.
        if (std::chrono::steady_clock::now() > end) return condition();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Waits until everything already posted to the queue has run.
inline void drain(SerialQueue& queue) { queue.runSync([] {}); }

inline Bytes keyOf(std::uint8_t seed) {
    Bytes key(32);
    // The sum wraps at 256: seed 3 gives 3, 10, 17 and so on. Two different seeds differ in all 32
    // bytes, which makes them usable as a right and a wrong key.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(seed + i * 7);
    return key;
}

inline HelperMessage ping(std::uint32_t id, double time = 1.5) { return HelperMessage{HelperMessage::Ping{id, time}}; }

inline HelperMessage video(std::size_t size, std::uint8_t seed = 1) {
    HelperMessage::Video v;
    v.frame.data.resize(size);
    // i * 31 alone repeats every 256 bytes. Adding i >> 8 shifts each such block by one, so with
    // seed 1 byte 0 is 1 and byte 256 is 2, and a block delivered in the wrong place shows up in a
    // comparison.
    for (std::size_t i = 0; i < size; ++i) v.frame.data[i] = std::uint8_t(seed + i * 31 + (i >> 8));
    return HelperMessage{std::move(v)};
}

// Everything one connection reported, readable from the test thread.
struct Probe {
    // Guards all the fields below, which the callbacks write while the test thread reads. It is
    // mutable so that the const getters can take it, and they return copies so that nothing is
    // read after the lock is released.
    mutable std::mutex lock;
    int ready = 0;
    int closes = 0;
    // Stays 0 as long as no message is reported after a close.
    int messagesAfterClose = 0;
    std::optional<NetworkError> error;
    std::vector<HelperMessage> messages;
    // The connection's receivedBytes() at the moment of each message, at the same index as in
    // messages.
    std::vector<std::int64_t> receivedAtMessage;
    std::vector<std::pair<HelperWireError, std::uint32_t>> rejected;

    // Call this before the connection starts, or early events go unrecorded. The callbacks capture
    // this probe by bare pointer, so it must stay alive for as long as they can run. The
    // connection is captured raw as well, because a shared pointer inside its own callback would
    // be a cycle that keeps it alive.
    void attach(const std::shared_ptr<HelperConnection>& connection) {
        HelperConnection* raw = connection.get(); // the callbacks are owned by the connection
        connection->onReady = [this] {
            std::lock_guard hold(lock);
            ++ready;
        };
        connection->onMessage = [this, raw](const HelperMessage& message) {
            std::lock_guard hold(lock);
            if (closes > 0) ++messagesAfterClose;
            messages.push_back(message);
            receivedAtMessage.push_back(raw->receivedBytes());
        };
        connection->onClose = [this](const std::optional<NetworkError>& e) {
            std::lock_guard hold(lock);
            // Closes are counted rather than flagged, so a test can tell one close from two; error
            // keeps the value of the latest.
            ++closes;
            error = e;
        };
        connection->onRejectedFrame = [this](const HelperWireError& e, std::uint32_t length) {
            std::lock_guard hold(lock);
            rejected.emplace_back(e, length);
        };
    }

    int readyCount() const {
        std::lock_guard hold(lock);
        return ready;
    }
    int closeCount() const {
        std::lock_guard hold(lock);
        return closes;
    }
    std::size_t messageCount() const {
        std::lock_guard hold(lock);
        return messages.size();
    }
    std::optional<NetworkError> closeError() const {
        std::lock_guard hold(lock);
        return error;
    }
    std::vector<HelperMessage> received() const {
        std::lock_guard hold(lock);
        return messages;
    }
    std::vector<std::pair<HelperWireError, std::uint32_t>> rejectedFrames() const {
        std::lock_guard hold(lock);
        return rejected;
    }
};

// A default-made Endpoint has two null pointers and stands for "no such connection".
struct Endpoint {
    std::shared_ptr<HelperConnection> connection;
    std::shared_ptr<Probe> probe;
};

// A listener on its own queue that records and (optionally) starts every accepted connection.
class Server {
public:
    explicit Server(Bytes key = keyOf(1), std::string identity = std::string(HelperProtocol::sessionIdentity),
                    HelperListener::Interfaces interfaces = HelperListener::loopbackOnly, double handshakeTimeout = 60,
                    bool startAccepted = true)
        : queue(std::make_shared<SerialQueue>("test.server")), startAccepted_(startAccepted) {
        listener = HelperListener::make(key, identity, 0, std::nullopt, queue, interfaces);
        listener->advertiser = nullptr;
        listener->handshakeTimeout = handshakeTimeout;
        // Set before start() below, so that the first connection already finds its handler.
        listener->onConnection = [this](std::shared_ptr<HelperConnection> connection) {
            auto probe = std::make_shared<Probe>();
            probe->attach(connection);
            {
                // The lock covers only the insertion and is released before the connection starts,
                // so nothing that start() sets off runs with it held.
                std::lock_guard hold(lock_);
                accepted_.push_back({connection, probe});
            }
            // With startAccepted false the connection is recorded with its probe attached but left
            // for the test to start.
            if (startAccepted_) connection->start();
        };
        port = listener->start();
    }
    ~Server() {
        // The order matters: cancel the listener, then drop the endpoints on the queue and wait
        // for that, then stop the queue. The queue must still be running for runSync to do its
        // work.
        listener->cancel();
        queue->runSync([this] { accepted_.clear(); });
        queue->stop();
    }

    std::size_t acceptedCount() const {
        std::lock_guard hold(lock_);
        return accepted_.size();
    }
    Endpoint accepted(std::size_t index) const {
        std::lock_guard hold(lock_);
        return index < accepted_.size() ? accepted_[index] : Endpoint{};
    }
    // Waits for the index-th accepted connection.
    Endpoint waitAccepted(std::size_t index = 0) const {
        // The expectation is not fatal, so after a timeout the caller gets an empty Endpoint and
        // has to check connection before using it. Index 0 waits for a count of 1.
        EXPECT_TRUE(eventually([&] { return acceptedCount() > index; })) << "no connection " << index;
        return accepted(index);
    }
    std::vector<Endpoint> all() const {
        std::lock_guard hold(lock_);
        return accepted_;
    }

    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<HelperListener> listener;
    std::uint16_t port = 0;

private:
    bool startAccepted_;
    mutable std::mutex lock_;
    std::vector<Endpoint> accepted_;
};

// An outgoing connection on its own queue.
class Client {
public:
    Client() : queue(std::make_shared<SerialQueue>("test.client")) {}
    ~Client() {
        // The endpoints are released on the queue while it still runs; stopping comes last.
        queue->runSync([this] { endpoints_.clear(); });
        queue->stop();
    }

    Endpoint connect(const std::string& host, std::int64_t port, HelperTLS::Parameters parameters, bool start = true) {
        Endpoint e{HelperConnection::make(host, port, std::move(parameters), queue), std::make_shared<Probe>()};
        e.probe->attach(e.connection);
        // This copy keeps connection and probe alive until forget() or the destructor, even if the
        // test drops the returned Endpoint.
        endpoints_.push_back(e);
        if (start) e.connection->start();
        return e;
    }
    Endpoint connect(std::uint16_t port, Bytes key = keyOf(1)) {
        return connect("127.0.0.1", port, HelperTLS::parameters(key, HelperProtocol::sessionIdentity));
    }
    // Gives up only the client's own reference; the connection lives on while the test holds
    // another.
    void forget(const std::shared_ptr<HelperConnection>& connection) {
        std::erase_if(endpoints_, [&](const Endpoint& e) { return e.connection == connection; });
    }

    std::shared_ptr<SerialQueue> queue;

private:
    std::vector<Endpoint> endpoints_;
};

// A queue for bare listeners that the test thread stops at the end of its scope: a queue whose
// last owner lets go on the queue's own thread would end after the test process.
struct TestQueue {
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.server");
    ~TestQueue() { queue->stop(); }
};

// MARK: raw sockets

struct RawSocket {
    int fd = -1;
    RawSocket() = default;
    // The source is left with -1, so only one object closes the descriptor.
    RawSocket(RawSocket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    RawSocket& operator=(RawSocket&& o) noexcept {
        // The descriptor held before moves into o and is closed when o is destroyed.
        std::swap(fd, o.fd);
        return *this;
    }
    ~RawSocket() {
        if (fd >= 0) ::close(fd);
    }

    static RawSocket connectTo(const std::string& host, std::uint16_t port) {
        RawSocket s;
        sockaddr_storage address{};
        socklen_t length = 0;
        // A colon marks an IPv6 address. The host must be numeric in both branches, since
        // inet_pton looks up no names.
        if (host.find(':') != std::string::npos) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            inet_pton(AF_INET, host.c_str(), &a->sin_addr);
            length = sizeof *a;
        }
        s.fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(s.fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            ::close(s.fd);
            // Failure is reported through fd -1, which the caller has to check.
            s.fd = -1;
        }
        return s;
    }

    // From a given loopback address (127.0.0.x) to 127.0.0.1; fd -1 when that fails.
    static RawSocket connectFrom(const std::string& source, std::uint16_t port) {
        RawSocket s;
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding before connecting fixes the source address the peer sees. The port in from is 0,
        // so the kernel picks one.
        if (::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(s.fd);
            s.fd = -1;
        }
        return s;
    }

    // True once the peer has closed or reset the connection (data before that is skipped).
    bool closedByPeer(std::chrono::milliseconds limit = patience) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        char scratch[4096];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            // Waiting in slices of 50 ms lets the loop look at its deadline even when the peer
            // stays silent.
            if (::poll(&p, 1, 50) <= 0) continue;
            const auto n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
            // Zero bytes is an orderly end, and an error other than "nothing to read yet" is a
            // reset or similar. Received data falls through and the loop goes on.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        }
        return false;
    }
};

// Plain TCP connections from given loopback addresses (127.0.0.x reaches a wildcard listener
// without any set-up) that never complete a handshake and are opened again whenever cut: idle
// ones send nothing, trickling ones a byte of a never-ending TLS record every second.
class Flood {
public:
    enum class Mode { idle, trickle };

    Flood(std::uint16_t port, std::vector<std::string> sources, Mode mode) : port_(port), mode_(mode) {
        // A descriptor of -1 makes run() open the connection in its first round.
        for (auto& source : sources) peers_.push_back({std::move(source), -1, {}, 0});
        thread_ = std::thread([this] { run(); });
    }
    ~Flood() {
        // The thread owns the descriptors until it is joined, so they are closed only after that.
        running_ = false;
        thread_.join();
        for (auto& p : peers_)
            if (p.fd >= 0) ::close(p.fd);
    }
    // Connections made so far, the first ones included.
    int opened() const { return opened_.load(); }

    // Addresses 127.0.0.first, ... spread over `count` connections, `perAddress` to each.
    static std::vector<std::string> sourcesFrom(int first, int count, int perAddress) {
        std::vector<std::string> out;
        // With first 2, count 5 and perAddress 2 the last numbers are 2, 2, 3, 3, 4.
        for (int i = 0; i < count; ++i) out.push_back("127.0.0." + std::to_string(first + i / perAddress));
        return out;
    }

private:
    struct Peer {
        std::string source;
        int fd;
        std::chrono::steady_clock::time_point nextByte;
        std::size_t sent;
    };

    void open(Peer& p) {
        auto s = RawSocket::connectFrom(p.source, port_);
        // Taken out of s, whose destructor would otherwise close it. After a failure fd stays -1,
        // so run() tries again in its next round and opened_ is not raised.
        p.fd = std::exchange(s.fd, -1);
        if (p.fd < 0) return;
        ++opened_;
        p.sent = 0;
        // Due at once, so a trickling connection sends its first byte without waiting a second.
        p.nextByte = std::chrono::steady_clock::now();
    }

    void run() {
        // A handshake record header promising 16 KiB, then filler: never a whole ClientHello.
        static const std::uint8_t record[] = {0x16, 0x03, 0x01, 0x40, 0x00, 0x01, 0x00, 0x3f, 0xfc, 0x03, 0x03};
        while (running_) {
            std::vector<pollfd> polls;
            // polls is rebuilt in the order of peers_, so one index serves both below. A peer that
            // could not be opened still gets an entry, because poll skips negative descriptors.
            for (auto& p : peers_) {
                if (p.fd < 0) open(p);
                polls.push_back({p.fd, POLLIN, 0});
            }
            ::poll(polls.data(), polls.size(), 20);
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < peers_.size(); ++i) {
                auto& p = peers_[i];
                if (p.fd < 0) continue;
                // Whatever the listener sends is read and thrown away; the read is there to notice
                // the end of the connection.
                if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    char scratch[512];
                    const auto n = ::recv(p.fd, scratch, sizeof scratch, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        ::close(p.fd); // cut: open it again on the next round
                        p.fd = -1;
                        continue;
                    }
                }
                if (mode_ == Mode::trickle && now >= p.nextByte) {
                    // After the 11 bytes of record comes filler. At one byte a second the promised
                    // 16 KiB would take over four and a half hours.
                    const std::uint8_t byte = p.sent < sizeof record ? record[p.sent] : 0x41;
                    ::send(p.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    ++p.sent;
                    p.nextByte = now + 1s;
                }
            }
        }
    }

    const std::uint16_t port_;
    const Mode mode_;
    std::vector<Peer> peers_;
    // Atomic, like opened_, because the test thread and the flood thread both use it.
    std::atomic<bool> running_{true};
    std::atomic<int> opened_{0};
    std::thread thread_;
};

inline std::optional<std::pair<std::string, std::uint16_t>> socketName(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Fails for a descriptor that is not a socket and, when peer is asked for, for one that is not
    // connected. findSocket relies on this to pass over such descriptors.
    if (r != 0) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        return std::pair{std::string(text), ntohs(a->sin_port)};
    }
    if (address.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        std::string host = text;
        if (host.starts_with("::ffff:") && host.find('.') != std::string::npos) host = host.substr(7);
        return std::pair{host, ntohs(a->sin6_port)};
    }
    return std::nullopt;
}

// The descriptor in this process whose socket has the given local (or peer) port.
inline int findSocket(std::uint16_t port, bool byPeer) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (auto* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        // Skips "." and ".." and the descriptor that opendir itself holds.
        if (entry->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
        auto name = socketName(fd, byPeer);
        // Only the port is compared and the first match wins. A listener and the sockets it
        // accepted share their local port, so an accepted one is found by its client's port with
        // byPeer set.
        if (name && name->second == port) {
            found = fd;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

inline int intOption(int fd, int level, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    // -1 stands for failure, so an option whose real value is -1 cannot be told apart from it.
    if (::getsockopt(fd, level, option, &value, &length) != 0) return -1;
    return value;
}

inline bool ipv6LoopbackAvailable() {
    RawSocket probe;
    probe.fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe.fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // Binding to ::1 is the real test, since a system can offer IPv6 sockets without having that
    // address. Port 0 avoids clashes, and probe closes the socket on return.
    return ::bind(probe.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A port on 127.0.0.1 that nothing listens on right now.
inline std::uint16_t closedPort() {
    RawSocket s;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The kernel chose this port at bind. It is read while s is still open; s then closes without
    // ever having listened.
    return socketName(s.fd, false)->second;
}

// MARK: openssl peers

// A child process with its standard input on a pipe and its output (stdout and stderr) collected.
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> arguments) {
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        // Close-on-exec keeps these ends out of other children. One that inherited a write end
        // would hold the pipe open and delay the end of file its reader waits for.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicates made here do not carry the close-on-exec flag, so the child keeps them as
        // its descriptors 0, 1 and 2.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> argv;
        // These pointers reach into arguments, which must stay unchanged until the spawn call is
        // done.
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int r = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        // With pid_ at -1 the destructor signals nothing and waitForExit() returns false. The
        // reader still ends, since no write end of the output pipe is left.
        if (r != 0) {
            ADD_FAILURE() << "cannot start " << arguments[0];
            pid_ = -1;
        }
        // Reading all the time keeps the child from blocking on a full pipe. The lock is taken
        // only to append, so output() does not wait for a read.
        reader_ = std::thread([this] {
            char chunk[4096];
            for (;;) {
                const auto n = ::read(output_, chunk, sizeof chunk);
                if (n <= 0) break;
                std::lock_guard hold(lock_);
                text_.append(chunk, std::size_t(n));
            }
        });
    }

    ~PeerProcess() {
        // Closing the input and ending the child come before the join, because the reader stops
        // only once the child's end of the output pipe is closed. The descriptor is closed after
        // the join, when nobody reads from it.
        closeInput();
        // Once exited_ is set the process has been reaped and its number may belong to another, so
        // it must not be signalled.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        reader_.join();
        ::close(output_);
    }

    void write(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A pipe may take only part of the data, so the loop goes on from where the last write
            // stopped.
            const auto n = ::write(input_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                ADD_FAILURE() << "peer input closed";
                return;
            }
            done += std::size_t(n);
        }
    }

    void closeInput() {
        if (input_ >= 0) ::close(input_);
        // Makes a second call, such as the destructor's, do nothing.
        input_ = -1;
    }

    std::string output() const {
        std::lock_guard hold(lock_);
        return text_;
    }

    bool waitFor(std::string_view needle, std::chrono::milliseconds limit = patience) const {
        return eventually([&] { return output().find(needle) != std::string::npos; }, limit);
    }

    bool waitForExit(std::chrono::milliseconds limit = patience) {
        if (pid_ <= 0) return false;
        return exited_ || eventually([&] {
            int status = 0;
            // WNOHANG keeps the poll from blocking. A child can be reaped only once, so success is
            // remembered in exited_ for later calls and for the destructor.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
            return exited_;
        }, limit);
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int input_ = -1;
    int output_ = -1;
    std::thread reader_;
    mutable std::mutex lock_;
    std::string text_;
};

inline std::string bytesText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::vector<std::string> sClient(std::uint16_t port, const Bytes& key, std::vector<std::string> extra = {},
                                        const std::string& host = "127.0.0.1") {
    // -nocommands makes s_client send its input as it is; otherwise certain letters at the start
    // of a line would act as commands, and frames are arbitrary bytes.
    std::vector<std::string> a = {"openssl", "s_client", "-connect", host + ":" + std::to_string(port), "-psk",
                                  toHex(key), "-nocommands"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

inline const std::vector<std::string> sessionSuite = {"-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256", "-psk_identity",
                                                      "veltrik-session-v1"};

// An openssl TLS server on 127.0.0.1 with a free port; `port` is 0 when it did not come up.
class SServer {
public:
    SServer(const Bytes& key, std::vector<std::string> extra)
        : process_([&] {
              // Port 0 lets the system choose, so the real port has to be read from the line the
              // server prints.
              std::vector<std::string> a = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-nocert",
                                            "-psk", toHex(key)};
              a.insert(a.end(), extra.begin(), extra.end());
              return a;
          }()) {
        constexpr std::string_view banner = "ACCEPT 127.0.0.1:";
        std::string text;
        const bool up = eventually([&] {
            text = process_.output();
            const auto at = text.find(banner);
            // Waiting for the line's end keeps a half-arrived number from being read, such as 45
            // when 45123 is on its way.
            return at != std::string::npos && text.find('\n', at) != std::string::npos;
        });
        if (!up) return;
        port = std::uint16_t(std::atoi(text.c_str() + text.find(banner) + banner.size()));
    }
    PeerProcess& process() { return process_; }
    std::uint16_t port = 0;

private:
    PeerProcess process_;
};

} // namespace veltrik::test

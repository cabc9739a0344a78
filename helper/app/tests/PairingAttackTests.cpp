// The helper executable, headless, in a network namespace of this test's own, opened for pairing
// with a fixed code while hostile clients on many loopback addresses (of 127.0.0.0/8, of one IPv6
// /64 and link-local ones) hold key checks open, trickle, idle and guess. The project's pairing client, with the
// right code, must pair within 10 s every time and never hear that its code is wrong.
#include "helper/app/tests/HelperProcess.hpp"
#include "core/transport/tests/HandDrivenPairingClient.hpp"

#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperPairingClient.hpp"
#include "core/transport/HelperPairingError.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

using namespace veltrik;
using namespace veltrik::testing;
using veltrik::test::HandDrivenPairingClient;
using veltrik::test::sendAll;
using veltrik::test::waitForEnd;
using namespace std::chrono_literals;

namespace {

constexpr const char* ipTool = "/usr/sbin/ip";
constexpr const char* rightCode = "493817";
// The /64 the hostile IPv6 addresses share; the helper listens on every address.
constexpr const char* hostile64 = "fd00:7e57:0:1::";

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// This thread, and every thread and process it starts from now on, in a new network namespace
// with loopback up, `ipv4` extra addresses 127.0.1.1..., `ipv6` addresses of hostile64 and
// `linkLocal` addresses fe80::1:1... on lo.
class PrivateNetwork {
public:
    PrivateNetwork(int ipv4, int ipv6, int linkLocal = 0) {
        static std::atomic<int> made{0};
        name_ = "net-pairing-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
        if (const auto r = runProgram({ipTool, "netns", "add", name_}); r.status != 0) {
            skip = "cannot make a network namespace here, so the attack was not run (ip netns add: " +
                   (r.err.empty() ? "exit status " + std::to_string(r.status) : r.err.substr(0, r.err.find('\n'))) + ")";
            name_.clear();
            return;
        }
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int inside = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = original_ >= 0 && inside >= 0 && ::setns(inside, CLONE_NEWNET) == 0;
        const int why = errno;
        if (inside >= 0) ::close(inside);
        if (!entered) {
            skip = std::string("cannot enter the network namespace, so the attack was not run: ") + std::strerror(why);
            return;
        }
        entered_ = true;
        std::string batch = "link set lo up\n";
        for (int i = 1; i <= ipv4; ++i) batch += "addr add " + ipv4Host(i) + "/8 dev lo\n";
        for (int i = 1; i <= ipv6; ++i) batch += "addr add " + ipv6Host(i) + "/64 dev lo nodad\n";
        for (int i = 1; i <= linkLocal; ++i) batch += "addr add " + linkLocalHost(i) + "/64 dev lo nodad\n";
        const auto file = dir_.path() / "addresses";
        std::FILE* out = std::fopen(file.c_str(), "w");
        std::fputs(batch.c_str(), out);
        std::fclose(out);
        if (const auto r = runProgram({ipTool, "-batch", file.string()}); r.status != 0)
            skip = "cannot set up loopback in the namespace: " + r.err;
    }
    ~PrivateNetwork() {
        if (entered_) ::setns(original_, CLONE_NEWNET);
        if (original_ >= 0) ::close(original_);
        if (!name_.empty()) runProgram({ipTool, "netns", "del", name_});
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    static std::string ipv4Host(int i) { return "127.0.1." + std::to_string(i); }
    static std::string ipv6Host(int i) {
        char text[64];
        std::snprintf(text, sizeof text, "%s%x", hostile64, i);
        return text;
    }
    // Link-local addresses on lo, without their scope.
    static std::string linkLocalHost(int i) {
        char text[64];
        std::snprintf(text, sizeof text, "fe80::1:%x", i);
        return text;
    }

    std::string skip;

private:
    TempDirectory dir_;
    std::string name_;
    int original_ = -1;
    bool entered_ = false;
};

// A TCP connection from the given source address to the helper's pairing port on loopback; from
// a link-local address to the first link-local address on lo.
int connectFrom(const std::string& source, std::uint16_t port) {
    const bool v6 = source.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tick{0, 200000}; // reads wake up to look at the stop flag
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    sockaddr_storage local{}, remote{};
    socklen_t length = 0;
    if (v6) {
        auto* l = reinterpret_cast<sockaddr_in6*>(&local);
        auto* r = reinterpret_cast<sockaddr_in6*>(&remote);
        l->sin6_family = r->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, source.c_str(), &l->sin6_addr);
        r->sin6_addr = in6addr_loopback;
        if (IN6_IS_ADDR_LINKLOCAL(&l->sin6_addr)) {
            l->sin6_scope_id = r->sin6_scope_id = ::if_nametoindex("lo");
            ::inet_pton(AF_INET6, PrivateNetwork::linkLocalHost(1).c_str(), &r->sin6_addr);
        }
        r->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        auto* l = reinterpret_cast<sockaddr_in*>(&local);
        auto* r = reinterpret_cast<sockaddr_in*>(&remote);
        l->sin_family = r->sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &l->sin_addr);
        r->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Hostile peers, each a thread that does its part again and again until stopped.
class Attack {
public:
    ~Attack() { stop(); }
    void add(std::function<void(const std::atomic<bool>& stop)> peer) {
        threads_.emplace_back([this, peer = std::move(peer)] {
            while (!stopping_) peer(stopping_);
        });
    }
    void stop() {
        stopping_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

private:
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

// A peer that connects from `source` and does `body` on the connection, again and again.
std::function<void(const std::atomic<bool>&)> peer(std::string source, std::uint16_t port,
                                                   std::function<void(int fd, const std::atomic<bool>&)> body) {
    return [source, port, body](const std::atomic<bool>& stop) {
        const int fd = connectFrom(source, port);
        if (fd < 0) {
            std::this_thread::sleep_for(50ms);
            return;
        }
        body(fd, stop);
        ::close(fd);
    };
}

// Says ClientHello and the key exchange with the pairing identity, then nothing.
std::function<void(const std::atomic<bool>&)> heldCheck(std::string source, std::uint16_t port) {
    auto client = std::make_shared<HandDrivenPairingClient>("000000");
    return peer(source, port, [client](int fd, const std::atomic<bool>& stop) { client->run(fd, false, stop); });
}

// Connects and says nothing.
std::function<void(const std::atomic<bool>&)> idle(std::string source, std::uint16_t port) {
    return peer(source, port, [](int fd, const std::atomic<bool>& stop) { waitForEnd(fd, stop); });
}

// Says ClientHello and the whole key exchange with a wrong code, and waits for the answer.
std::function<void(const std::atomic<bool>&)> wrongGuess(std::string source, std::uint16_t port) {
    auto client = std::make_shared<HandDrivenPairingClient>("000000");
    return peer(source, port, [client](int fd, const std::atomic<bool>& stop) { client->run(fd, true, stop); });
}

// Trickles a ClientHello and then the key exchange, a byte every 20 ms, and holds the rest.
std::function<void(const std::atomic<bool>&)> trickle(std::string source, std::uint16_t port) {
    auto client = std::make_shared<HandDrivenPairingClient>("000000");
    return peer(source, port, [client](int fd, const std::atomic<bool>& stop) { client->run(fd, false, stop, 20ms); });
}

// One of a guesser's `lanes`: every `lanes` seconds, starting `offset` seconds in, the whole key
// exchange with a wrong code from an address no guess came from before, then waiting for the
// answer. A guesser's lanes together take one new address a second, each guess the first and only
// one from its address. The addresses are of 127.1.0.0/16 and above, all on lo without being added.
std::function<void(const std::atomic<bool>&)> freshGuessLane(std::shared_ptr<std::atomic<int>> used, std::uint16_t port,
                                                             int lanes, int offset) {
    auto client = std::make_shared<HandDrivenPairingClient>("000000");
    auto next = std::make_shared<Clock::time_point>(Clock::now() + std::chrono::seconds(offset));
    return [used, port, client, lanes, next](const std::atomic<bool>& stop) {
        while (!stop && Clock::now() < *next) std::this_thread::sleep_for(20ms);
        if (stop) return;
        *next += std::chrono::seconds(lanes);
        const int n = (*used)++;
        const int fd = connectFrom("127." + std::to_string(1 + n / 62500) + "." + std::to_string(n / 250 % 250) + "." +
                                         std::to_string(n % 250 + 1),
                                     port);
        if (fd < 0) return;
        client->run(fd, true, stop);
        ::close(fd);
    };
}

// What the project's pairing client got, and when.
struct Outcome {
    bool paired = false;
    std::string error; // the case's description when it did not pair
    bool wrongCode = false;
    double seconds = 0;
};

Outcome pairOnce(const std::string& host, std::uint16_t port, const std::string& code, double timeout = 15) {
    Outcome outcome;
    const auto start = Clock::now();
    try {
        HelperPairingClient::pair(host, port, code, "client-1", "Ann's iPad", timeout);
        outcome.paired = true;
    } catch (const HelperPairingError& error) {
        outcome.error = error.description();
        outcome.wrongCode = std::holds_alternative<HelperPairingError::WrongCode>(error.value());
    }
    outcome.seconds = secondsSince(start);
    return outcome;
}

// The helper headless in the namespace, pairing open with rightCode and no expiry.
struct PairingHelper {
    HelperProcess process;
    bool ready = false;
    PairingHelper() {
        ready = process.bus.ready() && process.startListening({"--pair-code", rightCode, "--synthetic"}) &&
                process.waitFor([&] { return acceptsOn(pairingPort()); });
    }
    std::uint16_t pairingPort() const { return std::uint16_t(process.port + 1); }
};

// Runs `setUp` (the attack) three times, each time pairing from `host` once the attack has had
// `settle` to take hold, and, when a `typo` is given, then typing it and pairing again; prints the
// figures and checks each pairing: never a wrong code for the right one, and, when `mustPair`,
// paired within 10 s. With `retry`, the first try may wait out its whole hold (up to 10 s, then
// pairs or is turned away unchecked); one turned away is tried again at once, as the user would,
// and that try must pair within 10 s.
void pairUnderAttack(const char* name, PairingHelper& helper, const std::string& host,
                     const std::function<void(Attack&)>& setUp, bool mustPair = true,
                     std::chrono::milliseconds settle = 3000ms, const char* typo = nullptr, bool retry = false) {
    for (int run = 1; run <= 3; ++run) {
        Attack attack;
        setUp(attack);
        std::this_thread::sleep_for(settle);
        for (const bool afterTypo : {false, true}) {
            if (afterTypo && !typo) break;
            const std::string what = std::string(name) + (afterTypo ? ", after a typo" : "");
            if (afterTypo) {
                // With `retry`, a typo turned away unchecked is typed again, as the user would.
                auto mistyped = pairOnce(host, helper.pairingPort(), typo);
                for (int again = 0; retry && !mistyped.wrongCode && !mistyped.paired && again < 2; ++again)
                    mistyped = pairOnce(host, helper.pairingPort(), typo);
                EXPECT_TRUE(mistyped.wrongCode) << what << " run " << run << ": the typo got " << mistyped.error;
            }
            auto outcome = pairOnce(host, helper.pairingPort(), rightCode);
            if (retry) {
                std::printf("attack %s, run %d, from %s: first try %s after %.2f s\n", what.c_str(), run, host.c_str(),
                            outcome.paired ? "paired" : outcome.error.c_str(), outcome.seconds);
                EXPECT_FALSE(outcome.wrongCode) << what << " run " << run << ": the first try was answered as wrong";
                if (outcome.paired) {
                    EXPECT_LT(outcome.seconds, 11) << what << " run " << run << ": held past its hold";
                    continue;
                }
                outcome = pairOnce(host, helper.pairingPort(), rightCode);
            }
            std::printf("attack %s, run %d, from %s: %s after %.2f s\n", what.c_str(), run, host.c_str(),
                        outcome.paired ? "paired" : outcome.error.c_str(), outcome.seconds);
            EXPECT_FALSE(outcome.wrongCode) << what << " run " << run << ": the right code was answered as wrong";
            if (mustPair) {
                EXPECT_TRUE(outcome.paired && outcome.seconds < 10)
                    << what << " run " << run << ": " << (outcome.paired ? "paired" : outcome.error) << " after "
                    << outcome.seconds << " s";
            }
        }
        attack.stop();
    }
}

// The namespace with `ipv4` and `ipv6` extra addresses, and the helper in it.
class PairingUnderAttack : public ::testing::Test {
protected:
    std::string enter(int ipv4, int ipv6, int linkLocal = 0) {
        network = std::make_unique<PrivateNetwork>(ipv4, ipv6, linkLocal);
        if (!network->skip.empty()) return network->skip;
        if (!test::programExists("dbus-daemon")) return "no dbus-daemon, so the attack was not run";
        helper = std::make_unique<PairingHelper>();
        port = helper->pairingPort();
        return {};
    }

    std::unique_ptr<PrivateNetwork> network;
    std::unique_ptr<PairingHelper> helper; // ends before the namespace is left
    std::uint16_t port = 0;
};

#define ENTER_OR_SKIP(...)                                                                                            \
    if (const auto skip = enter(__VA_ARGS__); !skip.empty()) GTEST_SKIP() << skip;                                    \
    ASSERT_TRUE(helper->ready) << helper->process.log();

} // namespace

// 80 addresses of 127.0.0.0/8, four held key checks each, and 80 addresses of one IPv6 /64 doing
// the same: the user's right code from 127.0.0.1 pairs within 10 s.
TEST_F(PairingUnderAttack, HeldKeyChecksFromManyAddressesKeepNoRightCodeOut) {
    ENTER_OR_SKIP(80, 80);
    pairUnderAttack("80 IPv4 x 4 held", *helper, "127.0.0.1", [&](Attack& attack) {
        for (int i = 1; i <= 80; ++i)
            for (int k = 0; k < 4; ++k) attack.add(heldCheck(PrivateNetwork::ipv4Host(i), port));
    });
    pairUnderAttack("64 IPv4 x 4 held", *helper, "127.0.0.1", [&](Attack& attack) {
        for (int i = 1; i <= 64; ++i)
            for (int k = 0; k < 4; ++k) attack.add(heldCheck(PrivateNetwork::ipv4Host(i), port));
    });
    pairUnderAttack("80 of one /64 x 4 held", *helper, "127.0.0.1", [&](Attack& attack) {
        for (int i = 1; i <= 80; ++i)
            for (int k = 0; k < 4; ++k) attack.add(heldCheck(PrivateNetwork::ipv6Host(i), port));
    });
}

// 40 addresses of 127.0.0.0/8 send whole key exchanges with wrong codes, four at a time each, again
// and again: the right code from 127.0.0.1 pairs within 10 s every time, also right after a typo.
TEST_F(PairingUnderAttack, WholeWrongKeyExchangesFromManyAddressesKeepNoRightCodeOut) {
    ENTER_OR_SKIP(40, 0);
    const auto guessing = [&](Attack& attack) {
        for (int i = 1; i <= 40; ++i)
            for (int k = 0; k < 4; ++k) attack.add(wrongGuess(PrivateNetwork::ipv4Host(i), port));
    };
    pairUnderAttack("40 IPv4 x 4 guessing", *helper, "127.0.0.1", guessing, true, 3000ms, "000000");
}

// Two other devices on the link guess with four whole key exchanges each: each link-local peer is
// a source of its own, so the user's right code from a third link-local address pairs within 10 s,
// sharing neither their places nor their back-off.
TEST_F(PairingUnderAttack, LinkLocalGuessersKeepNoOtherLinkLocalPeerOut) {
    ENTER_OR_SKIP(0, 0, 3);
    const auto guessing = [&](Attack& attack) {
        for (int i = 2; i <= 3; ++i)
            for (int k = 0; k < 4; ++k) attack.add(wrongGuess(PrivateNetwork::linkLocalHost(i), port));
    };
    pairUnderAttack("2 link-local x 4 guessing", *helper, PrivateNetwork::linkLocalHost(1) + "%lo", guessing);
}

// 20 and then 30 guessers, each taking one new address a second (as any number of link-local
// addresses on one link can be), each guess the first from its address: they tie with the user's
// first try, and at one check a second most tries wait out their hold or find the line full. The
// user's try again from the same address, after one turned away unchecked, goes before theirs and
// pairs within 10 s, also after the user mistyped the code once; no guesser gets there without
// coming back, and then its wrong code counts against its address.
TEST_F(PairingUnderAttack, GuessersFromEverFreshAddressesKeepNoReturningUserOut) {
    ENTER_OR_SKIP(0, 0);
    // No address is used twice over the whole test.
    auto used = std::make_shared<std::atomic<int>>(0);
    for (const int guessers : {20, 30}) {
        const auto guessing = [&](Attack& attack) {
            // A guess waits at most 10 s for its answer: 11 lanes keep one new address a second.
            for (int i = 0; i < guessers; ++i)
                for (int lane = 0; lane < 11; ++lane) attack.add(freshGuessLane(used, port, 11, lane));
        };
        const std::string name = std::to_string(guessers) + " guessers from fresh addresses";
        // After a typo too, under the larger flood (a typo takes a try or two of its own).
        pairUnderAttack(name.c_str(), *helper, "127.0.0.1", guessing, true, 12000ms, guessers == 30 ? "000000" : nullptr,
                        true);
    }
}

// Eight guessers on the user's own address: from another address the right code pairs within
// 10 s. From the guessers' address it shares their back-off, and is turned away or kept waiting,
// but never answered as wrong.
TEST_F(PairingUnderAttack, GuessersOnTheUsersAddressKeepNoRightCodeOut) {
    ENTER_OR_SKIP(0, 0);
    const auto guessers = [&](Attack& attack) {
        for (int i = 0; i < 8; ++i)
            attack.add([port = port, i](const std::atomic<bool>&) { pairOnce("127.0.0.1", port, i % 2 ? "000000" : "111111", 5); });
    };
    pairUnderAttack("8 guessers on 127.0.0.1", *helper, "::1", guessers);
    pairUnderAttack("8 guessers on 127.0.0.1", *helper, "127.0.0.1", guessers, false);
}

// 200 idle and 200 trickling connections from the user's own address: the right code pairs
// within 10 s from another address. The trickling ones hold their key exchanges unfinished, which
// costs their address as wrong codes would, so from that address it is never answered as wrong.
TEST_F(PairingUnderAttack, IdleAndTricklingConnectionsKeepNoRightCodeOut) {
    ENTER_OR_SKIP(0, 0);
    const auto load = [&](Attack& attack) {
        for (int i = 0; i < 200; ++i) attack.add(idle("127.0.0.1", port));
        for (int i = 0; i < 200; ++i) attack.add(trickle("127.0.0.1", port));
    };
    pairUnderAttack("200 idle + 200 trickling on 127.0.0.1", *helper, "::1", load);
    pairUnderAttack("200 idle + 200 trickling on 127.0.0.1", *helper, "127.0.0.1", load, false);
}

// Wrong codes from ever new addresses of one /64 are held to one address's schedule: five at once,
// then each after a wait that doubles from 1 s.
TEST_F(PairingUnderAttack, OneSlash64GuessesAtOneAddresssRate) {
    ENTER_OR_SKIP(0, 16);
    HandDrivenPairingClient guesser("000000");
    const std::atomic<bool> never{false};
    std::vector<double> answered; // when each guess was answered, from the first
    const auto start = Clock::now();
    for (int i = 1; i <= 8; ++i) {
        const int fd = connectFrom(PrivateNetwork::ipv6Host(i), port);
        ASSERT_GE(fd, 0);
        const auto step = guesser.run(fd, true, never);
        ::close(fd);
        ASSERT_EQ(step, HandDrivenPairingClient::Step::answered);
        answered.push_back(secondsSince(start));
    }
    std::printf("wrong codes from one /64 answered at:");
    for (double t : answered) std::printf(" %.2f", t);
    std::printf(" s\n");
    // Five free, then 1, 2 and 4 s after the previous one.
    EXPECT_LT(answered[4], 2.0);
    const double waits[] = {1, 2, 4};
    for (int i = 0; i < 3; ++i) EXPECT_GE(answered[5 + i] - answered[4 + i], waits[i] - 0.05) << "guess " << 6 + i;
    EXPECT_TRUE(pairOnce("127.0.0.1", port, rightCode).paired) << "another address pairs at once";
}

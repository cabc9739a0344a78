#pragma once

// The helper executable as a process on a private session bus, with its folders in a temporary
// folder.
#include "helper/app/tests/ProgramRun.hpp"
#include "platform/secrets/tests/KeyringSession.hpp"
#include "platform/secrets/tests/TempDirectory.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <thread>

namespace veltrik::testing {

using veltrik::test::Child;
using veltrik::test::KeyringSession;
using veltrik::test::TempDirectory;

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file holds a code (opening pairing first writes the closed state, then the code).
inline bool hasCode(const std::string& text) { return std::regex_search(text, std::regex(R"(^\d{6}\n)")); }

// Whether a port can be bound on every interface, as the helper binds it.
inline bool portIsFree(std::uint16_t port) {
    int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool free = false;
    if (s >= 0) {
        const int no = 0;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        free = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else if ((s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        free = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    if (s >= 0) ::close(s);
    return free;
}

// Two free ports in a row, for the session and the pairing listener. They are drawn below the
// kernel's ephemeral range (32768 and up here): a port from it, free when checked, can be taken
// by any test's outgoing connection or port-0 listener before the helper binds it.
inline std::uint16_t freePortPair() {
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> draw(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = std::uint16_t(draw(random));
        if (portIsFree(port) && portIsFree(std::uint16_t(port + 1))) return port;
    }
    return 0;
}

// Whether something accepts connections on this loopback port.
inline bool acceptsOn(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return ok;
}

// A private bus, private folders and the helper started on them.
struct HelperProcess {
    TempDirectory tmp;
    KeyringSession bus;
    test::EnvironmentGuard zone{"TZ", "UTC"};
    std::uint16_t port = freePortPair();
    std::string executable;
    // The X display the helper shows on; none when empty.
    std::string display;
    // More of the helper's environment ("NAME=value"): a Wayland display, for one.
    std::vector<std::string> moreEnvironment;
    Child helper;

    explicit HelperProcess(std::string program = helperExecutable(), bool keyring = false,
                           KeyringSession::Login login = KeyringSession::Login::unlocked)
        : bus(keyring, login), executable(std::move(program)) {}

    std::vector<std::string> environment() const {
        std::vector<std::string> env{"HOME=" + tmp.path().string(), "XDG_DATA_HOME=" + (tmp.path() / "data").string(),
                                     "XDG_CONFIG_HOME=" + (tmp.path() / "config").string(), "DISPLAY=" + display,
                                     "TZ=UTC"};
        env.insert(env.end(), moreEnvironment.begin(), moreEnvironment.end());
        return env;
    }
    void start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {executable, "--port", std::to_string(port), "--log"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        helper = Child(argv, environment(), {}, (tmp.path() / "helper.log").string());
    }
    // Starts the helper and waits until it listens. Another test may take the chosen ports between
    // their choice and the helper's start: then the helper moves to a new pair and starts again.
    // Only the helper's own word counts, since another test's helper may be what listens there.
    bool startListening(const std::vector<std::string>& extra = {}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto before = log().size();
            start(extra);
            bool taken = false;
            const bool done = waitFor([&] {
                const std::string said = log();
                taken = said.find("Could not listen on port", before) != std::string::npos;
                return taken || said.find("Listening on port " + std::to_string(port) + "\n", before) != std::string::npos;
            });
            if (done && !taken) return true;
            helper = Child();
            port = freePortPair();
        }
        return false;
    }
    // The same environment for runProgram.
    std::map<std::string, std::optional<std::string>> programEnvironment() const {
        std::map<std::string, std::optional<std::string>> variables;
        for (const auto& entry : environment()) {
            const auto eq = entry.find('=');
            variables[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        return variables;
    }
    std::filesystem::path supportFile(const std::string& name) const {
        return tmp.path() / "data" / "VeltrikHelper" / name;
    }
    // The process that owns the helper's bus name, or 0.
    long owner() {
        const auto reply = test::runAndRead({"dbus-send", "--bus=" + bus.address(), "--print-reply",
                                             "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.veltrik.helper"},
                                            (tmp.path() / "owner.txt").string());
        std::smatch match;
        if (std::regex_search(reply, match, std::regex(R"(uint32 (\d+))"))) return std::stol(match[1]);
        return 0;
    }
    bool waitFor(const std::function<bool()>& condition, double seconds = 30) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < giveUp) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string log() const { return readFile(tmp.path() / "helper.log"); }
    // The last line the helper wrote (standard output and error together).
    std::string lastLine() const {
        std::string text = log();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const auto cut = text.rfind('\n');
        return cut == std::string::npos ? text : text.substr(cut + 1);
    }
    // Waits until the helper has ended by itself; its exit status, 128 + the signal's number when a
    // signal ended it (a crash), or -1 when it did not end (then it is stopped).
    int waitForExit(double seconds = 30) {
        // Looked at without reaping it, so that its status is still there to take.
        siginfo_t info{};
        const bool ended = waitFor([&] {
            return ::waitid(P_PID, id_t(helper.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
        }, seconds);
        if (!ended) return -1;
        const int status = helper.wait();
        return info.si_code == CLD_EXITED ? status : 128 + info.si_status;
    }
};


} // namespace veltrik::testing

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace veltrik {

// Why the desktop portal gave no session. The text says it for the user.
class PortalError : public std::runtime_error {
public:
    enum class Kind {
        noPortal,         // no portal on the session bus, or it offers no screen cast
        notStarted,       // the bus knows a portal but could not start it
        noRemoteDesktop,  // input on a session of a portal that offers no remote desktop with a pointer and a keyboard
        refused,          // the user refused the desktop's dialog (response 1)
        failed,           // the portal failed the call (response 2, or an error reply)
        timedOut,         // no answer in time
        closed,           // the portal closed the session
    };
    PortalError(Kind kind, const std::string& text) : std::runtime_error(text), kind(kind) {}
    Kind kind;
};

// The monitor the portal shares: its PipeWire node and its place in the compositor's space.
struct PortalStream {
    std::uint32_t node = 0;
    int x = 0, y = 0;
    int width = 0, height = 0; // 0 when the portal does not say
};

// One remote-desktop session of org.freedesktop.portal.RemoteDesktop with the primary monitor
// selected through org.freedesktop.portal.ScreenCast (a screen cast alone where the portal offers
// no remote desktop), on a connection of its own to the session bus (so the portal ends the
// session when this object goes, whatever happens). Every call that asks something is answered by
// a Request's Response signal, taken only from the portal's own unique name for the request path
// asked for; each has its own time limit. Input calls wait for the portal's reply, so events reach
// it in the order they were made. Any thread; one caller at a time.
class PortalSession {
public:
    struct Options {
        // A token from an earlier Start: the portal restores that session without asking.
        std::optional<std::string> restoreToken;
        // For the reply of a method call, and for the Response of a call that shows no dialog.
        std::chrono::milliseconds callTimeout{10'000};
        // For Start's Response, which waits for the user's answer to the dialog.
        std::chrono::milliseconds startTimeout{180'000};
        // Called once just before Start, when the dialog may come up.
        std::function<void()> onAsking;
    };

    // CreateSession, SelectDevices (pointer and keyboard), SelectSources (one monitor, the cursor
    // left out of the picture), Start; persisting until revoked where the interface's version
    // allows it (remote desktop 2, or a screen cast alone from 4). Throws PortalError.
    // `busAddress` defaults to the session bus.
    static std::unique_ptr<PortalSession> open(const Options& options,
                                               const std::optional<std::string>& busAddress = std::nullopt);
    ~PortalSession();

    const PortalStream& stream() const;
    // The token Start handed out for the next session, when the portal gave one. A secret of the
    // user's grant: never log it.
    const std::optional<std::string>& restoreToken() const;
    // A connection to the portal's PipeWire daemon, for pw_context_connect_fd; the caller owns
    // the descriptor. Throws PortalError.
    int openPipeWireRemote();

    // Input, in the stream's coordinates; evdev codes for buttons and keys. Throw PortalError
    // (closed once the portal has ended the session).
    void pointerMotionAbsolute(double x, double y);
    void pointerMotion(double dx, double dy);
    void pointerButton(std::int32_t evdevButton, bool down);
    void pointerAxis(double dx, double dy, bool finish);
    void pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps);
    void keyboardKeysym(std::uint32_t keysym, bool down);
    void keyboardKeycode(std::int32_t evdevKey, bool down);

    // Whether the portal closed the session (its Closed signal came, or the portal went), or it
    // was abandoned.
    bool closed() const;
    // The session is dead though the portal did not say so (its backend went away, and the stream
    // with it): closed from now on, and closed on the portal.
    void abandon();
    // Why input cannot be posted through this session (a screen cast alone); nothing when it can.
    std::optional<std::string> inputProblem() const;

    struct Impl;

private:
    explicit PortalSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace veltrik

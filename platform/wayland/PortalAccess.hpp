#pragma once

#include "platform/wayland/PortalSession.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrik {

// The one portal session that the screen capture and the input share, so the desktop asks once
// for both; opened when first wanted and again once the portal has closed it. The restore token
// of each grant is handed to `saveToken` and the one `loadToken` gives goes to the next session,
// so a later run of the helper is not asked again; a refusal drops the token. A session with a
// token is closed once nobody uses it (the desktop stops showing the screen as shared) and comes
// back with the token, without a dialog, when next wanted; one without a token (a remote desktop
// of version 1) is kept for the life of this object, since a new one would ask again. Any thread.
class PortalAccess {
public:
    enum class State {
        notAsked, // no session has been asked for yet
        asking,   // Start is out: the desktop's dialog may be up, nothing is granted
        granted,  // a session runs
        refused,  // the user said no
        failed,   // no portal, no remote desktop, a failed Start, no answer in time
    };

    struct Options {
        std::optional<std::string> busAddress; // the session bus when none
        PortalSession::Options session;        // its time limits (the token comes from loadToken)
        std::function<std::optional<std::string>()> loadToken;
        std::function<void(const std::optional<std::string>&)> saveToken;
    };
    // Told of every change of the state, with the failure's text for refused and failed; on the
    // thread that changed it, never with a lock of this object held.
    using Observer = std::function<void(State, const std::string&)>;

    explicit PortalAccess(Options options);

    // The running session, or a new one (which may take as long as the user takes with the
    // dialog). Throws PortalError. Callers wait for each other, so only one session is asked for.
    // After a refusal, or a failure of the portal's own (a Start that fails fails again), the user
    // is not asked again (capture retries would bring the dialog back and back) until askAgain():
    // the error is thrown again at once.
    std::shared_ptr<PortalSession> session();
    // Whether session() would ask (or has a session), rather than repeat a refusal or failure.
    bool mayAsk() const;
    // The user wants to be asked again.
    void askAgain();
    // Observers live as long as this object.
    void observe(Observer observer);

    State state() const;
    // What the last failure said ("" when there was none); with granted, why input cannot be
    // posted through the session ("" when it can).
    std::string problem() const;
    // Why input cannot be posted through the granted session (a screen cast alone); nothing when
    // it can, or before a session was granted.
    std::optional<std::string> inputProblem() const;

private:
    void report(State state, const std::string& problem);

    Options options_;
    std::mutex opening_; // held while a session is asked for
    mutable std::mutex lock_;
    std::weak_ptr<PortalSession> session_;
    std::shared_ptr<PortalSession> kept_; // the session, where no token would bring it back
    std::optional<std::string> inputProblem_;
    State state_ = State::notAsked;
    std::string problem_;
    std::optional<PortalError::Kind> held_; // the refusal or failure repeated until askAgain()
    std::vector<Observer> observers_;
};

} // namespace veltrik

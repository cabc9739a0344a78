#include "platform/wayland/PortalAccess.hpp"

namespace veltrik {

PortalAccess::PortalAccess(Options options) : options_(std::move(options)) {}

std::shared_ptr<PortalSession> PortalAccess::session() {
    std::lock_guard opening(opening_);
    {
        std::lock_guard hold(lock_);
        if (session_ && !session_->closed()) return session_;
        session_.reset();
        if (state_ == State::refused) throw PortalError(PortalError::Kind::refused, problem_);
    }
    PortalSession::Options o = options_.session;
    if (options_.loadToken) o.restoreToken = options_.loadToken();
    auto outerAsking = o.onAsking;
    o.onAsking = [&] {
        report(State::asking, "");
        if (outerAsking) outerAsking();
    };
    std::shared_ptr<PortalSession> opened;
    try {
        opened = PortalSession::open(o, options_.busAddress);
    } catch (const PortalError& e) {
        // A refusal withdraws the grant the token stood for.
        if (e.kind == PortalError::Kind::refused && o.restoreToken && options_.saveToken) options_.saveToken(std::nullopt);
        report(e.kind == PortalError::Kind::refused ? State::refused : State::failed, e.what());
        throw;
    }
    if (options_.saveToken && opened->restoreToken() != o.restoreToken) options_.saveToken(opened->restoreToken());
    {
        std::lock_guard hold(lock_);
        session_ = opened;
    }
    report(State::granted, "");
    return opened;
}

void PortalAccess::askAgain() {
    if (state() == State::refused) report(State::notAsked, "");
}

PortalAccess::State PortalAccess::state() const {
    std::lock_guard hold(lock_);
    return state_;
}

std::string PortalAccess::problem() const {
    std::lock_guard hold(lock_);
    return problem_;
}

void PortalAccess::report(State state, const std::string& problem) {
    {
        std::lock_guard hold(lock_);
        if (state_ == state && problem_ == problem) return;
        state_ = state;
        problem_ = problem;
    }
    if (options_.onState) options_.onState(state, problem);
}

} // namespace veltrik

/*
 * Keeps one portal session for several users: session() hands out the running one or opens
 * another, and report() records each outcome and passes it to the observers. Two locks split the
 * work: opening_ makes callers of session() wait for each other through a whole dialog, while
 * lock_ is held only briefly, so state(), problem() and mayAsk() still answer meanwhile.
 */
#include "platform/wayland/PortalAccess.hpp"

namespace veltrik {

PortalAccess::PortalAccess(Options options) : options_(std::move(options)) {}

std::shared_ptr<PortalSession> PortalAccess::session() {
    std::lock_guard opening(opening_);
    {
        std::lock_guard hold(lock_);
        if (auto running = session_.lock(); running && !running->closed()) return running;
        session_.reset();
        kept_.reset();
        // The error is rebuilt from the kind in held_ and the text report() left in problem_,
        // without going to the bus.
        if (held_) throw PortalError(*held_, problem_);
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
        const bool refused = e.kind == PortalError::Kind::refused;
        if (refused && o.restoreToken && options_.saveToken) options_.saveToken(std::nullopt);
        // Other kinds, such as timedOut or noPortal, are not held, so the next session() tries
        // again.
        if (refused || e.kind == PortalError::Kind::failed) {
            std::lock_guard hold(lock_);
            held_ = e.kind;
        }
        report(refused ? State::refused : State::failed, e.what());
        throw;
    }
    // A grant without a token where one was loaded saves nullopt, so the old token is not offered
    // again.
    if (options_.saveToken && opened->restoreToken() != o.restoreToken) options_.saveToken(opened->restoreToken());
    const auto input = opened->inputProblem();
    {
        std::lock_guard hold(lock_);
        session_ = opened;
        if (!opened->restoreToken() || !options_.saveToken) kept_ = opened;
        inputProblem_ = input;
    }
    report(State::granted, input.value_or(""));
    return opened;
}

bool PortalAccess::mayAsk() const {
    std::lock_guard hold(lock_);
    return !held_;
}

void PortalAccess::askAgain() {
    {
        std::lock_guard hold(lock_);
        if (!held_) return;
        held_.reset();
    }
    // report() locks lock_ itself, so the block above must have released it first.
    report(State::notAsked, "");
}

PortalAccess::State PortalAccess::state() const {
    std::lock_guard hold(lock_);
    return state_;
}

std::optional<std::string> PortalAccess::inputProblem() const {
    std::lock_guard hold(lock_);
    return inputProblem_;
}

std::string PortalAccess::problem() const {
    std::lock_guard hold(lock_);
    return problem_;
}

void PortalAccess::observe(Observer observer) {
    std::lock_guard hold(lock_);
    observers_.push_back(std::move(observer));
}

void PortalAccess::report(State state, const std::string& problem) {
    std::vector<Observer> observers;
    {
        std::lock_guard hold(lock_);
        if (state_ == state && problem_ == problem) return;
        state_ = state;
        problem_ = problem;
        // Copied so that the observers run with lock_ free and may call state() or observe().
        observers = observers_;
    }
    for (const auto& observer : observers) observer(state, problem);
}

} // namespace veltrik

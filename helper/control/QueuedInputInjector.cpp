/*
 * Puts the engine behind a serial queue: calls from outside become blocks that run there in order,
 * as do the scroll timer's ticks, so the engine needs no lock. make() builds the queue first,
 * since both the sink and the engine's timer depend on it.
 */
#include "helper/control/QueuedInputInjector.hpp"

#include "core/base/HostClock.hpp"

namespace veltrik {

std::shared_ptr<QueuedInputInjector> QueuedInputInjector::make(const SinkFactory& makeSink,
                                                               InputInjectorEngine::Clock clock) {
    std::shared_ptr<QueuedInputInjector> injector(new QueuedInputInjector());
    injector->queue_ = std::make_shared<SerialQueue>("veltrik.input");
    injector->sink_ = makeSink(*injector->queue_);
    // Weak, so that the timer function stored in the engine does not keep the queue alive.
    std::weak_ptr<SerialQueue> queue = injector->queue_;
    auto timer = [queue](double interval, std::function<void()> tick) -> std::function<void()> {
        auto q = queue.lock();
        if (!q) return [] {};
        Timer t = q->every(interval, std::move(tick));
        return [t]() mutable { t.cancel(); };
    };
    injector->engine_ = std::make_unique<InputInjectorEngine>(injector->sink_, clock ? std::move(clock) : HostClock::now,
                                                              std::move(timer));
    return injector;
}

QueuedInputInjector::~QueuedInputInjector() {
    // Nothing runs on the queue after this (from its own thread: after the current block), so
    // the engine and the sink go with the last block that used them.
    queue_->stop();
}

void QueuedInputInjector::setMapping(const HelperDisplayMapping& mapping) {
    // The block owns a reference to the injector, so engine_ is still there when it runs.
    queue_->post([self = shared_from_this(), mapping] { self->engine_->mapping = mapping; });
}

void QueuedInputInjector::handle(const HelperInputEvent& event) {
    queue_->post([self = shared_from_this(), event] { self->engine_->apply(event); });
}

void QueuedInputInjector::releaseAll() {
    queue_->post([self = shared_from_this()] { self->engine_->releaseHeld(); });
}

void QueuedInputInjector::sync(const std::function<void(const InputInjectorEngine&)>& work) {
    // Capturing by reference is fine here because the caller waits until the block has run.
    queue_->runSync([&] {
        if (work) work(*engine_);
    });
}

} // namespace veltrik

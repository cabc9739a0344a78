/*
 * Runs work on the thread of a Qt context object. post() wraps a function in an event for a
 * receiver on that thread, whose event() calls it; after() and every() both go through timer(),
 * which makes a QTimer and returns a handle that can cancel it. Once stop() has run, post()
 * refuses work, while timers already made go on.
 */
#include "helper/app/QtMainThread.hpp"

#include "core/base/HandOver.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace veltrik {

namespace {

class QtTimer final : public MainTimer {
public:
    explicit QtTimer(QTimer* timer) : timer_(timer) {}
    // A second call finds the pointer empty and does nothing. The timer is not deleted on the
    // spot, because its own work may be what cancels it, and that work lives in the timer's
    // connection.
    void cancel() override {
        if (timer_) {
            timer_->stop();
            timer_->deleteLater();
            timer_.clear();
        }
    }

private:
    // Turns null when Qt deletes the timer first, after a single shot or with the context.
    QPointer<QTimer> timer_;
};

// Work posted to the main thread. Qt deletes a posted event on the thread that receives it, so
// the work and everything it holds are also let go there, never on the posting thread.
class WorkEvent final : public QEvent {
public:
    explicit WorkEvent(std::function<void()> work) : QEvent(type()), work(std::move(work)) {}
    // Also when the receiver goes away with the event undelivered.
    ~WorkEvent() override { handOverTake(this); }
    static QEvent::Type type() {
        static const auto registered = QEvent::Type(QEvent::registerEventType());
        return registered;
    }
    std::function<void()> work;
};

// Runs the posted work on the context's thread.
class WorkReceiver final : public QObject {
public:
    using QObject::QObject;
    bool event(QEvent* event) override {
        handOverTake(event);
        if (event->type() != WorkEvent::type()) return QObject::event(event);
        auto* posted = static_cast<WorkEvent*>(event);
        if (posted->work) posted->work();
        return true;
    }
};

} // namespace

QtMainThread::QtMainThread(QObject* context) : context_(context), receiver_(new WorkReceiver(context)) {}

bool QtMainThread::post(std::function<void()> work) {
    if (stopped_) return false;
    auto* event = new WorkEvent(std::move(work));
    // Must come before postEvent: the event may have run and been deleted by the time that call
    // returns.
    handOverGive(event);
    QCoreApplication::postEvent(receiver_, event);
    return true;
}

void QtMainThread::runPosted() { QCoreApplication::sendPostedEvents(receiver_, WorkEvent::type()); }

bool QtMainThread::isCurrent() const { return QThread::currentThread() == context_->thread(); }

std::shared_ptr<MainTimer> QtMainThread::timer(double seconds, bool repeating, std::function<void()> work) {
    auto* timer = new QTimer(context_);
    timer->setSingleShot(!repeating);
    timer->setTimerType(Qt::PreciseTimer);
    // Keeps the interval inside int: 0.25 becomes 250 ms, -1 becomes 0, and infinity or NaN
    // becomes the 2.0e9 ms maximum.
    const double milliseconds = std::isfinite(seconds) ? std::clamp(seconds * 1000, 0.0, 2.0e9) : 2.0e9;
    timer->setInterval(int(std::llround(milliseconds)));
    QObject::connect(timer, &QTimer::timeout, context_, [timer, repeating, work = std::move(work)] {
        // Deletion waits for the event loop, so `work` is still alive for the call below.
        if (!repeating) timer->deleteLater();
        work();
    });
    timer->start();
    return std::make_shared<QtTimer>(timer);
}

std::shared_ptr<MainTimer> QtMainThread::after(double seconds, std::function<void()> work) {
    return timer(seconds, false, std::move(work));
}

std::shared_ptr<MainTimer> QtMainThread::every(double seconds, std::function<void()> work) {
    return timer(seconds, true, std::move(work));
}

std::chrono::system_clock::time_point QtMainThread::now() const { return std::chrono::system_clock::now(); }

void QtMainThread::stop() { stopped_ = true; }

} // namespace veltrik

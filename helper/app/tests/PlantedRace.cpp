// A data race on purpose, for the tsan preset's check of its own suppression file: a plain
// std::thread and a QTimer callback on Qt's event loop write one variable with nothing ordering
// them. ThreadSanitizer must report it through the project's suppressions; a suppression that
// names a whole library seen anywhere in a stack (Qt's event loop is under every callback) would
// hide it, and with it every race in the project's own code run from the loop.
#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

int shared = 0;
// Relaxed on both sides, so the flag tells the timer when to write without ordering the writes.
std::atomic<bool> threadWrote{false};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::thread writer([] {
        shared = 1;
        threadWrote.store(true, std::memory_order_relaxed);
    });
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&app] {
        if (!threadWrote.load(std::memory_order_relaxed)) return;
        shared = 2;
        app.quit();
    });
    timer.start(1);
    const int rc = app.exec();
    writer.join();
    std::printf("planted race: value %d\n", shared);
    return rc;
}

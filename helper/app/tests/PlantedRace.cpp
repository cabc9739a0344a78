// Data races on purpose, for the tsan preset's check of its own suppression file. A plain
// std::thread writes one variable, and code run through one of the hand-overs the project relies
// on writes it too, with nothing ordering the two writes. ThreadSanitizer must report each through
// the project's suppressions: a rule that names a library function seen anywhere in a stack (Qt's
// event delivery, libdbus's dispatch) would hide it, and with it every race in the project's own
// code run from there. One hand-over a run (the first argument), since a report ends the process.
//
//   timer          a QTimer callback on Qt's event loop
//   post           work posted with QtMainThread::post
//   post-release   what that work holds, let go on the main thread once it ran
//   queued         a queued QMetaObject::invokeMethod from another thread
//   queued-release what the queued call holds, let go with its event
//   direct         a direct QMetaObject::invokeMethod
//   direct-release what the direct call holds, let go after the call
//   libdbus        libdbus's reply callback of a pending call (dbus_pending_call_set_notify)
//   qtdbus         a QtDBus object's handler of a method call
//   exception      the destructor of an exception made on another thread, run on the main thread
//                  when its last std::exception_ptr is let go there
#include "helper/app/QtMainThread.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServer>
#include <QDBusVirtualObject>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <dbus/dbus.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace {

int shared = 0;
// Relaxed on both sides, so the flag tells the hand-over when to write without ordering the
// writes.
std::atomic<bool> threadWrote{false};

void waitForTheThread() {
    while (!threadWrote.load(std::memory_order_relaxed)) std::this_thread::yield();
}

bool onTheMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

veltrik::QtMainThread* mainThread = nullptr;

// From any thread, through the hand-over the sanitizer follows.
void quitSoon() {
    mainThread->post([] { QCoreApplication::quit(); });
}

// One function per hand-over, so the report names the one it caught; noipa keeps them apart.
[[gnu::noipa]] void writeInATimerCallback() { shared = 1; }
[[gnu::noipa]] void writeInPostedWork() { shared = 2; }
[[gnu::noipa]] void releaseInPostedWork() { shared = 3; }
[[gnu::noipa]] void writeInAQueuedCall() { shared = 4; }
[[gnu::noipa]] void releaseInAQueuedCall() { shared = 5; }
[[gnu::noipa]] void writeInADirectCall() { shared = 6; }
[[gnu::noipa]] void releaseInADirectCall() { shared = 7; }
[[gnu::noipa]] void writeInALibdbusCallback() { shared = 8; }
[[gnu::noipa]] void writeInAQtDBusHandler() { shared = 9; }
[[gnu::noipa]] void writeInAnExceptionsRelease() { shared = 10; }

// Held by the handed-over work. Only a copy let go on the main thread writes, so the moved-from
// ones a posted or queued call leaves on the handing thread do not. It has no members, so letting
// it go reads nothing the handing thread wrote.
template <void (*Write)()>
struct Held {
    Held() = default;
    Held(const Held&) = default;
    Held(Held&&) noexcept {}
    ~Held() {
        if (onTheMainThread()) Write();
    }
};

// Thrown on another thread; writes when it is let go on the main thread, as libstdc++ does when the
// last std::exception_ptr to it goes (copies that go elsewhere do not write).
struct PlantedError : std::exception {
    ~PlantedError() override {
        if (onTheMainThread()) writeInAnExceptionsRelease();
    }
    const char* what() const noexcept override { return "planted"; }
};

// Answers the call of the libdbus case and writes in the QtDBus case.
class PlantedObject final : public QDBusVirtualObject {
public:
    explicit PlantedObject(bool write) : write_(write) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (write_) {
            writeInAQtDBusHandler();
            quitSoon();
        }
        connection.send(message.createReply());
        return true;
    }

private:
    const bool write_;
};

// A private peer-to-peer bus: a QDBusServer on Qt's loop serving the object at /planted.
class PeerBus {
public:
    explicit PeerBus(bool writeInHandler) : object_(writeInHandler) {
        QObject::connect(&server_, &QDBusServer::newConnection, &server_, [this](const QDBusConnection& connection) {
            QDBusConnection(connection).registerVirtualObject(QStringLiteral("/planted"), &object_);
            if (onConnected) onConnected();
        });
    }
    QString address() const { return server_.address(); }
    std::function<void()> onConnected;

private:
    PlantedObject object_;
    QDBusServer server_{QStringLiteral("unix:tmpdir=/tmp")};
};

// Calls /planted over a connection of libdbus's own and dispatches until the reply's callback ran.
void callThroughLibdbus(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    if (!connection) {
        std::fprintf(stderr, "libdbus: %s\n", error.message);
        dbus_error_free(&error);
        quitSoon();
        return;
    }
    DBusMessage* call = dbus_message_new_method_call(nullptr, "/planted", "race.Planted", "Plant");
    DBusPendingCall* pending = nullptr;
    std::atomic<bool> answered{false};
    waitForTheThread();
    if (dbus_connection_send_with_reply(connection, call, &pending, 10000) && pending) {
        dbus_pending_call_set_notify(
            pending,
            [](DBusPendingCall*, void* flag) {
                writeInALibdbusCallback();
                static_cast<std::atomic<bool>*>(flag)->store(true);
            },
            &answered, nullptr);
        while (!answered.load() && dbus_connection_read_write_dispatch(connection, 100)) {
        }
        dbus_pending_call_unref(pending);
    }
    dbus_message_unref(call);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    quitSoon();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string handOver = argc > 1 ? argv[1] : "timer";
    std::thread writer([] {
        shared = -1;
        threadWrote.store(true, std::memory_order_relaxed);
    });
    veltrik::QtMainThread qtMainThread(&app);
    mainThread = &qtMainThread;
    std::thread other;
    // From another thread once the writer wrote.
    auto fromAnotherThread = [&other](std::function<void()> work) {
        other = std::thread([work = std::move(work)] {
            waitForTheThread();
            work();
        });
    };
    QTimer timer;
    std::optional<PeerBus> bus;
    std::optional<QDBusConnection> client;

    const std::map<std::string, std::function<void()>> cases = {
        {"timer", [&] {
             QObject::connect(&timer, &QTimer::timeout, [] {
                 if (!threadWrote.load(std::memory_order_relaxed)) return;
                 writeInATimerCallback();
                 QCoreApplication::quit();
             });
             timer.start(1);
         }},
        {"post", [&] {
             fromAnotherThread([] {
                 mainThread->post([] {
                     writeInPostedWork();
                     QCoreApplication::quit();
                 });
             });
         }},
        {"post-release", [&] {
             fromAnotherThread([] {
                 mainThread->post([held = Held<releaseInPostedWork>()] { QCoreApplication::quit(); });
             });
         }},
        {"queued", [&] {
             fromAnotherThread([] {
                 QMetaObject::invokeMethod(QCoreApplication::instance(), [] {
                     writeInAQueuedCall();
                     QCoreApplication::quit();
                 }, Qt::QueuedConnection);
             });
         }},
        {"queued-release", [&] {
             fromAnotherThread([] {
                 QMetaObject::invokeMethod(QCoreApplication::instance(),
                                           [held = Held<releaseInAQueuedCall>()] { QCoreApplication::quit(); },
                                           Qt::QueuedConnection);
             });
         }},
        {"direct", [&] {
             mainThread->post([] {
                 waitForTheThread();
                 QMetaObject::invokeMethod(QCoreApplication::instance(), [] { writeInADirectCall(); },
                                           Qt::DirectConnection);
                 QCoreApplication::quit();
             });
         }},
        {"direct-release", [&] {
             mainThread->post([] {
                 waitForTheThread();
                 QMetaObject::invokeMethod(QCoreApplication::instance(), [held = Held<releaseInADirectCall>()] {},
                                           Qt::DirectConnection);
                 QCoreApplication::quit();
             });
         }},
        {"libdbus", [&] {
             bus.emplace(false);
             fromAnotherThread([address = bus->address().toStdString()] { callThroughLibdbus(address); });
         }},
        {"exception", [&] {
             fromAnotherThread([] {
                 mainThread->post([error = std::make_exception_ptr(PlantedError())]() mutable {
                     error = nullptr;
                     QCoreApplication::quit();
                 });
             });
         }},
        {"qtdbus", [&] {
             bus.emplace(true);
             // Qt's own client, on the main thread's loop.
             client = QDBusConnection::connectToPeer(bus->address(), QStringLiteral("client"));
             bus->onConnected = [&client] {
                 waitForTheThread();
                 client->send(QDBusMessage::createMethodCall(QString(), QStringLiteral("/planted"),
                                                            QStringLiteral("race.Planted"), QStringLiteral("Plant")));
             };
         }},
    };
    const auto found = cases.find(handOver);
    if (found == cases.end()) {
        std::fprintf(stderr, "no hand-over %s\n", handOver.c_str());
        writer.join();
        return 2;
    }
    found->second();
    const int rc = app.exec();
    writer.join();
    if (other.joinable()) other.join();
    std::printf("planted race through %s: value %d\n", handOver.c_str(), shared);
    return rc;
}

#include "helper/app/HelperApplication.hpp"

#include "helper/app/CaptureSelfTest.hpp"

#include "helper/app/DBusNotifications.hpp"
#include "helper/app/HelperController.hpp"
#include "helper/app/InstanceLock.hpp"
#include "helper/app/QtMainThread.hpp"
#include "helper/app/VeltrikHelperApp.hpp"
#include "helper/base/Console.hpp"
#include "helper/base/HelperBundle.hpp"
#include "helper/base/HelperNotifications.hpp"
#include "helper/base/SupportDirectory.hpp"
#include "helper/control/BigUI.hpp"
#include "platform/x11/X11Error.hpp"
#include "platform/x11/XcbConnection.hpp"

#include <QApplication>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace veltrik {

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    // Only the write happens here; the quit runs on the main thread.
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

// A relaunched helper starts once the old one has had time to end and has given up its lock and
// the bus name.
InstanceLock waitForTheOldInstance(QDBusConnection& bus, const std::filesystem::path& folder) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto lock = InstanceLock::take(folder);
    while (lock.state() == InstanceLock::State::heldElsewhere && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lock = InstanceLock::take(folder);
    }
    while (bus.isConnected() && DBusNotifications::busNameOwned(bus) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return lock;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The X display Qt opens for the desktop face: $DISPLAY, unless another platform is asked for.
std::optional<std::string> xDisplayForQt() {
    const std::string platform = environmentValue("QT_QPA_PLATFORM");
    if (!platform.empty() && platform.rfind("xcb", 0) != 0) return std::nullopt;
    const std::string display = environmentValue("DISPLAY");
    if (display.empty()) return std::nullopt;
    return display;
}

// The platforms Qt tries for the window when the user named none, then none at all ("offscreen"),
// so that a display Qt cannot open (no Wayland plugin installed, no X display) never aborts the
// helper. X comes first where both are named (GNOME names XWayland too): there the window is
// brought to the front when the helper shows it, which mutter does not let a native Wayland window
// do by itself. Where the user chose (QT_QPA_PLATFORM, which some set for every program), their
// choice, then none at all: a platform named for a display that is not there (xcb with only a
// Wayland display) would abort the helper too.
std::string qtPlatforms() {
    if (const auto chosen = environmentValue("QT_QPA_PLATFORM"); !chosen.empty())
        return chosen.rfind("offscreen", 0) == 0 ? chosen : chosen + ";offscreen";
    std::string list;
    if (!environmentValue("DISPLAY").empty()) list += "xcb;";
    if (!environmentValue("WAYLAND_DISPLAY").empty()) list += "wayland;";
    return list + "offscreen";
}

std::string windowlessLine() {
    if (const auto chosen = environmentValue("QT_QPA_PLATFORM"); !chosen.empty()) {
        std::string why;
        if (chosen.rfind("xcb", 0) == 0 && environmentValue("DISPLAY").empty())
            why = ", which needs an X display, and DISPLAY is not set";
        return "Qt could not open the platform QT_QPA_PLATFORM names (" + chosen + ")" + why +
               "; the helper runs headless, without its window.";
    }
    std::string tried;
    if (const auto x = environmentValue("DISPLAY"); !x.empty()) tried = "the X display " + x;
    if (const auto wayland = environmentValue("WAYLAND_DISPLAY"); !wayland.empty())
        tried += (tried.empty() ? "the Wayland display " : " nor the Wayland display ") + wayland +
                 " (which needs Qt's Wayland plugin, qt6-wayland)";
    return "Qt could not open " + (tried.empty() ? "a display" : tried) + "; the helper runs headless, without its window.";
}

// The session bus as the running helper holds it: the bus name and the front ends' signals. A bus
// that went away (restarted) is joined again when it is back, and the name taken on it again.
class SessionBusPresence {
public:
    // Subscribed before the name is taken, so that a front end that finds the name is heard.
    SessionBusPresence(QCoreApplication& app, QDBusConnection bus) : app_(app), bus_(std::move(bus)) { subscribe(); }
    SessionBusPresence(const SessionBusPresence&) = delete;
    SessionBusPresence& operator=(const SessionBusPresence&) = delete;

    // False when another connection owns the name.
    bool takeName() { return owned_ = DBusNotifications::ownBusName(bus_); }
    void observe(const std::shared_ptr<HelperController>& controller) {
        controller_ = controller;
        if (notifications_) notifications_->setController(controller);
        else subscribe();
        auto* watch = new QTimer(&app_);
        QObject::connect(watch, &QTimer::timeout, &app_, [this] { keep(); });
        watch->start(1000);
    }
    // Lets the name go on the way out.
    void leave() {
        if (bus_.isConnected() && owned_)
            bus_.unregisterService(QString::fromUtf8(bundleIdentifier.data(), qsizetype(bundleIdentifier.size())));
    }

private:
    void subscribe() {
        if (!bus_.isConnected()) return;
        notifications_ = new DBusNotifications(bus_, controller_, &app_);
        if (!notifications_->connectSignals()) say("Could not subscribe to the helper's notifications.");
    }
    void keep() {
        if (!bus_.isConnected()) {
            if (owned_) debugLog("The session bus went away; the helper takes its name again once the bus is back");
            owned_ = false;
            // A named connection that failed stays known to Qt until let go: a new name each time.
            const QString name = QStringLiteral("veltrik-session-bus-%1").arg(++attempts_);
            QDBusConnection fresh = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
            if (!fresh.isConnected()) {
                QDBusConnection::disconnectFromBus(name);
                return;
            }
            if (!ownConnection_.isEmpty()) QDBusConnection::disconnectFromBus(ownConnection_);
            ownConnection_ = name;
            bus_ = fresh;
            delete notifications_;
            notifications_ = nullptr;
            subscribe();
        }
        if (!owned_ && (owned_ = DBusNotifications::ownBusName(bus_)))
            debugLog("The helper owns its name on the session bus again");
    }

    QCoreApplication& app_;
    QDBusConnection bus_;
    bool owned_ = false;
    std::weak_ptr<HelperController> controller_;
    DBusNotifications* notifications_ = nullptr;
    QString ownConnection_;
    int attempts_ = 0;
};

// Qt ends the process (exit status 1) once its X connection breaks: the X server ended (a logout),
// or the connection was cut (xkill). Its warning just before is the helper's last hold on the main
// thread, so the quit runs there, as from the menu: the controller's bye, Big UI's mode back where
// the display is still there, the cloud relay's goodbye. Qt's event loop cannot run any more, so
// the work posted to the main thread meanwhile is run here until the quit has ended.
struct DisplayLoss {
    std::weak_ptr<HelperController> controller;
    std::string display;
    bool wayland = false; // Qt shows on a Wayland display, else on an X one
    // Where only the helper's own posted work may run: any toolkit work on a broken Wayland
    // connection says so again, from within the message handler, and Qt then ends at once.
    QtMainThread* main = nullptr;
    // Set by the controller's terminate, on the main thread.
    bool ended = false;
};
// Qt calls the message handler on any thread.
std::atomic<DisplayLoss*> displayLoss{nullptr};
std::atomic<QtMessageHandler> nextMessageHandler{nullptr};

bool qtXConnectionBroken() {
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* x11 = gui ? gui->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 && x11->connection() && xcb_connection_has_error(x11->connection());
}

// Runs the ordinary quit, serving the work posted to the main thread until it has ended, then
// ends the process. Entered again from a message said during the quit, it only goes on serving.
[[noreturn]] void endWithoutTheDisplay(DisplayLoss& loss) {
    static bool quitting = false;
    if (auto controller = loss.controller.lock()) {
        if (!std::exchange(quitting, true)) controller->quit();
        const auto giveUp = std::chrono::steady_clock::now() +
                            std::chrono::duration<double>(HelperController::windowsSettleWait + 1);
        while (!loss.ended && std::chrono::steady_clock::now() < giveUp) {
            if (loss.main) loss.main->runPosted();
            else QCoreApplication::sendPostedEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    say(std::string(loss.wayland ? "Lost the Wayland display " : "Lost the X display ") + loss.display +
        "; the helper has stopped.");
    std::fflush(nullptr);
    // Qt's own status, without destroying what the threads still running use.
    std::_Exit(1);
}

bool qtWaylandConnectionBroken(const QString& message) {
    return message.startsWith(QLatin1String("The Wayland connection broke")) ||
           message.startsWith(QLatin1String("The Wayland connection experienced a fatal error"));
}

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (const auto next = nextMessageHandler.load()) next(type, context, message);
    else std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    DisplayLoss* loss = displayLoss.load();
    if (!loss) return;
    const bool onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
    if (loss->wayland) {
        // Qt ends the process (`_exit(1)`) right after saying so, on whichever thread saw it.
        if (!qtWaylandConnectionBroken(message)) return;
        if (onMain) endWithoutTheDisplay(*loss);
        // Another thread is held here while the main thread quits and ends the process; should
        // the main thread not get there, Qt's own end follows.
        static std::atomic<bool> asked{false};
        if (!asked.exchange(true))
            QMetaObject::invokeMethod(QCoreApplication::instance(), [loss] { endWithoutTheDisplay(*loss); },
                                      Qt::QueuedConnection);
        std::this_thread::sleep_for(std::chrono::duration<double>(HelperController::windowsSettleWait + 2));
        return;
    }
    if (!onMain || !qtXConnectionBroken()) return;
    static bool ending = false;
    if (std::exchange(ending, true)) return;
    endWithoutTheDisplay(*loss);
}

} // namespace

bool HelperApplication::displayAvailable() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (!environmentValue(name).empty()) return true;
    }
    return false;
}

std::optional<std::string> HelperApplication::displayProblem() {
    const auto display = xDisplayForQt();
    if (!display) return std::nullopt;
    try {
        XcbConnection::open(*display);
        return std::nullopt;
    } catch (const X11Error&) {
        return "Cannot open the X display " + *display +
               "; start the helper once that display is up, or without DISPLAY to run headless.";
    }
}

int HelperApplication::run(const std::vector<std::string>& arguments, const HelperOptions& options, Settings settings) {
    bool desktop = settings.face == Face::desktop || (settings.face == Face::automatic && displayAvailable());
    std::string platforms = desktop ? qtPlatforms() : "";
    // Qt aborts the process when it cannot open the display it was told to use. An X display that
    // is named but not there ends the start, unless a Wayland display is there to fall back on.
    if (desktop && platforms.find("wayland") == std::string::npos) {
        if (auto problem = displayProblem()) {
            say(*problem);
            return 1;
        }
    }
    char name[] = "veltrik-helper";
    char platformOption[] = "-platform";
    char* argv[] = {name, platformOption, platforms.data(), nullptr};
    int argc = platforms.empty() ? 1 : 3;
    std::unique_ptr<QCoreApplication> application;
    if (desktop) application = std::make_unique<QApplication>(argc, argv);
    else application = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication& app = *application;
    if (desktop && !platforms.empty() && platforms.rfind("offscreen", 0) != 0 &&
        QGuiApplication::platformName() == QLatin1String("offscreen")) {
        say(windowlessLine());
        desktop = false;
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    const auto folder = supportDirectory();
    InstanceLock lock = std::find(arguments.begin(), arguments.end(), relaunchWaitArgument) != arguments.end()
                            ? waitForTheOldInstance(bus, folder)
                            : InstanceLock::take(folder);
    const auto reopen = [&] {
        // Reopened: the running helper shows its window.
        DBusNotifications::send(bus, QString::fromUtf8(showMember.data(), qsizetype(showMember.size())));
        // The running helper asks the bus who sent it; stay connected long enough to be known.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        say("The helper is already running.");
        return 0;
    };
    // A holder that started at the same instant may not have taken the name yet (nor written its
    // process id): it is given a moment, and the lock taken if it ends meanwhile.
    const auto settleUntil = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (lock.state() == InstanceLock::State::heldElsewhere && bus.isConnected() &&
           !DBusNotifications::busNameOwned(bus) && std::chrono::steady_clock::now() < settleUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lock = InstanceLock::take(folder);
    }
    if (lock.state() == InstanceLock::State::heldElsewhere) {
        if (bus.isConnected() && DBusNotifications::busNameOwned(bus)) return reopen();
        // Another login's helper (or one whose bus went away): nothing here reaches it.
        const std::string holder = lock.holder() ? " (process " + std::to_string(*lock.holder()) + ")" : "";
        say("The helper is already running for this home folder" + holder +
            " on another session bus; it cannot be brought forward from here.");
        return 0;
    }
    if (lock.state() == InstanceLock::State::unavailable)
        say("Cannot lock " + lock.path().string() + " (" + lock.problem() +
            "): a second helper for this home folder is not kept from starting.");
    SessionBusPresence presence(app, bus);
    if (!bus.isConnected()) {
        say("No session bus: the front ends cannot reach this helper.");
    } else if (!presence.takeName()) {
        return reopen();
    }

    auto main = std::make_shared<QtMainThread>(&app);
    ControllerServices services = ControllerServices::platform(main, arguments);
    DisplayLoss loss;
    services.terminate = [&loss] {
        loss.ended = true;
        QCoreApplication::quit();
    };
    services.observeNotifications = [&](const std::shared_ptr<HelperController>& controller) { presence.observe(controller); };
    // 4 s of real capture, off the main thread; the answer is written before done runs.
    services.runSelfTest = [background = services.background, probe = services.permissions,
                            weakMain = std::weak_ptr<MainThread>(main)](std::function<void()> done) {
        auto selfTest = CaptureSelfTest::Environment::platform([probe] { return probe->screenRecording(); },
                                                               [probe] { return probe->accessibility(); });
        background->post([selfTest = std::move(selfTest), done = std::move(done), weakMain] {
            CaptureSelfTest::run(selfTest);
            if (auto main = weakMain.lock()) main->post(done);
        });
    };
    // The window exists once the desktop face does; until then there is nothing to show.
    std::unique_ptr<VeltrikHelperApp> face;
    services.showWindow = [&face] {
        if (face) face->showWindow();
    };
    if (settings.adjustServices) settings.adjustServices(services);
    auto controller = HelperController::make(std::move(services), options);

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [controller] {
            char drained[16];
            while (::read(signalPipe[0], drained, sizeof drained) > 0) {
            }
            controller->quit();
        });
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    }

    // Started before the tray icon is built, as the desktop expects.
    controller->start();
    if (desktop) {
        if (const auto display = xDisplayForQt(); display && QGuiApplication::platformName() == QLatin1String("xcb")) {
            loss.controller = controller;
            loss.display = *display;
            nextMessageHandler = qInstallMessageHandler(onQtMessage);
            displayLoss = &loss;
        } else if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
            loss.controller = controller;
            loss.wayland = true;
            loss.main = main.get();
            loss.display = environmentValue("WAYLAND_DISPLAY").empty() ? "wayland-0" : environmentValue("WAYLAND_DISPLAY");
            nextMessageHandler = qInstallMessageHandler(onQtMessage);
            displayLoss = &loss;
        }
        face = std::make_unique<VeltrikHelperApp>(controller, settings.useTray);
        if (settings.onDesktop) settings.onDesktop(*face);
    } else {
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [controller] {
            if (auto bigUI = controller->services().bigUI) bigUI->restoreNow();
        });
    }
    const int status = app.exec();
    if (displayLoss.exchange(nullptr)) qInstallMessageHandler(nextMessageHandler.exchange(nullptr));
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
    if (signalPipe[0] >= 0) {
        ::close(signalPipe[0]);
        ::close(signalPipe[1]);
        signalPipe[0] = signalPipe[1] = -1;
    }
    face.reset();
    main->stop();
    presence.leave();
    return status;
}

} // namespace veltrik

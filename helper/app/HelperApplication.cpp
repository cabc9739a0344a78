#include "helper/app/HelperApplication.hpp"

#include "helper/app/CaptureSelfTest.hpp"

#include "helper/app/DBusNotifications.hpp"
#include "helper/app/HelperController.hpp"
#include "helper/app/QtMainThread.hpp"
#include "helper/app/VeltrikHelperApp.hpp"
#include "helper/base/Console.hpp"
#include "helper/base/HelperBundle.hpp"
#include "helper/base/HelperNotifications.hpp"
#include "helper/control/BigUI.hpp"

#include <QApplication>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace veltrik {

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    // Only the write happens here; the quit runs on the main thread.
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

// A relaunched helper starts once the old one has had time to end and has given up the bus name.
void waitForTheOldInstance(QDBusConnection& bus) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (bus.isConnected() && DBusNotifications::busNameOwned(bus) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

} // namespace

bool HelperApplication::displayAvailable() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

int HelperApplication::run(const std::vector<std::string>& arguments, const HelperOptions& options, Settings settings) {
    const bool desktop = settings.face == Face::desktop || (settings.face == Face::automatic && displayAvailable());
    int argc = 1;
    char name[] = "veltrik-helper";
    char* argv[] = {name, nullptr};
    std::unique_ptr<QCoreApplication> application;
    if (desktop) application = std::make_unique<QApplication>(argc, argv);
    else application = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication& app = *application;

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (std::find(arguments.begin(), arguments.end(), relaunchWaitArgument) != arguments.end())
        waitForTheOldInstance(bus);
    if (!bus.isConnected()) {
        say("No session bus: the front ends cannot reach this helper.");
    } else if (!DBusNotifications::ownBusName(bus)) {
        // Reopened: the running helper shows its window.
        DBusNotifications::send(bus, QString::fromUtf8(showMember.data(), qsizetype(showMember.size())));
        // The running helper asks the bus who sent it; stay connected long enough to be known.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        say("The helper is already running.");
        return 0;
    }

    auto main = std::make_shared<QtMainThread>(&app);
    ControllerServices services = ControllerServices::platform(main, arguments);
    services.terminate = [] { QCoreApplication::quit(); };
    DBusNotifications* notifications = nullptr;
    services.observeNotifications = [&](const std::shared_ptr<HelperController>& controller) {
        if (!bus.isConnected()) return;
        notifications = new DBusNotifications(bus, controller, &app);
        if (!notifications->connectSignals()) say("Could not subscribe to the helper's notifications.");
    };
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
        face = std::make_unique<VeltrikHelperApp>(controller, settings.useTray);
        if (settings.onDesktop) settings.onDesktop(*face);
    } else {
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [controller] {
            if (auto bigUI = controller->services().bigUI) bigUI->restoreNow();
        });
    }
    const int status = app.exec();
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
    if (signalPipe[0] >= 0) {
        ::close(signalPipe[0]);
        ::close(signalPipe[1]);
        signalPipe[0] = signalPipe[1] = -1;
    }
    face.reset();
    main->stop();
    if (bus.isConnected()) bus.unregisterService(QString::fromUtf8(bundleIdentifier.data(), qsizetype(bundleIdentifier.size())));
    return status;
}

} // namespace veltrik

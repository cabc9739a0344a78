/*
 * Runs the controller without a window under a QCoreApplication and returns the event loop's
 * status. The bus name is settled first: if another helper owns it, that one is asked to show
 * itself and nothing else is built here. Otherwise the platform's services are taken, a few of
 * them replaced, and the controller made from them. Termination signals travel through a pipe into
 * the event loop, where they become an ordinary controller->quit().
 */
#include "helper/app/HeadlessHelper.hpp"

#include "helper/app/DBusNotifications.hpp"
#include "helper/app/HelperController.hpp"
#include "helper/app/QtMainThread.hpp"
#include "helper/base/Console.hpp"
#include "helper/base/HelperBundle.hpp"
#include "helper/base/HelperNotifications.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace veltrik {

namespace {

// Global because a signal handler receives no context of its own; it is installed only once the
// pipe exists, so it does not see the -1.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    // Only the write happens here; the quit runs on the main thread.
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

// A relaunched helper starts once the old one has had time to end and has given up the bus name.
void waitForTheOldInstance(QDBusConnection& bus) {
    // Waits 1.5 s in any case, then up to 5 s more in steps of 50 ms. If the name is still owned
    // after that, the caller's ownBusName() fails and this start ends.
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

int runHeadlessHelper(const std::vector<std::string>& arguments, const HelperOptions& options) {
    int argc = 1;
    char name[] = "veltrik-helper";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (std::find(arguments.begin(), arguments.end(), relaunchWaitArgument) != arguments.end())
        waitForTheOldInstance(bus);
    if (!bus.isConnected()) {
        // Not a reason to stop: the controller still runs, only without notifications.
        say("No session bus: the front ends cannot reach this helper.");
    } else if (!DBusNotifications::ownBusName(bus)) {
        DBusNotifications::send(bus, QString::fromUtf8(showMember.data(), qsizetype(showMember.size())));
        // The running helper asks the bus who sent it; stay connected long enough to be known.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        say("The helper is already running.");
        return 0;
    }

    auto main = std::make_shared<QtMainThread>(&app);
    ControllerServices services = ControllerServices::platform(main, arguments);
    // Set after platform() has filled the services and before they are moved into the controller.
    services.terminate = [] { QCoreApplication::quit(); };
    DBusNotifications* notifications = nullptr;
    services.observeNotifications = [&](const std::shared_ptr<HelperController>& controller) {
        if (!bus.isConnected()) return;
        // The application object is the parent and deletes it.
        notifications = new DBusNotifications(bus, controller, &app);
        if (!notifications->connectSignals()) say("Could not subscribe to the helper's notifications.");
    };
    // The capture self-test comes with the desktop program; until then there is nothing to answer.
    services.runSelfTest = [](std::function<void()> done) {
        debugLog("self-test: not available in the headless helper");
        done();
    };
    auto controller = HelperController::make(std::move(services), options);

    // Non-blocking on both ends: the handler cannot stall on a full pipe, and the draining loop
    // ends once the pipe is empty. Without a pipe the signals keep the handling they had.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [controller] {
            char drained[16];
            // Several signals that arrive before the loop turns are drained together and lead to
            // one quit().
            while (::read(signalPipe[0], drained, sizeof drained) > 0) {
            }
            controller->quit();
        });
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    }

    controller->start();
    const int status = app.exec();
    main->stop();
    // Given up only after the loop has ended, since a relaunched helper takes the free name as its
    // sign to go on.
    if (bus.isConnected()) bus.unregisterService(QString::fromUtf8(bundleIdentifier.data(), qsizetype(bundleIdentifier.size())));
    return status;
}

} // namespace veltrik

#include "helper/app/VeltrikHelperApp.hpp"

#include "helper/app/MenuView.hpp"
#include "helper/app/tests/ControllerFakes.hpp"
#include "helper/app/tests/WidgetTesting.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <set>

namespace veltrik {
namespace {

using testing::ControllerRig;

TEST(VeltrikHelperApp, TheLabelRule) {
    struct Case {
        std::optional<std::string> problem, clientName;
        const char* symbol;
    };
    const Case cases[] = {
        {"Could not listen on port 47800: Address already in use", "iPad", "exclamationmark.triangle"},
        {"Launch at login: no autostart folder", std::nullopt, "exclamationmark.triangle"},
        {std::nullopt, "iPad", "rectangle.connected.to.line.below"},
        {std::nullopt, "", "rectangle.connected.to.line.below"},
        {std::nullopt, std::nullopt, "display"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VeltrikHelperApp::labelSymbol(c.problem, c.clientName), c.symbol)
            << c.problem.value_or("-") << " / " << c.clientName.value_or("-");
}

TEST(VeltrikHelperApp, TheLabelFollowsTheController) {
    testing::widgetApplication();
    ControllerRig rig;
    auto controller = rig.make();
    VeltrikHelperApp app(controller, false);
    auto& s = controller->state();
    EXPECT_EQ(app.currentSymbol(), "display");
    s.clientName.set("iPad");
    EXPECT_EQ(app.currentSymbol(), "rectangle.connected.to.line.below");
    s.problem.set("Could not listen on port 47800: Address already in use");
    EXPECT_EQ(app.currentSymbol(), "exclamationmark.triangle");
    s.problem.set(std::nullopt);
    // The controller leaving is enough to go back.
    s.clientName.set(std::nullopt);
    EXPECT_EQ(app.currentSymbol(), "display");
}

TEST(VeltrikHelperApp, OneWindowKeptAcrossCloseAndReopen) {
    testing::widgetApplication();
    ControllerRig rig;
    auto controller = rig.make();
    // The offscreen platform has no tray: the window itself is shown at once.
    VeltrikHelperApp app(controller, true);
    ASSERT_NE(app.tray(), nullptr);
    EXPECT_FALSE(app.tray()->isVisible());
    QWidget* window = app.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Quorvantel Helper");
    EXPECT_EQ(window->size(), QSize(380, 600));
    auto* scroll = window->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->widget(), app.windowMenu());
    EXPECT_EQ(scroll->minimumSize(), QSize(360, 300));

    window->resize(420, 700);
    window->move(33, 44);
    const QRect placed = window->geometry();
    // The program's own close hides the window (the user's, with no tray, minimises it: see the
    // desktop tests); a minimised window comes back as it was.
    EXPECT_FALSE(app.trayIconShown());
    window->close();
    EXPECT_FALSE(window->isVisible());
    app.showWindow();
    EXPECT_TRUE(window->isVisible());
    window->showMinimized();
    ASSERT_TRUE(window->isMinimized());
    app.showWindow();
    EXPECT_EQ(app.window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_EQ(window->geometry(), placed);
    EXPECT_TRUE(app.applicationShouldHandleReopen(true));
    EXPECT_TRUE(app.applicationShouldHandleReopen(false));
    EXPECT_EQ(app.window(), window);
    EXPECT_EQ(window->geometry(), placed);
    // Closing the last window does not end the program.
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
}

TEST(VeltrikHelperApp, ThePopupShowsTheMenuAndTogglesAway) {
    testing::widgetApplication();
    ControllerRig rig;
    auto controller = rig.make();
    controller->state().pairingCode.set("042917");
    VeltrikHelperApp app(controller, false);
    app.togglePopup();
    QWidget* popup = app.popup();
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_TRUE(popup->windowFlags() & Qt::FramelessWindowHint);
    auto* menu = popup->findChild<MenuView*>();
    ASSERT_NE(menu, nullptr);
    const auto rows = testing::describe(menu);
    EXPECT_NE(std::find(rows.begin(), rows.end(), "042 917"), rows.end());
    // Kept on the screen.
    EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(popup->geometry())) << popup->x() << "," << popup->y();
    app.togglePopup();
    EXPECT_FALSE(popup->isVisible());
    app.togglePopup();
    EXPECT_EQ(app.popup(), popup);
    // The window replaces the popup.
    app.showWindow();
    EXPECT_FALSE(popup->isVisible());
}

// Posted events, and those they post in turn.
void settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// Every row of a widget lies wholly inside it, each at least as tall as its text needs.
void expectNothingClipped(QWidget* top) {
    for (auto* label : top->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(top)) continue;
        const QRect inTop(label->mapTo(top, QPoint(0, 0)), label->size());
        EXPECT_TRUE(top->rect().contains(inTop)) << label->objectName().toStdString() << " ends at " << inTop.bottom()
                                                 << ", the popup at " << top->rect().bottom();
        if (label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->objectName().toStdString();
        }
    }
}

// Content that grows while the popup is open resizes it: a problem that wraps over lines and a
// pairing message are shown whole, not cut at the top and bottom.
TEST(VeltrikHelperApp, ThePopupFollowsItsContentWhileOpen) {
    testing::widgetApplication();
    ControllerRig rig;
    auto controller = rig.make();
    auto& s = controller->state();
    s.listening.set(true);
    s.pairedDevices.set({"Ann's iPad"});
    VeltrikHelperApp app(controller, false);
    app.togglePopup();
    QWidget* popup = app.popup();
    ASSERT_NE(popup, nullptr);
    settle();
    const int before = popup->height();
    expectNothingClipped(popup);

    s.problem.set("Could not read the pairing key: the keyring is locked, so paired devices cannot connect until it "
                  "is unlocked");
    s.pairingMessage.set("Could not open pairing: the pairing key cannot be read while the keyring stays locked");
    settle();
    EXPECT_GT(popup->height(), before);
    expectNothingClipped(popup);
    EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(popup->geometry()));

    // And shrinks back.
    s.problem.set(std::nullopt);
    s.pairingMessage.set(std::nullopt);
    settle();
    EXPECT_EQ(popup->height(), before);
}

TEST(VeltrikHelperApp, TerminationRestoresTheDisplayModeUnderTheLock) {
    testing::widgetApplication();
    ControllerRig rig;
    auto controller = rig.make();
    VeltrikHelperApp app(controller, false);
    rig.log->clear();
    app.applicationWillTerminate();
    EXPECT_EQ(rig.log->events(), (std::vector<std::string>{"bigui.restore"}));
}

} // namespace
} // namespace veltrik

namespace veltrik {
namespace {

// The window in a realistic state, drawn for a person to look at: written beside the build
// (menu-window.png), and kept in the tests' data when it changes on purpose.
TEST(VeltrikHelperApp, DrawsTheWindowInARealisticState) {
    testing::widgetApplication();
    ControllerRig rig;
    // Showing the window reads the permissions and the login item again.
    rig.probe->ax = false;
    rig.loginItem->on = true;
    auto controller = rig.make();
    auto& s = controller->state();
    s.listening.set(true);
    s.port.set(47800);
    s.cloudRelayState.set("online");
    s.clientName.set("Ann's iPad");
    s.link.set("local");
    s.rttMs.set(7.6);
    s.fps.set(59.6);
    s.bitrate.set(12'400'000);
    s.encodeMs.set(4.31);
    s.codec.set("H.264");
    s.videoSize.set("1920\u00D71080");
    s.captureMode.set("screen");
    s.pairingCode.set("042917");
    s.pairingExpires.set(rig.main->now() + std::chrono::minutes(15));
    s.pairingMessage.set(std::string(HelperController::pairingOpenedMessage));
    s.pairedDevices.set({"Ann's iPad"});
    s.screenRecordingGranted.set(true);
    s.accessibilityGranted.set(false);
    s.launchAtLogin.set(true);
    VeltrikHelperApp app(controller, false);
    QWidget* window = app.window();
    ASSERT_NE(window, nullptr);
    QApplication::processEvents();
    const QImage image = window->grab().toImage();
    EXPECT_EQ(image.size(), QSize(380, 600));
    // Not blank: the rows drew something.
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 8u);
    const char* dir = std::getenv("VELTRIK_BINARY_DIR");
    const std::string out = std::string(dir && *dir ? dir : ".") + "/menu-window.png";
    EXPECT_TRUE(image.save(QString::fromStdString(out)));
}

} // namespace
} // namespace veltrik

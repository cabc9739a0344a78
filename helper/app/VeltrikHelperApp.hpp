#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QScrollArea;
class QSystemTrayIcon;

namespace veltrik {

class HelperController;
class MenuView;

// The helper's desktop face: a tray icon whose symbol follows the state, a click on it showing the
// menu view in a frameless popup below it, and the standalone window the controller asks for.
// Without a tray the window itself is shown, and closing it minimises it so that the program stays
// reachable (hides it where nothing keeps minimised windows: starting the program again brings it
// back); the icon appears as soon as a tray does, and a tray that goes away brings the window back
// minimised. Main thread only; needs a QApplication.
class VeltrikHelperApp final : public QObject {
    Q_OBJECT

public:
    static constexpr int windowWidth = 380;
    static constexpr int windowHeight = 600;
    static constexpr std::string_view windowTitle = "Quorvantel Helper";

    // `useTray` false never shows a tray icon (the window is shown instead).
    VeltrikHelperApp(std::shared_ptr<HelperController> controller, bool useTray = true, QObject* parent = nullptr);
    ~VeltrikHelperApp() override;

    // The symbol the tray shows: a problem outranks a connected controller.
    static std::string_view labelSymbol(const std::optional<std::string>& problem,
                                        const std::optional<std::string>& clientName);
    std::string_view currentSymbol() const { return symbol_; }

    // Creates the window on first use (only hidden when closed) and brings it to the front; it
    // takes the keyboard focus only while no controller is connected.
    void showWindow();
    QWidget* window() const { return window_; }
    MenuView* windowMenu() const { return windowMenu_; }
    QSystemTrayIcon* tray() const { return tray_; }
    // Shows or hides the popup with the menu view below the tray icon.
    void togglePopup();
    QWidget* popup() const { return popup_; }
    // A tray host is running and the icon has been handed to it.
    bool trayIconShown() const { return trayIconShown_; }

    // The application is ending: the display goes back to its recorded mode first.
    void applicationWillTerminate();
    // The user opened the running helper again: the window comes forward, whatever is visible.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    // A tray host appeared, went away or was replaced.
    void trayHostChanged();

private:
    void updateLabel();
    void showTrayIconWhenPossible();
    // Whether a tray host is running now.
    bool trayPresent() const;
    // Sizes the popup to its content and puts it below the icon.
    void placePopup();
    // Creates the window (hidden) on first use.
    void ensureWindow();
    // The user closed the window with no tray to come back from: minimised where the window
    // manager keeps minimised windows, else hidden.
    void minimiseOrHide();
    // Raises the window without asking for the keyboard focus.
    void bringForwardWithoutFocus();
    void restackWhenManaged(std::uint32_t window, int tries);

    std::weak_ptr<HelperController> controller_;
    class TrayHostWatch;
    QSystemTrayIcon* tray_ = nullptr;
    std::unique_ptr<TrayHostWatch> trayWatch_;
    bool trayIconShown_ = false;
    bool trayHostPresent_ = false;
    QPointer<QWidget> window_;
    MenuView* windowMenu_ = nullptr;
    QPointer<QWidget> popup_;
    // Counts the user's closes that minimised the window and the requests to show it: a close
    // whose minimise the window manager ignored hides the window only if nothing came after it.
    std::uint64_t minimiseRequests_ = 0;
    std::string_view symbol_;
};

} // namespace veltrik

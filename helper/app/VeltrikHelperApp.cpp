#include "helper/app/VeltrikHelperApp.hpp"

#include "helper/app/HelperController.hpp"
#include "helper/app/MenuView.hpp"
#include "helper/control/BigUI.hpp"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

// The icons live in a static library: their resource must be registered by hand.
static void registerIcons() { Q_INIT_RESOURCE(icons); }

namespace veltrik {

namespace {

QString qt(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

QIcon iconFor(std::string_view symbol) { return QIcon(":/veltrik/icons/" + qt(symbol) + ".xpm"); }

} // namespace

// A new tray manager announces itself to every client with a MANAGER message on the root window
// (the X system-tray convention), which Qt's connection receives but does not pass on to a tray
// icon that was never handed to a tray. The message is seen here, before Qt handles it, and the
// check for a tray is made once Qt has.
class VeltrikHelperApp::TrayHostWatch final : public QAbstractNativeEventFilter {
public:
    explicit TrayHostWatch(VeltrikHelperApp* app) : app_(app) {
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11 || !x11->connection()) return;
        xcb_connection_t* c = x11->connection();
        constexpr std::string_view name = "MANAGER";
        if (auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.data()), nullptr)) {
            manager_ = reply->atom;
            std::free(reply);
        }
        if (manager_ != XCB_ATOM_NONE) qApp->installNativeEventFilter(this);
    }
    ~TrayHostWatch() override {
        if (manager_ != XCB_ATOM_NONE && qApp) qApp->removeNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
        if (reinterpret_cast<const xcb_client_message_event_t*>(event)->type != manager_) return false;
        QMetaObject::invokeMethod(app_, "trayHostChanged", Qt::QueuedConnection);
        return false;
    }

private:
    QPointer<VeltrikHelperApp> app_;
    xcb_atom_t manager_ = XCB_ATOM_NONE;
};

namespace {

constexpr int minimumContentWidth = 360;
constexpr int minimumContentHeight = 300;

} // namespace

std::string_view VeltrikHelperApp::labelSymbol(const std::optional<std::string>& problem,
                                               const std::optional<std::string>& clientName) {
    if (problem) return "exclamationmark.triangle";
    if (clientName) return "rectangle.connected.to.line.below";
    return "display";
}

VeltrikHelperApp::VeltrikHelperApp(std::shared_ptr<HelperController> controller, bool useTray, QObject* parent)
    : QObject(parent), controller_(controller) {
    registerIcons();
    // The helper lives in the tray: closing its window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &VeltrikHelperApp::applicationWillTerminate);

    if (controller) {
        QPointer<VeltrikHelperApp> self(this);
        controller->state().registrar.observe([self](ControllerProperty property) {
            if (self && (property == ControllerProperty::problem || property == ControllerProperty::clientName))
                self->updateLabel();
        });
    }
    if (useTray) {
        tray_ = new QSystemTrayIcon(this);
        tray_->setToolTip(qt(windowTitle));
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) togglePopup();
        });
        // The tray host often starts after the helper (at login). Qt hands the icon to a tray only
        // when it is shown, so a tray that comes later is watched for.
        trayWatch_ = std::make_unique<TrayHostWatch>(this);
    }
    updateLabel();
    showTrayIconWhenPossible();
    if (!trayIconShown_) showWindow();
}

void VeltrikHelperApp::showTrayIconWhenPossible() {
    if (!tray_ || trayIconShown_ || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    tray_->show();
    trayIconShown_ = true;
}

void VeltrikHelperApp::trayHostChanged() {
    // Once shown, Qt itself docks the icon again in a tray that restarts.
    showTrayIconWhenPossible();
}

bool VeltrikHelperApp::eventFilter(QObject* watched, QEvent* event) {
    // With no tray to come back from, a hidden window would leave no way back: the user's close is
    // taken as a minimise. Closes the program makes itself (quitting closes every window) go on.
    if (watched == window_ && event->type() == QEvent::Close && event->spontaneous() &&
        !(trayIconShown_ && QSystemTrayIcon::isSystemTrayAvailable())) {
        event->ignore();
        window_->showMinimized();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

VeltrikHelperApp::~VeltrikHelperApp() {
    delete popup_;
    delete window_;
}

void VeltrikHelperApp::updateLabel() {
    auto controller = controller_.lock();
    const auto symbol = controller ? labelSymbol(controller->state().problem(), controller->state().clientName())
                                   : labelSymbol(std::nullopt, std::nullopt);
    if (symbol == symbol_) return;
    symbol_ = symbol;
    if (tray_) tray_->setIcon(iconFor(symbol_));
}

void VeltrikHelperApp::showWindow() {
    if (!window_) {
        window_ = new QWidget(nullptr, Qt::Window);
        window_->setObjectName("helperWindow");
        window_->setWindowTitle(qt(windowTitle));
        window_->setWindowIcon(iconFor("display"));
        window_->installEventFilter(this);
        auto* layout = new QVBoxLayout(window_);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* scroll = new QScrollArea(window_);
        scroll->setObjectName("helperWindow.scroll");
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scroll->setMinimumSize(minimumContentWidth, minimumContentHeight);
        scroll->setWidgetResizable(true);
        scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        windowMenu_ = new MenuView(controller_.lock(), scroll);
        scroll->setWidget(windowMenu_);
        layout->addWidget(scroll);
        // Its own size, kept: the content scrolls inside it.
        window_->resize(windowWidth, windowHeight);
        if (auto* screen = QGuiApplication::primaryScreen()) {
            const QRect available = screen->availableGeometry();
            window_->move(available.center() - QPoint(windowWidth / 2, windowHeight / 2));
        }
    }
    if (popup_) popup_->hide();
    // A window minimised in place of hidden comes back in the state the user left it otherwise.
    if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void VeltrikHelperApp::togglePopup() {
    if (popup_ && popup_->isVisible()) {
        popup_->hide();
        return;
    }
    if (!popup_) {
        popup_ = new QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint);
        popup_->setObjectName("helperPopup");
        auto* layout = new QVBoxLayout(popup_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new MenuView(controller_.lock(), popup_));
    }
    popup_->adjustSize();
    // Below the icon, kept on its screen.
    QRect anchor = tray_ ? tray_->geometry() : QRect();
    QScreen* screen = anchor.isValid() ? QGuiApplication::screenAt(anchor.center()) : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    if (!anchor.isValid()) anchor = QRect(area.right() - 1, area.top(), 1, 0);
    QPoint at(anchor.center().x() - popup_->width() / 2, anchor.bottom() + 1);
    if (at.y() + popup_->height() > area.bottom()) at.setY(anchor.top() - popup_->height() - 1);
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - popup_->width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - popup_->height())));
    popup_->move(at);
    popup_->show();
}

void VeltrikHelperApp::applicationWillTerminate() {
    auto controller = controller_.lock();
    auto bigUI = controller ? controller->services().bigUI : nullptr;
    if (bigUI) bigUI->restoreNow();
}

bool VeltrikHelperApp::applicationShouldHandleReopen(bool) {
    showWindow();
    return true;
}

} // namespace veltrik

#include "helper/app/VeltrikHelperApp.hpp"

#include "helper/app/HelperController.hpp"
#include "helper/app/MenuView.hpp"
#include "helper/control/BigUI.hpp"
#include "platform/x11/XcbConnection.hpp"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>
#include <QVBoxLayout>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

// The icons live in a static library: their resource must be registered by hand.
static void registerIcons() { Q_INIT_RESOURCE(icons); }

namespace veltrik {

namespace {

QString qt(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

QIcon iconFor(std::string_view symbol) { return QIcon(":/veltrik/icons/" + qt(symbol) + ".xpm"); }

// How long a window manager has to minimise the window before it counts as not minimising windows.
constexpr int minimiseWaitMs = 1000;
// How often and how long a window just mapped is looked for among the managed ones.
constexpr int restackPollMs = 50;
constexpr int restackTries = 60;

xcb_connection_t* xConnection() {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootOf(xcb_connection_t* c, xcb_window_t window) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    const xcb_window_t root = tree ? tree->root : xcb_window_t(XCB_WINDOW_NONE);
    std::free(tree);
    return root;
}

xcb_atom_t atomNamed(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// Whether the window manager lists the window among the ones it manages.
bool managed(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
    const xcb_atom_t list = atomNamed(c, "_NET_CLIENT_LIST");
    if (list == XCB_ATOM_NONE) return false;
    auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, root, list, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    bool found = false;
    if (reply && reply->format == 32) {
        const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        const int count = xcb_get_property_value_length(reply) / 4;
        found = std::find(windows, windows + count, window) != windows + count;
    }
    std::free(reply);
    return found;
}

void restackAbove(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
    const xcb_atom_t restack = atomNamed(c, "_NET_RESTACK_WINDOW");
    if (restack == XCB_ATOM_NONE) return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = restack;
    message.data.data32[0] = 2; // from a pager: a user's own request
    message.data.data32[1] = XCB_WINDOW_NONE;
    message.data.data32[2] = XCB_STACK_MODE_ABOVE;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);
}

bool viewable(xcb_connection_t* c, xcb_window_t window) {
    auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return shown;
}

} // namespace

// A new tray manager announces itself to every client with a MANAGER message on the root window
// (the X system-tray convention), which Qt's connection receives but does not pass on to a tray
// icon that was never handed to a tray. A tray that goes away (a panel restart or crash) says
// nothing: the end of its hold on the tray selection is watched for through XFixes. Both are seen
// here, before Qt handles them, and acted on once Qt has.
class VeltrikHelperApp::TrayHostWatch final : public QAbstractNativeEventFilter {
public:
    explicit TrayHostWatch(VeltrikHelperApp* app) : app_(app) {
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11 || !x11->connection()) return;
        c_ = x11->connection();
        int display = 0, screen = 0;
        char* host = nullptr;
        if (!xcb_parse_display(nullptr, &host, &display, &screen)) screen = 0;
        std::free(host);
        manager_ = atom("MANAGER");
        selection_ = atom("_NET_SYSTEM_TRAY_S" + std::to_string(screen));
        xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screen && roots.rem; ++i) xcb_screen_next(&roots);
        const xcb_window_t root = roots.rem ? roots.data->root : xcb_window_t(XCB_WINDOW_NONE);
        const auto* xfixes = xcb_get_extension_data(c_, &xcb_xfixes_id);
        if (xfixes && xfixes->present && root != XCB_WINDOW_NONE && selection_ != XCB_ATOM_NONE) {
            std::free(xcb_xfixes_query_version_reply(
                c_, xcb_xfixes_query_version(c_, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr));
            xcb_xfixes_select_selection_input(c_, root, selection_,
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
            xcb_flush(c_);
            selectionNotify_ = std::uint8_t(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
        }
        if (manager_ != XCB_ATOM_NONE || selectionNotify_) qApp->installNativeEventFilter(this);
    }
    ~TrayHostWatch() override {
        if (qApp) qApp->removeNativeEventFilter(this);
    }

    // Whether a tray host holds the tray selection now; none when this is not X.
    std::optional<bool> trayPresent() const {
        if (!c_ || selection_ == XCB_ATOM_NONE) return std::nullopt;
        auto* reply = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection_), nullptr);
        const bool present = reply && reply->owner != XCB_WINDOW_NONE;
        std::free(reply);
        return present;
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const std::uint8_t type = event->response_type & 0x7F;
        const bool managerMessage =
            type == XCB_CLIENT_MESSAGE && reinterpret_cast<const xcb_client_message_event_t*>(event)->type == manager_;
        const bool selectionChange =
            selectionNotify_ && type == selectionNotify_ &&
            reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event)->selection == selection_;
        if (managerMessage || selectionChange) QMetaObject::invokeMethod(app_, "trayHostChanged", Qt::QueuedConnection);
        return false;
    }

private:
    xcb_atom_t atom(const std::string& name) const {
        xcb_atom_t found = XCB_ATOM_NONE;
        if (auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(name.size()), name.data()), nullptr)) {
            found = reply->atom;
            std::free(reply);
        }
        return found;
    }

    QPointer<VeltrikHelperApp> app_;
    xcb_connection_t* c_ = nullptr;
    xcb_atom_t manager_ = XCB_ATOM_NONE;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
    std::uint8_t selectionNotify_ = 0;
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
        // A right click (Context) opens the same menu view: that is the menu of a tray icon here.
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick ||
                reason == QSystemTrayIcon::Context)
                togglePopup();
        });
        // The tray host often starts after the helper (at login), and may go away and come back.
        // Qt hands the icon to a tray only when it is shown, so a tray that comes later is watched
        // for, and so is one that goes.
        trayWatch_ = std::make_unique<TrayHostWatch>(this);
        trayHostPresent_ = trayPresent();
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

bool VeltrikHelperApp::trayPresent() const {
    if (auto present = trayWatch_ ? trayWatch_->trayPresent() : std::nullopt) return *present;
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void VeltrikHelperApp::trayHostChanged() {
    const bool present = trayPresent();
    const bool was = std::exchange(trayHostPresent_, present);
    // Once shown, Qt itself docks the icon again in a tray that restarts.
    if (present) showTrayIconWhenPossible();
    // The icon was the way back to a hidden window: without it the window stands in, minimised
    // with its task-bar entry, as when there is no tray at start.
    else if (was && trayIconShown_ && !(window_ && window_->isVisible())) {
        ensureWindow();
        if (popup_) popup_->hide();
        window_->showMinimized();
    }
}

bool VeltrikHelperApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == popup_ && event->type() == QEvent::LayoutRequest) {
        // Once the layout has run.
        QMetaObject::invokeMethod(
            this, [self = QPointer<VeltrikHelperApp>(this)] {
                if (self && self->popup_ && self->popup_->isVisible()) self->placePopup();
            },
            Qt::QueuedConnection);
        return false;
    }
    // With no tray to come back from, a hidden window would leave no way back: the user's close is
    // taken as a minimise. Closes the program makes itself (quitting closes every window) go on.
    if (watched == window_ && event->type() == QEvent::Close && event->spontaneous() &&
        !(trayIconShown_ && trayPresent())) {
        event->ignore();
        minimiseOrHide();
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

void VeltrikHelperApp::ensureWindow() {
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
}

void VeltrikHelperApp::showWindow() {
    ensureWindow();
    ++minimiseRequests_;
    if (popup_) popup_->hide();
    // While a controller works in another program the window comes forward without taking the
    // keyboard from it: with no window manager, activating takes the focus outright.
    auto controller = controller_.lock();
    const bool controlled = controller && controller->state().clientName().has_value();
    window_->setAttribute(Qt::WA_ShowWithoutActivating, controlled);
    // Qt's X backend reads the attribute off the native window, which took it only when made.
    if (auto* native = window_->windowHandle()) native->setProperty("_q_showWithoutActivating", controlled);
    // A window minimised in place of hidden comes back in the state the user left it otherwise.
    // Un-minimised in place it would be focused (mutter does): shown anew it asks for no focus.
    if (window_->isMinimized()) {
        if (controlled) window_->hide();
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    }
    window_->show();
    if (controlled) {
        bringForwardWithoutFocus();
        return;
    }
    window_->raise();
    window_->activateWindow();
    // A window manager that keeps the focus where it is (mutter, for a program used more lately)
    // stacks a window mapped just now below the focused one: it is brought forward at least.
    if (auto* c = xConnection()) {
        const auto window = xcb_window_t(window_->winId());
        const xcb_window_t root = rootOf(c, window);
        if (root != XCB_WINDOW_NONE && windowManagerRuns(c, root) && !managed(c, root, window))
            restackWhenManaged(window, restackTries);
    }
}

void VeltrikHelperApp::minimiseOrHide() {
    auto* c = xConnection();
    if (!c) {
        window_->showMinimized();
        return;
    }
    const auto window = xcb_window_t(window_->winId());
    const xcb_window_t root = rootOf(c, window);
    // Nothing to minimise into: hidden, it comes back when the program is started again.
    if (root == XCB_WINDOW_NONE || !windowManagerRuns(c, root)) {
        window_->hide();
        return;
    }
    window_->showMinimized();
    // A window manager without minimised windows (i3) leaves it on screen: then it is hidden,
    // unless it was asked for again meanwhile.
    const auto asked = ++minimiseRequests_;
    QTimer::singleShot(minimiseWaitMs, this, [self = QPointer<VeltrikHelperApp>(this), window, asked] {
        auto* c = xConnection();
        if (self && self->window_ && self->minimiseRequests_ == asked && c && viewable(c, window))
            self->window_->hide();
    });
}

void VeltrikHelperApp::bringForwardWithoutFocus() {
    auto* c = xConnection();
    const auto window = xcb_window_t(window_->winId());
    const xcb_window_t root = c ? rootOf(c, window) : xcb_window_t(XCB_WINDOW_NONE);
    if (root == XCB_WINDOW_NONE || !windowManagerRuns(c, root)) {
        window_->raise();
        return;
    }
    // Some window managers take a raise for a request to activate (i3 does): they are asked to
    // restack the window instead, as a pager would; one that cannot restack ignores it.
    restackAbove(c, root, window);
    // One mapped just now is stacked below the focused window once the window manager manages it
    // (mutter, through XWayland, a moment later, ignoring a restack before): asked again then.
    if (!managed(c, root, window)) restackWhenManaged(window, restackTries);
}

void VeltrikHelperApp::restackWhenManaged(std::uint32_t window, int tries) {
    QTimer::singleShot(restackPollMs, this, [self = QPointer<VeltrikHelperApp>(this), window, tries] {
        auto* c = xConnection();
        if (!self || !self->window_ || !c || xcb_window_t(self->window_->winId()) != window) return;
        const xcb_window_t root = rootOf(c, window);
        if (root == XCB_WINDOW_NONE) return;
        if (managed(c, root, window))
            restackAbove(c, root, window);
        else if (tries > 1)
            self->restackWhenManaged(window, tries - 1);
    });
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
        // Rows that come, go or wrap anew while it is open ask for a new layout: it is sized again.
        popup_->installEventFilter(this);
    }
    placePopup();
    popup_->show();
}

void VeltrikHelperApp::placePopup() {
    // Its content's size (wrapped rows as tall as their text), below the icon, kept on its screen.
    popup_->adjustSize();
    QRect anchor = tray_ ? tray_->geometry() : QRect();
    QScreen* screen = anchor.isValid() ? QGuiApplication::screenAt(anchor.center()) : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    if (!anchor.isValid()) anchor = QRect(area.right() - 1, area.top(), 1, 0);
    QPoint at(anchor.center().x() - popup_->width() / 2, anchor.bottom() + 1);
    if (at.y() + popup_->height() > area.bottom()) at.setY(anchor.top() - popup_->height() - 1);
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - popup_->width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - popup_->height())));
    popup_->move(at);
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

/*
 * Builds a fixed-width column of Qt rows once and then keeps it in step with the controller's
 * state. The constructor lays out the rows, wires the buttons to controller operations and
 * registers an observer; from then on each reported change leads to update(), which rereads the
 * state and sets texts and visibility. User actions take the opposite way, through a weak pointer
 * to the controller, so the view does not keep it alive. Only the list of permission issues is
 * torn down and rebuilt, when its content differs from what is shown.
 */
#include "helper/app/MenuView.hpp"

#include "core/model/PermissionPolicy.hpp"
#include "helper/app/PortalGuidance.hpp"
#include "helper/app/ControllerText.hpp"
#include "helper/app/HelperController.hpp"
#include "helper/base/LocalTime.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace veltrik {

namespace {

using ControllerText::fixed;

// The length is passed along because a string_view need not end in a null character.
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

constexpr int outerSpacing = 10;
constexpr int issueSpacing = 3;
constexpr int padding = 14;
constexpr int viewWidth = 330;

// Drawn glyphs standing in for the symbols, in the fonts every desktop has.
QString glyph(std::string_view symbol) {
    if (symbol == "exclamationmark.triangle") return QString::fromUtf8("\u26A0");
    if (symbol == "antenna.radiowaves.left.and.right") return QString::fromUtf8("\u25C9");
    if (symbol == "cloud") return QString::fromUtf8("\u2601");
    if (symbol == "hourglass") return QString::fromUtf8("\u231B");
    if (symbol == "ipad.landscape") return QString::fromUtf8("\u25AD");
    if (symbol == "checkmark.circle.fill") return QString::fromUtf8("\u2714");
    if (symbol == "xmark.circle.fill") return QString::fromUtf8("\u2718");
    // An unknown symbol name gives an empty text, so the row keeps its place for the symbol but
    // draws nothing there.
    return {};
}

// Every label shows its text as it stands: names come from controllers and files, and markup in
// them must not change how they are drawn.
QLabel* plainLabel(QWidget* parent, const QString& text = {}) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

} // namespace

// A one-line label for texts that come from elsewhere (device names): a text too long for the row
// is cut where the row ends and marked "…" there, and the whole text is the tooltip.
class MenuView::ElidingLabel final : public QLabel {
public:
    explicit ElidingLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }
    void setFullText(const QString& text) {
        if (text == full_) return;
        full_ = text;
        // The size hint depends on the whole text, so the layout must ask for it again even when
        // the cut text on screen stays the same.
        updateGeometry();
        elide();
    }
    // The whole text's size: it takes the row when it can, and gives way when the row is narrower.
    QSize sizeHint() const override {
        const QSize hint = QLabel::sizeHint();
        // The base hint measures the text now shown, which may be cut, so that text's width is
        // swapped for the whole text's. With a hint of 84, a shown text 80 wide and a whole text
        // 200 wide, the result is 84 + 200 - 80 = 204. Using the base hint alone would keep a cut
        // label narrow after room became free.
        return {hint.width() + fontMetrics().horizontalAdvance(full_) - fontMetrics().horizontalAdvance(text()),
                hint.height()};
    }
    QSize minimumSizeHint() const override {
        const QSize hint = QLabel::minimumSizeHint();
        // Room for the ellipsis alone is the least width, so a long name cannot force the row
        // wider than the menu.
        return {fontMetrics().horizontalAdvance(QString::fromUtf8("\u2026")) + 2 * margin(), hint.height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }
    void showEvent(QShowEvent* event) override {
        QLabel::showEvent(event);
        // A text set while the label was hidden is stored uncut, so it has to be fitted once the
        // label appears, even if no resize comes with it.
        elide();
    }

private:
    void elide() {
        // Until it is laid out on screen its width says nothing.
        const QString shown =
            isVisible() ? fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width()) : full_;
        if (text() != shown) setText(shown);
        // The tooltip is cleared again when the whole text fits, so a short name does not keep the
        // tooltip of a longer one before it.
        setToolTip(shown == full_ ? QString() : full_);
    }
    QString full_;
};

namespace {

void setSymbol(QLabel* label, std::string_view symbol) {
    label->setProperty("symbol", qt(symbol));
    label->setText(glyph(symbol));
}

void setColor(QWidget* widget, const char* color) {
    // A null colour removes the style sheet, which returns the widget to its inherited colour. A
    // colour set on a row also reaches the labels inside it.
    widget->setStyleSheet(color ? QString("color: %1;").arg(color) : QString());
}

// A font whose size was set in pixels reports a point size of -1, so it is scaled in pixels
// instead. At factor 0.85, 10 points become 8.5 points, and 13 pixels become int(11.05) = 11. The
// lower bound of 1 is there because Qt accepts only pixel sizes above zero.
QFont scaled(QFont font, double factor, std::optional<QFont::Weight> weight = std::nullopt) {
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * factor);
    else font.setPixelSize(std::max(1, int(font.pixelSize() * factor)));
    if (weight) font.setWeight(*weight);
    return font;
}

// The factor applies to the widget's current font, so a second call on the same widget would
// shrink it again. Called on a row, it reaches the labels inside through font inheritance.
void caption(QWidget* widget) { widget->setFont(scaled(widget->font(), 0.85)); }
void secondary(QWidget* widget) { setColor(widget, "gray"); }

} // namespace

std::string MenuView::portTitle(std::uint16_t port) { return "Listening on port " + ControllerText::decimal(port); }

std::string MenuView::connectedTitle(const std::string& clientName, const std::string& link) {
    std::string title = "Connected: " + clientName;
    // Any other link value leaves the title without a suffix.
    if (link == "remote") title += " (remote)";
    else if (link == "local") title += " (local)";
    return title;
}

std::string MenuView::roundTripText(double rttMs) { return "Round trip " + fixed(rttMs, 0) + " ms"; }

std::string MenuView::statsText(double fps, std::int64_t bitrate, double encodeMs) {
    // The bitrate comes in bits per second: 12'500'000 / 1'000'000.0 gives 12.5 Mbps.
    return fixed(fps, 0) + " fps \u00B7 " + fixed(double(bitrate) / 1'000'000.0, 1) + " Mbps \u00B7 encode " +
           fixed(encodeMs, 1) + " ms";
}

std::string MenuView::captureText(const std::string& codec, const std::string& videoSize, const std::string& captureMode) {
    // Every mode other than "screen" is described as the test pattern, so a new capture mode needs
    // its own case here.
    return codec + " " + videoSize + " \u00B7 " +
           (captureMode == "screen" ? "screen" : "test pattern (no Screen Recording permission)");
}

std::string MenuView::spacedCode(const std::string& code) {
    // A six-character code is split in the middle: "123456" becomes "123 456". Codes under three
    // characters are returned unchanged, which also keeps the subtraction below from wrapping
    // around.
    if (code.size() < 3) return code;
    return code.substr(0, 3) + " " + code.substr(code.size() - 3);
}

// Each add function appends to the one vertical layout, so the order of the calls here is the
// order of the rows on screen. Rows are created whether or not they apply at the moment; the
// update() at the end decides which ones show. The controller may be null, in which case no
// observer is registered and the fixed texts stay as built.
MenuView::MenuView(std::shared_ptr<HelperController> controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName("menuView");
    layout_ = new QVBoxLayout(this);
    layout_->setSpacing(outerSpacing);
    layout_->setContentsMargins(padding, padding, padding, padding);
    setFixedWidth(viewWidth);

    auto* title = addText("title");
    title->setText("Quorvantel Helper");
    title->setFont(scaled(title->font(), 1.1, QFont::Bold));

    problem_ = addSymbolRow("status.problem", "exclamationmark.triangle");
    setColor(problem_.row, "red");
    problem_.title->setWordWrap(true);
    listening_ = addSymbolRow("status.listening", "antenna.radiowaves.left.and.right");
    cloudRelay_ = addSymbolRow("status.cloudRelay", "cloud");
    caption(cloudRelay_.row);
    starting_ = addSymbolRow("status.starting", "hourglass");
    starting_.title->setText(QString::fromUtf8("Starting\u2026"));

    noClient_ = addText("client.none");
    noClient_->setText("No iPhone or iPad connected");
    secondary(noClient_);
    // The title holds a device name of unknown length, so this row uses the eliding label, which
    // update() fills through setFullText.
    connected_ = addSymbolRow("client.connected", "ipad.landscape", true);
    roundTrip_ = addText("client.roundTrip");
    caption(roundTrip_);
    stats_ = addText("client.stats");
    caption(stats_);
    capture_ = addText("client.capture");
    caption(capture_);
    secondary(capture_);

    addDivider();

    pair_ = addButton("pairing.pair", "Pair an iPhone or iPad\u2026");
    codeHeading_ = addText("pairing.heading");
    codeHeading_->setText("Pairing code");
    codeHeading_->setFont(scaled(codeHeading_->font(), 0.95));
    code_ = addText("pairing.code");
    QFont codeFont("monospace");
    // The hint lets Qt fall back to another fixed-width font where no family has that name.
    codeFont.setStyleHint(QFont::Monospace);
    codeFont.setPixelSize(34);
    codeFont.setWeight(QFont::DemiBold);
    code_->setFont(codeFont);
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    validUntil_ = addText("pairing.validUntil");
    caption(validUntil_);
    secondary(validUntil_);
    stopPairing_ = addButton("pairing.stop", "Stop pairing");
    message_ = addText("pairing.message");
    message_->setWordWrap(true);
    caption(message_);
    secondary(message_);
    paired_ = addText("pairing.paired");
    paired_->setWordWrap(true);
    caption(paired_);
    forget_ = addButton("pairing.forget", "Forget paired devices");

    addDivider();

    screenRecording_ = addPermissionRow("permissions.screenRecording", "Screen Recording");
    portalNote_ = addText("permissions.portal");
    portalNote_->setWordWrap(true);
    caption(portalNote_);
    screenProblem_ = addText("permissions.screenProblem");
    screenProblem_->setWordWrap(true);
    caption(screenProblem_);
    setColor(screenProblem_, "red");
    accessibility_ = addPermissionRow("permissions.accessibility", "Accessibility (mouse & keyboard)");
    // An empty container keeps the place of the issues between the permission rows and the
    // divider; updateIssues() fills it.
    issues_ = new QWidget(this);
    issues_->setObjectName("permissions.issues");
    auto* issuesLayout = new QVBoxLayout(issues_);
    issuesLayout->setContentsMargins(0, 0, 0, 0);
    issuesLayout->setSpacing(outerSpacing);
    layout_->addWidget(issues_);

    addDivider();

    launchAtLogin_ = new QCheckBox("Launch at login", this);
    launchAtLogin_->setObjectName("launchAtLogin");
    layout_->addWidget(launchAtLogin_);

    auto* footer = new QWidget(this);
    footer->setObjectName("footer");
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(0, 0, 0, 0);
    relaunch_ = new QPushButton("Relaunch helper", footer);
    relaunch_->setObjectName("footer.relaunch");
    quit_ = new QPushButton("Quit Quorvantel Helper", footer);
    quit_->setObjectName("footer.quit");
    footerLayout->addWidget(relaunch_, 0, Qt::AlignVCenter);
    footerLayout->addStretch(1);
    footerLayout->addWidget(quit_, 0, Qt::AlignVCenter);
    layout_->addWidget(footer);
    // A taller window leaves the room below the rows.
    layout_->addStretch(1);

    // Each control calls one operation, on the main thread where the view lives.
    auto on = [this](QPushButton* button, void (*action)(HelperController&)) {
        // The weak pointer is locked at each click, so a button pressed after the controller is
        // gone does nothing. The shared pointer then keeps the controller alive until the action
        // returns. Passing this as the context ends the connection with the view.
        connect(button, &QPushButton::clicked, this, [this, action] {
            if (auto c = controller_.lock()) action(*c);
        });
    };
    on(pair_, [](HelperController& c) { c.openPairing(std::nullopt, 15, true); });
    on(stopPairing_, [](HelperController& c) { c.stopPairing(false); });
    on(forget_, [](HelperController& c) { c.forgetAllDevices(); });
    on(screenRecording_.openSettings, [](HelperController& c) { c.openScreenRecordingSettings(); });
    on(accessibility_.openSettings, [](HelperController& c) { c.requestAccessibility(); });
    on(relaunch_, [](HelperController& c) { c.relaunch(); });
    on(quit_, [](HelperController& c) { c.quit(); });
    connect(launchAtLogin_, &QCheckBox::toggled, this, [this](bool checked) {
        if (auto c = controller_.lock()) c->setLaunchAtLogin(checked);
        // The toggle shows what the login item became, not what was asked for.
        update();
    });

    if (controller) {
        // The view never removes this observer, so a notification can arrive after the view is
        // deleted. QPointer turns null at that moment, where a plain pointer would dangle. Which
        // property changed is ignored, as update() refreshes all rows.
        QPointer<MenuView> self(this);
        controller->state().registrar.observe([self](ControllerProperty) {
            if (self) self->update();
        });
    }
    update();
}

// Adds the row widget to the menu at once and hands back its inner layout, with the row and its
// symbol label returned through the references. The child's object name is the row's with
// ".symbol" added, such as "status.problem.symbol".
QHBoxLayout* MenuView::startRow(const char* name, QWidget*& row, QLabel*& symbol) {
    row = new QWidget(this);
    row->setObjectName(name);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    symbol = plainLabel(row);
    symbol->setObjectName(QString(name) + ".symbol");
    layout->addWidget(symbol, 0, Qt::AlignVCenter);
    layout_->addWidget(row);
    return layout;
}

MenuView::SymbolRow MenuView::addSymbolRow(const char* name, const char* symbol, bool elides) {
    SymbolRow row;
    QHBoxLayout* layout = startRow(name, row.row, row.symbol);
    setSymbol(row.symbol, symbol);
    // Both pointers refer to the same widget. In rows that do not elide, eliding stays null and
    // only title may be used.
    if (elides) row.title = row.eliding = new ElidingLabel(row.row);
    else row.title = plainLabel(row.row);
    row.title->setObjectName(QString(name) + ".title");
    layout->addWidget(row.title, 1, Qt::AlignVCenter);
    return row;
}

QLabel* MenuView::addText(const char* name) {
    auto* label = plainLabel(this);
    label->setObjectName(name);
    layout_->addWidget(label);
    return label;
}

QPushButton* MenuView::addButton(const char* name, const char* title) {
    auto* button = new QPushButton(QString::fromUtf8(title), this);
    button->setObjectName(name);
    // Left alignment keeps the button at its own width instead of stretching it across the menu.
    layout_->addWidget(button, 0, Qt::AlignLeft);
    return button;
}

// The title label is not kept in the returned struct, because its text is fixed here and later
// updates touch only the symbol and the button.
MenuView::PermissionRow MenuView::addPermissionRow(const char* name, const char* title) {
    PermissionRow row;
    QHBoxLayout* layout = startRow(name, row.row, row.symbol);
    auto* text = plainLabel(row.row, QString::fromUtf8(title));
    text->setObjectName(QString(name) + ".title");
    // Beside its button the title wraps rather than being cut off.
    text->setWordWrap(true);
    row.openSettings = new QPushButton("Open Settings", row.row);
    row.openSettings->setObjectName(QString(name) + ".openSettings");
    layout->addWidget(text, 1, Qt::AlignVCenter);
    layout->addWidget(row.openSettings, 0, Qt::AlignVCenter);
    return row;
}

void MenuView::addDivider() {
    auto* line = new QFrame(this);
    line->setObjectName("divider");
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout_->addWidget(line);
}

// Sets the plain granted or denied look. In update() the desktop portal's exceptions are applied
// after this call, since it would otherwise show the settings button again and replace the
// hourglass.
void MenuView::updatePermission(PermissionRow& row, bool granted) {
    setSymbol(row.symbol, granted ? "checkmark.circle.fill" : "xmark.circle.fill");
    setColor(row.symbol, granted ? "green" : "red");
    row.openSettings->setVisible(!granted);
}

// Reads the whole state on each call, so it can run any number of times and does not depend on
// which change caused it. Optional values are dereferenced only after a check that they are
// present; the texts of hidden rows may therefore be old ones. Once the controller is gone, the
// rows stay as they were last drawn.
void MenuView::update() {
    auto controller = controller_.lock();
    if (!controller) return;
    const ControllerState& s = controller->state();

    // Status: the problem outranks everything.
    problem_.row->setVisible(s.problem().has_value());
    if (s.problem()) problem_.title->setText(qt(*s.problem()));
    // Exactly one of the problem, listening and starting rows is visible: a problem hides the
    // other two, and without one the listening flag chooses between them. The cloud relay row can
    // appear only together with the listening row.
    const bool listening = !s.problem() && s.listening();
    listening_.row->setVisible(listening);
    listening_.title->setText(qt(portTitle(s.port())));
    // The setting is read afresh each time, not observed.
    const bool cloud = listening && HelperController::cloudRelayEnabled(*controller->services().defaults);
    cloudRelay_.row->setVisible(cloud);
    cloudRelay_.title->setText(qt("Away from home (cloud relay): " + s.cloudRelayState()));
    starting_.row->setVisible(!s.problem() && !s.listening());

    const bool connected = s.clientName().has_value();
    noClient_->setVisible(!connected);
    connected_.row->setVisible(connected);
    roundTrip_->setVisible(connected && s.rttMs().has_value());
    stats_->setVisible(connected);
    capture_->setVisible(connected);
    if (connected) {
        connected_.eliding->setFullText(qt(connectedTitle(*s.clientName(), s.link())));
        if (s.rttMs()) roundTrip_->setText(qt(roundTripText(*s.rttMs())));
        stats_->setText(qt(statsText(s.fps(), s.bitrate(), s.encodeMs())));
        capture_->setText(qt(captureText(s.codec(), s.videoSize(), s.captureMode())));
    }

    const bool pairing = s.pairingCode().has_value();
    pair_->setVisible(!pairing);
    codeHeading_->setVisible(pairing);
    code_->setVisible(pairing);
    validUntil_->setVisible(pairing && s.pairingExpires().has_value());
    stopPairing_->setVisible(pairing);
    if (pairing) {
        const QString code = qt(spacedCode(*s.pairingCode()));
        // Rewriting the same text would drop the user's selection.
        if (code_->text() != code) code_->setText(code);
        if (s.pairingExpires()) validUntil_->setText(qt("Valid until " + formatLocalTime(*s.pairingExpires())));
    }
    // The problem row says it already: each problem is said once.
    message_->setVisible(s.pairingMessage() && s.pairingMessage() != s.problem());
    if (s.pairingMessage()) message_->setText(qt(*s.pairingMessage()));
    const auto& devices = s.pairedDevices();
    paired_->setVisible(!devices.empty());
    forget_->setVisible(!devices.empty());
    std::string names;
    // The separator goes in front of each name but the first, so two devices give "A, B".
    for (const auto& name : devices) names += (names.empty() ? "" : ", ") + name;
    paired_->setText(qt("Paired: " + names));

    updatePermission(screenRecording_, s.screenRecordingGranted());
    // The portal's consent is absent when the state has nothing to say about a portal; then there
    // is no note and the two permission rows keep their plain look.
    const auto note = s.portalConsent() ? PortalGuidance::note(*s.portalConsent()) : std::nullopt;
    portalNote_->setVisible(note.has_value());
    if (note) portalNote_->setText(qt(*note));
    if (note) {
        // Only the desktop's dialog can grant it, and it has not been answered yet.
        screenRecording_.openSettings->setVisible(false);
        if (s.portalConsent() == PortalAccess::State::asking) {
            setSymbol(screenRecording_.symbol, "hourglass");
            setColor(screenRecording_.symbol, "orange");
        }
    }
    // The desktop portal's issue says it, and what to do.
    const bool portalIssue = s.portalConsent() && PortalGuidance::issue(*s.portalConsent(), s.portalProblem(), s.macName);
    screenProblem_->setVisible(s.screenProblem().has_value() && !portalIssue);
    if (s.screenProblem()) screenProblem_->setText(qt(*s.screenProblem()));
    updatePermission(accessibility_, s.accessibilityGranted());
    // No settings grant what the portal's dialog grants.
    if (s.portalConsent()) accessibility_.openSettings->setVisible(false);
    updateIssues();

    {
        // setChecked emits toggled when the value changes, and the handler in the constructor
        // would treat that as a user's click: it would call setLaunchAtLogin and then update()
        // again. Blocking the signals for this scope keeps a refresh from writing the setting
        // back.
        const QSignalBlocker quiet(launchAtLogin_);
        launchAtLogin_->setChecked(s.launchAtLogin());
    }
    relaunch_->setVisible(s.screenRecordingNeedsRelaunch() || !s.screenRecordingGranted());
}

// Runs only from update(), whose own shared pointer keeps the controller alive for the whole call,
// so the result of the lock is used without a check.
void MenuView::updateIssues() {
    auto controller = controller_.lock();
    const ControllerState& s = controller->state();
    auto issues = PermissionPolicy::issues(s.permissionState(), s.macName);
    // Through the desktop portal its dialog grants the screen and the input: its own issue says
    // what to do.
    if (s.portalConsent()) {
        issues.clear();
        if (auto portal = PortalGuidance::issue(*s.portalConsent(), s.portalProblem(), s.macName))
            issues.insert(issues.begin(), std::move(*portal));
    }
    // Rebuilt only when the list changed, so a steady state keeps its widgets.
    std::string key;
    for (const auto& issue : issues) {
        // Separator characters keep different lists from running together into one key: without
        // them, title "ab" with detail "c" would match title "a" with detail "bc". Each issue adds
        // its separators even when its texts are empty, so an empty key means an empty list.
        key += issue.title + '\x1f' + issue.detail + '\x1f' + issue.staleHint.value_or("") + '\x1e';
        for (const auto& step : issue.steps) key += step + '\x1f';
        key += '\x1d';
    }
    if (key == shownIssues_ && issues_->layout()->count() == int(issues.size())) return;
    shownIssues_ = key;

    auto* layout = static_cast<QVBoxLayout*>(issues_->layout());
    // takeAt hands over ownership of the layout item but does not touch its widget, so both are
    // deleted. Deleting the block also deletes the labels that are its children. The loop ends
    // when takeAt returns null for an empty layout.
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& issue : issues) {
        auto* block = new QWidget(issues_);
        block->setObjectName(qt("issue." + std::string(PermissionPolicy::rawValue(issue.kind))));
        auto* rows = new QVBoxLayout(block);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(issueSpacing);
        // Adds one wrapped caption label to the current block and returns it, so that the caller
        // can restyle the title and the stale hint.
        auto line = [&](const std::string& text, const char* name) {
            auto* label = plainLabel(block, qt(text));
            label->setObjectName(name);
            label->setWordWrap(true);
            caption(label);
            rows->addWidget(label);
            return label;
        };
        auto* title = line(issue.title, "issue.title");
        // The font is built from the view's own font, not from the label's, which line() has
        // already scaled. Starting from the label's would apply the factor twice: 0.85 * 0.85 is
        // about 0.72.
        title->setFont(scaled(font(), 0.85, QFont::DemiBold));
        setColor(title, "orange");
        line(issue.detail, "issue.detail");
        // Numbering restarts for each issue, so its steps read "1. ", "2. " and so on.
        int number = 1;
        for (const auto& step : issue.steps) line(ControllerText::decimal(number++) + ". " + step, "issue.step");
        if (issue.staleHint) secondary(line(*issue.staleHint, "issue.staleHint"));
        layout->addWidget(block);
    }
    issues_->setVisible(!issues.empty());
}

void MenuView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Permissions can change outside the helper while the menu is closed, so each showing asks for
    // them again. State changes that this causes reach the rows through the observer set in the
    // constructor.
    if (auto c = controller_.lock()) c->refreshPermissions();
}

} // namespace veltrik

#pragma once

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QHBoxLayout;
class QVBoxLayout;

namespace veltrik {

class HelperController;
struct ControllerState;

// The helper's whole user interface: status, the connected controller, pairing, permissions,
// launch at login, relaunch and quit. Built once; every change of the controller's state updates
// the texts and shows or hides the rows. Every control calls one controller operation.
//
// Rows carry object names ("status.problem", "client.stats", ...) and a "symbol" property where
// they lead with a symbol, so that tests and accessibility tools can find them.
class MenuView final : public QWidget {
    Q_OBJECT

public:
    explicit MenuView(std::shared_ptr<HelperController> controller, QWidget* parent = nullptr);

    // The formatted texts, also used by the tests.
    static std::string portTitle(std::uint16_t port);
    static std::string connectedTitle(const std::string& clientName, const std::string& link);
    static std::string roundTripText(double rttMs);
    static std::string statsText(double fps, std::int64_t bitrate, double encodeMs);
    static std::string captureText(const std::string& codec, const std::string& videoSize, const std::string& captureMode);
    static std::string spacedCode(const std::string& code);

public slots:
    // Brings every row in line with the controller's state.
    void update();

protected:
    void showEvent(QShowEvent* event) override;

private:
    class ElidingLabel;
    struct SymbolRow {
        QWidget* row = nullptr;
        QLabel* symbol = nullptr;
        QLabel* title = nullptr;
        ElidingLabel* eliding = nullptr; // the title, when it elides
    };
    struct PermissionRow {
        QWidget* row = nullptr;
        QLabel* symbol = nullptr;
        QPushButton* openSettings = nullptr;
    };
    // A row of the menu with a symbol at its start; the caller adds the rest to `layout`.
    QHBoxLayout* startRow(const char* name, QWidget*& row, QLabel*& symbol);
    // `elides`: the title is one line cut with "…" where it does not fit.
    SymbolRow addSymbolRow(const char* name, const char* symbol, bool elides = false);
    QLabel* addText(const char* name);
    QPushButton* addButton(const char* name, const char* title);
    PermissionRow addPermissionRow(const char* name, const char* title);
    void addDivider();
    void updatePermission(PermissionRow& row, bool granted);
    void updateIssues();

    std::weak_ptr<HelperController> controller_;
    QVBoxLayout* layout_ = nullptr;

    SymbolRow problem_, listening_, cloudRelay_, starting_;
    QLabel* noClient_ = nullptr;
    SymbolRow connected_;
    QLabel *roundTrip_ = nullptr, *stats_ = nullptr, *capture_ = nullptr;
    QPushButton* pair_ = nullptr;
    QLabel *codeHeading_ = nullptr, *code_ = nullptr, *validUntil_ = nullptr;
    QPushButton* stopPairing_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* paired_ = nullptr;
    QLabel* screenProblem_ = nullptr;
    QPushButton* forget_ = nullptr;
    PermissionRow screenRecording_, accessibility_;
    QLabel* portalNote_ = nullptr; // what the desktop portal's dialog will ask, or is asking
    QWidget* issues_ = nullptr;
    std::string shownIssues_;
    QCheckBox* launchAtLogin_ = nullptr;
    QPushButton *relaunch_ = nullptr, *quit_ = nullptr;
};

} // namespace veltrik

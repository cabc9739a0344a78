#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrik {

class HelperController;

// The front ends' notifications on the session bus, handed to the controller on the main thread.
// Signals sent by another user's connection are ignored.
class DBusNotifications final : public QObject {
    Q_OBJECT

public:
    // Without a controller yet, what comes is kept for the one setController gives.
    DBusNotifications(QDBusConnection bus, std::weak_ptr<HelperController> controller, QObject* parent = nullptr);
    // Hands what came meanwhile to the controller, from the event loop.
    void setController(std::weak_ptr<HelperController> controller);

    // Subscribes to the three signals; false when the bus refused.
    bool connectSignals();

    // Owns the bus name of the bundle identifier, which also makes the helper single-instance.
    // False when another connection owns it.
    static bool ownBusName(QDBusConnection& bus);
    static bool busNameOwned(QDBusConnection& bus);
    // The pair signal's minutes: the user info's "minutes" when it is a number.
    static std::optional<double> minutesOf(const QDBusMessage& message);
    // Sends one of the notifications (the front ends' side).
    static bool send(QDBusConnection& bus, const QString& member, std::optional<double> minutes = std::nullopt);
    // The helper's answer to a pair notification, to the connection that sent it alone.
    static bool sendPairAnswer(QDBusConnection& bus, const QString& destination, const std::string& text);

private slots:
    void pair(const QDBusMessage& message);
    void show(const QDBusMessage& message);
    void selfTest(const QDBusMessage& message);

private:
    bool fromOurUser(const QDBusMessage& message);
    void deliver(std::function<void(HelperController&)> action);

    QDBusConnection bus_;
    std::weak_ptr<HelperController> controller_;
    bool controllerSet_;
    std::vector<std::function<void(HelperController&)>> pending_;
};

// The pair front end's side of the helper's direct answer: the last text the running helper sent.
class PairAnswerListener final : public QObject {
    Q_OBJECT

public:
    explicit PairAnswerListener(QDBusConnection bus, QObject* parent = nullptr);
    const std::optional<std::string>& answer() const { return answer_; }

private slots:
    void received(const QDBusMessage& message);

private:
    std::optional<std::string> answer_;
};

} // namespace veltrik

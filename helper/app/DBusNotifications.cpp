/*
 * Links the front ends to the controller over the session bus, in both directions. An incoming
 * signal lands in a private slot, which drops it unless the bus reports the sender's user id as
 * this process's own, and otherwise wraps the controller call in an action for deliver(). Actions
 * run at once when a controller has been set; before that they wait in pending_ until
 * setController() queues them on the event loop. The static functions need no instance, so the
 * helper and the front ends share them for claiming or looking up the bus name and for building
 * signals.
 */
#include "helper/app/DBusNotifications.hpp"

#include "helper/app/HelperController.hpp"
#include "helper/base/HelperBundle.hpp"
#include "helper/base/HelperNotifications.hpp"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QVariantMap>

#include <unistd.h>

#include <utility>

namespace veltrik {

namespace {

QString qt(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

} // namespace

// A null or expired pointer counts as "no controller yet" and makes deliver() keep what comes. The
// test reads the member, not the moved-from parameter; controller_ is declared before
// controllerSet_ and so is already initialised.
DBusNotifications::DBusNotifications(QDBusConnection bus, std::weak_ptr<HelperController> controller, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), controller_(std::move(controller)), controllerSet_(!controller_.expired()) {}

void DBusNotifications::setController(std::weak_ptr<HelperController> controller) {
    controller_ = std::move(controller);
    // From here on deliver() adds nothing to pending_, so the exchange below takes everything that
    // was kept.
    controllerSet_ = true;
    // From the event loop: the window that a show brings forward exists only once it runs.
    QMetaObject::invokeMethod(
        this,
        [this, pending = std::exchange(pending_, {})] {
            // Locked anew for each action, as the controller may go away between two of them; the
            // remaining actions are then dropped.
            for (const auto& action : pending)
                if (auto controller = controller_.lock()) action(*controller);
        },
        Qt::QueuedConnection);
}

// "Not set yet" and "already gone" differ: the first keeps the action for later, the second
// discards it.
void DBusNotifications::deliver(std::function<void(HelperController&)> action) {
    if (!controllerSet_) {
        pending_.push_back(std::move(action));
        return;
    }
    if (auto controller = controller_.lock()) action(*controller);
}

bool DBusNotifications::connectSignals() {
    const QString path = qt(notificationPath);
    const QString interface = qt(bundleIdentifier);
    // The empty service name subscribes to any sender on the bus, which is why each slot has to
    // check the user itself.
    bool ok = bus_.connect(QString(), path, interface, qt(pairMember), this, SLOT(pair(QDBusMessage)));
    // `ok` stands last so that connect() still runs after an earlier refusal; with `ok &&` in
    // front it would be skipped.
    ok = bus_.connect(QString(), path, interface, qt(selfTestMember), this, SLOT(selfTest(QDBusMessage))) && ok;
    ok = bus_.connect(QString(), path, interface, qt(showMember), this, SLOT(show(QDBusMessage))) && ok;
    return ok;
}

bool DBusNotifications::ownBusName(QDBusConnection& bus) {
    auto* busInterface = bus.interface();
    if (!busInterface) return false;
    // Without queueing, a taken name is refused at once instead of falling to this connection
    // later, when the caller has already acted on the refusal.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = busInterface->registerService(
        qt(bundleIdentifier), QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    return reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
}

bool DBusNotifications::busNameOwned(QDBusConnection& bus) {
    auto* busInterface = bus.interface();
    if (!busInterface) return false;
    const QDBusReply<bool> reply = busInterface->isServiceRegistered(qt(bundleIdentifier));
    return reply.isValid() && reply.value();
}

// A map holding "minutes" as the integer 10 gives 10.0; a missing key, the text "10" or a message
// without arguments gives nothing.
std::optional<double> DBusNotifications::minutesOf(const QDBusMessage& message) {
    const auto arguments = message.arguments();
    if (arguments.isEmpty()) return std::nullopt;
    QVariantMap userInfo;
    const QVariant& first = arguments.first();
    // A map that came over the bus is still marshalled and has to be streamed out; the other
    // branch takes one that is already a QVariantMap.
    if (first.canConvert<QDBusArgument>()) {
        const auto argument = first.value<QDBusArgument>();
        if (argument.currentType() != QDBusArgument::MapType) return std::nullopt;
        argument >> userInfo;
    } else if (first.typeId() == QMetaType::QVariantMap) {
        userInfo = first.toMap();
    } else {
        return std::nullopt;
    }
    QVariant minutes = userInfo.value(qt(pairMinutesKey));
    // The number's own type shows only once the D-Bus variant around it is taken off.
    if (minutes.canConvert<QDBusVariant>() && minutes.typeId() == qMetaTypeId<QDBusVariant>())
        minutes = minutes.value<QDBusVariant>().variant();
    switch (minutes.typeId()) {
    case QMetaType::Double:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::UChar: return minutes.toDouble();
    default: return std::nullopt;
    }
}

bool DBusNotifications::send(QDBusConnection& bus, const QString& member, std::optional<double> minutes) {
    QDBusMessage signal = QDBusMessage::createSignal(qt(notificationPath), qt(bundleIdentifier), member);
    // A pair signal carries its map even without minutes; minutesOf() then finds no key and gives
    // nothing.
    if (member == qt(pairMember)) {
        QVariantMap userInfo;
        if (minutes) userInfo.insert(qt(pairMinutesKey), *minutes);
        signal << userInfo;
    }
    // True means the message was queued for sending, not that a helper received it.
    return bus.send(signal);
}

bool DBusNotifications::sendPairAnswer(QDBusConnection& bus, const QString& destination, const std::string& text) {
    QDBusMessage signal =
        QDBusMessage::createTargetedSignal(destination, qt(notificationPath), qt(bundleIdentifier), qt(pairAnswerMember));
    signal << QString::fromStdString(text);
    return bus.send(signal);
}

PairAnswerListener::PairAnswerListener(QDBusConnection bus, QObject* parent) : QObject(parent) {
    // Only the helper, the owner of its name, is listened to.
    bus.connect(qt(bundleIdentifier), qt(notificationPath), qt(bundleIdentifier), qt(pairAnswerMember), this,
                SLOT(received(QDBusMessage)));
}

// Anything but a single string is ignored and leaves the earlier answer in place; a later string
// replaces it.
void PairAnswerListener::received(const QDBusMessage& message) {
    const auto arguments = message.arguments();
    if (arguments.size() == 1 && arguments.first().typeId() == QMetaType::QString)
        answer_ = arguments.first().toString().toStdString();
}

bool DBusNotifications::fromOurUser(const QDBusMessage& message) {
    auto* busInterface = bus_.interface();
    if (!busInterface) return false;
    // The bus can only name the user of a connection that still exists: a sender that has left
    // gives an error reply and counts as foreign.
    const QDBusReply<uint> uid = busInterface->serviceUid(message.service());
    return uid.isValid() && uid.value() == ::getuid();
}

// The sender is checked as the signal comes, while it is still on the bus.
void DBusNotifications::pair(const QDBusMessage& message) {
    if (!fromOurUser(message)) return;
    // The answer goes to the sender directly, as its file may not be writable.
    deliver([this, minutes = minutesOf(message), sender = message.service()](HelperController& controller) {
        // The minutes and the sender's name were copied out of the message, since a kept action
        // runs after the slot has returned.
        if (auto answer = controller.handlePairNotification(minutes)) sendPairAnswer(bus_, sender, *answer);
    });
}

void DBusNotifications::show(const QDBusMessage& message) {
    if (!fromOurUser(message)) return;
    deliver([](HelperController& controller) { controller.handleShowNotification(); });
}

void DBusNotifications::selfTest(const QDBusMessage& message) {
    if (!fromOurUser(message)) return;
    deliver([](HelperController& controller) { controller.handleSelfTestNotification(); });
}

} // namespace veltrik

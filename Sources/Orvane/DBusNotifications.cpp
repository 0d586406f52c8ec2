#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "Orvane/Notifications.hpp"

namespace ov {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
constexpr const char* interface = "org.freedesktop.Notifications";
constexpr int defaultExpiry = -1; // the server's own

} // namespace

Notifications::Notifications() = default;
Notifications::~Notifications() = default;

void Notifications::post(const std::string& identifier, const std::string& title, const std::string& body) {
    Posted& entry = posted_[identifier];
    if (entry.waiting) {
        // The service has not yet said which number the last one got: this one replaces it once
        // the answer is in.
        entry.next.emplace(title, body);
        return;
    }
    send(identifier, title, body);
}

void Notifications::send(const std::string& identifier, const std::string& title, const std::string& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    Posted& entry = posted_[identifier];
    QDBusMessage call = QDBusMessage::createMethodCall(service, objectPath, interface, "Notify");
    call << QString(appName) << entry.id << QString() << QString::fromStdString(title) << QString::fromStdString(body)
         << QStringList() << QVariantMap() << defaultExpiry;
    entry.waiting = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, identifier](QDBusPendingCallWatcher* done) {
        QDBusPendingReply<unsigned> reply = *done;
        done->deleteLater();
        Posted& posted = posted_[identifier];
        posted.waiting = false;
        if (!reply.isError()) posted.id = reply.value();
        if (posted.next) {
            auto [title, body] = *std::exchange(posted.next, std::nullopt);
            send(identifier, title, body);
        }
    });
}

void Notifications::queryGranted(std::function<void(bool)> answer) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        answer(false);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, objectPath, interface, "GetServerInformation");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [answer](QDBusPendingCallWatcher* done) {
        const bool answered = !done->isError();
        done->deleteLater();
        answer(answered);
    });
}

} // namespace ov

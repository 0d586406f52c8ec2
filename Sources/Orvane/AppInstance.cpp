#include "Orvane/AppInstance.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace ov {

bool AppInstance::claim() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return true;
    // The object first, so that a second launch that sees the name can call it at once.
    bus.registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots);
    QDBusConnectionInterface* names = bus.interface();
    if (!names) return true;
    const auto reply = names->registerService(serviceName, QDBusConnectionInterface::DontQueueService,
                                              QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) return true;
    bus.unregisterObject(objectPath);
    if (!names->isServiceRegistered(serviceName).value()) return true;
    const QDBusMessage call = QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, "Activate");
    bus.call(call, QDBus::Block, 5000);
    return false;
}

void AppInstance::Activate() {
    if (onActivate) onActivate();
}

void AppInstance::Quit() {
    if (onQuit) onQuit();
}

} // namespace ov

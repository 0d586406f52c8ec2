#include "Orvane/AppInstance.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include "OVCore/UserDefaults.hpp"

namespace ov {

namespace {

constexpr int activateTimeoutMs = 5000;

// Asks the instance that holds the name to show its window; false without a bus or an answer.
bool askToShow(QDBusConnection& bus) {
    if (!bus.isConnected()) return false;
    const QDBusMessage call =
        QDBusMessage::createMethodCall(AppInstance::serviceName, AppInstance::objectPath, AppInstance::interfaceName, "Activate");
    return bus.call(call, QDBus::Block, activateTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

} // namespace

AppInstance::~AppInstance() {
    if (lockDescriptor_ >= 0) ::close(lockDescriptor_);
}

std::filesystem::path AppInstance::lockFile() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') return std::filesystem::path(runtime) / "orvane.lock";
    return UserDefaults::defaultFolder() / "orvane.lock";
}

bool AppInstance::lock() {
    const auto file = lockFile();
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    lockDescriptor_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A folder where no lock can be made keeps nobody from running.
    if (lockDescriptor_ < 0) return true;
    while (::flock(lockDescriptor_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return true;
        ::close(lockDescriptor_);
        lockDescriptor_ = -1;
        return false;
    }
    return true;
}

AppInstance::Claim AppInstance::claim() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!lock()) return askToShow(bus) ? Claim::shown : Claim::taken;
    if (!bus.isConnected()) return Claim::run;
    // The object first, so that a second launch that sees the name can call it at once.
    bus.registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots);
    QDBusConnectionInterface* names = bus.interface();
    if (!names) return Claim::run;
    const auto reply = names->registerService(serviceName, QDBusConnectionInterface::DontQueueService,
                                              QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) return Claim::run;
    bus.unregisterObject(objectPath);
    // An instance of this user that keeps its lock elsewhere (another runtime folder) holds the
    // name on this bus.
    if (!names->isServiceRegistered(serviceName).value()) return Claim::run;
    askToShow(bus);
    return Claim::shown;
}

void AppInstance::Activate() {
    if (onActivate) onActivate();
}

void AppInstance::Quit() {
    if (onQuit) onQuit();
}

} // namespace ov

#include "Orvane/AppModel.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <unistd.h>

#include <QMessageBox>
#include <QPointer>

#include "OVCore/AppVersion.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/LANAdvertiser.hpp"
#include "OVCore/Overloaded.hpp"
#include "OVCore/UserDefaults.hpp"
#include "OVViewerUI/MainThread.hpp"
#include "OVViewerUI/WindowHints.hpp"
#include "OVHostKit/Power.hpp"
#include "Orvane/Permissions.hpp"

namespace ov {

namespace {

void print(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// Runs work on the main thread, later; the work itself checks that model still exists there.
template <class F>
void onMain(const QPointer<AppModel>& model, F work) {
    if (!model) return;
    MainThread::post(std::move(work));
}

// A setting that is on unless it is stored as false: absent or not a Boolean reads as true.
bool readOnByDefault(const char* key) {
    const nlohmann::json value = UserDefaults::standard().value(key);
    return value.is_boolean() ? value.get<bool>() : true;
}

// A setting that is off unless it is stored as something that reads as true: a Boolean, a number
// other than 0, or the texts "true"/"yes" (any case) and texts of a nonzero number.
bool readOffByDefault(const char* key) {
    const nlohmann::json value = UserDefaults::standard().value(key);
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (text == "true" || text == "yes") return true;
        return std::atof(text.c_str()) != 0;
    }
    return false;
}

std::string computerName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Computer";
    return name;
}

} // namespace

AppModel& AppModel::shared() {
    // Never destroyed: the engines' threads may still report while the process ends.
    static AppModel* model = new AppModel;
    return *model;
}

AppModel::AppModel() {
    MainThread::prepare();
    openAtLogin_ = loginItem_.enabled();
    lanQueue_.sync([this] {
        advertiser_ = std::make_unique<LANAdvertiser>(lanQueue_);
        browser_ = std::make_unique<LANBrowser>(lanQueue_);
    });

    onlyLocalNetwork_ = readOffByDefault(onlyLocalNetworkKey);
    lockWhenSessionEnds_ = readOffByDefault(lockWhenSessionEndsKey);
    allowWatchers_ = readOffByDefault(allowWatchersKey);
    rememberThisMac_ = readOffByDefault(rememberThisMacKey);

    screenGranted_ = Permissions::screenCapture();
    accessibilityGranted_ = Permissions::accessibility();

    const nlohmann::json partner = UserDefaults::standard().value(lastPartnerKey);
    partnerID_ = partner.is_string() ? partner.get<std::string>() : std::string();

    // ORVANE_SERVER when set (empty too), else the built-in service; a text that does not parse
    // leaves the host without a signaling service, silently.
    try {
        server_ = SignalBackend::parse(defaultSignalServer());
    } catch (const std::exception&) {
        server_.reset();
    }

    allowControl_ = readOnByDefault(allowControlKey);
    keepAwake_ = readOnByDefault(keepAwakeKey);
    Power::setKeepAwake(keepAwake_);

    QPointer<AppModel> self(this);
    std::thread([self] {
        const bool awake = Power::lidClosedAwake();
        onMain(self, [self, awake] {
            if (self) self->publish(self->lidClosedAwake_, awake, Field::lidClosedAwake);
        });
    }).detach();
}

AppModel::~AppModel() {
    lanQueue_.sync([this] {
        advertiser_.reset();
        browser_.reset();
    });
}

void AppModel::startHost() {
    QPointer<AppModel> self(this);
    HostController::Config config;
    config.backend = server_;
    config.allowInput = allowControl_;
    config.onlyLocalNetwork = onlyLocalNetwork_;
    config.lockWhenSessionEnds = lockWhenSessionEnds_;
    config.maxWatchers = allowWatchers_ ? watcherPlaces : 0;
    if (const char* pin = std::getenv("ORVANE_PIN")) config.pin = pin;

    std::shared_ptr<HostController> host;
    try {
        host = HostController::make(config);
    } catch (const std::exception& error) {
        publish(hostState_, HostState(Failed{error.what()}), Field::hostState);
    }

    if (host) {
        host->onStatus = [self](const HostController::Status& status) {
            onMain(self, [self, status] {
                if (self) self->apply(status);
            });
        };
        host->onLog = [](const std::string& line) { print(line); };
        host_ = host;
        publish(trustedDevices_, host->access()->trusted(), Field::trustedDevices);
        host->onWatchers = [self](std::int64_t count) {
            onMain(self, [self, count] {
                if (self) self->publish(self->watchers_, count, Field::watchers);
            });
        };
        std::weak_ptr<HostController> weakHost = host;
        host->access()->setOnChange([self, weakHost] {
            const auto strong = weakHost.lock();
            std::vector<AccessList::Device> devices = strong ? strong->access()->trusted() : std::vector<AccessList::Device>{};
            onMain(self, [self, devices] {
                if (self) self->publish(self->trustedDevices_, devices, Field::trustedDevices);
            });
        });
        publish(hostID_, HostIdentity::format(host->identity().id()), Field::hostID);
        publish(pin_, host->config().pin, Field::pin);
        host->start();

        startDiscovery();

        notifications_.queryGranted([self](bool granted) {
            onMain(self, [self, granted] {
                if (self) self->publish(self->notificationsGranted_, granted, Field::notificationsGranted);
            });
        });

        checkForUpdate();
        updateTimer_.setInterval(updateIntervalMs);
        QObject::connect(&updateTimer_, &QTimer::timeout, this, [self] {
            onMain(self, [self] {
                if (self) self->checkForUpdate();
            });
        });
        updateTimer_.start();
        print("Orvane " + std::string(ovAppVersion) + " host ID " + hostID_);
    }

    permissionTimer_.setInterval(permissionIntervalMs);
    QObject::connect(&permissionTimer_, &QTimer::timeout, this, [self] {
        onMain(self, [self] {
            if (self) self->refreshPermissions();
        });
    });
    permissionTimer_.start();
}

void AppModel::startDiscovery() {
    QPointer<AppModel> self(this);
    const std::string name = computerName();
    const std::uint16_t port = host_->port();
    const std::string id = hostID_;
    lanQueue_.async([this, self, name, port, id] {
        advertiser_->start(name, port, id);
        browser_->ownID = id;
        browser_->onChange = [self](const std::vector<LANBrowser::Host>& hosts) {
            onMain(self, [self, hosts] {
                if (self) self->publish(self->lanHosts_, hosts, Field::lanHosts);
            });
        };
        browser_->start();
    });
}

void AppModel::checkForUpdate() {
    QPointer<AppModel> self(this);
    // The service this host uses (ORVANE_SERVER when set), not always the built-in one: a
    // deployment of its own must not make its hosts ask someone else's service.
    UpdateCheck::check(defaultSignalServer(), ovAppVersion, [self](std::optional<UpdateCheck::Release> release) {
        onMain(self, [self, release] {
            if (self) self->publish(self->update_, release, Field::update);
        });
    });
}

void AppModel::refreshPermissions() {
    publish(screenGranted_, Permissions::screenCapture(), Field::screenGranted);
    publish(accessibilityGranted_, Permissions::accessibility(), Field::accessibilityGranted);
}

void AppModel::shutdown() {
    if (host_) host_->shutdown();
}

std::string AppModel::sessionBody(bool allowControl, const std::string& path) {
    return std::string("A Orvane Remote viewer is watching") + (allowControl ? " and can control" : "") +
           " this computer (" + path + "). Use Disconnect in the banner to end it.";
}

void AppModel::apply(const HostController::Status& status) {
    HostState state = std::visit(Overloaded{
                                     [](const HostController::Offline& s) -> HostState { return Offline{s.reason}; },
                                     [](const HostController::InSession& s) -> HostState { return Session{s.path}; },
                                     [](const HostController::Online&) -> HostState { return Online{}; },
                                 },
                                 status);
    // A later report on the running session (a note such as missing sound) announces nothing new.
    const auto* was = std::get_if<Session>(&hostState_);
    const auto* now = std::get_if<Session>(&state);
    const bool sameSession = was && now && was->path == now->path;
    publish(hostState_, state, Field::hostState);
    const auto* session = std::get_if<Session>(&hostState_);
    if (!session) {
        banner_.hide();
        return;
    }
    if (sameSession) return;
    notifications_.post("session", "Someone is connected to this computer", sessionBody(allowControl_, session->path));
    QPointer<AppModel> self(this);
    banner_.show(
        [self] {
            if (self && self->host_) self->host_->disconnect();
        },
        allowControl_);
}

void AppModel::setAllowControl(bool on) {
    publish(allowControl_, on, Field::allowControl);
    UserDefaults::standard().set(allowControlKey, on);
    if (host_) host_->setInputAllowed(on);
    banner_.setControlled(on);
    // X asks for no accessibility trust; the check only tells whether input can be replayed.
    if (on && !accessibilityGranted_) publish(accessibilityGranted_, Permissions::accessibility(), Field::accessibilityGranted);
}

void AppModel::setKeepAwake(bool on) {
    publish(keepAwake_, on, Field::keepAwake);
    UserDefaults::standard().set(keepAwakeKey, on);
    Power::setKeepAwake(on);
}

void AppModel::setOnlyLocalNetwork(bool on) {
    publish(onlyLocalNetwork_, on, Field::onlyLocalNetwork);
    UserDefaults::standard().set(onlyLocalNetworkKey, on);
    if (host_) host_->setOnlyLocalNetwork(on);
}

void AppModel::setLockWhenSessionEnds(bool on) {
    publish(lockWhenSessionEnds_, on, Field::lockWhenSessionEnds);
    UserDefaults::standard().set(lockWhenSessionEndsKey, on);
    if (host_) host_->setLockWhenSessionEnds(on);
}

void AppModel::setAllowWatchers(bool on) {
    publish(allowWatchers_, on, Field::allowWatchers);
    UserDefaults::standard().set(allowWatchersKey, on);
    if (host_) host_->setMaxWatchers(on ? watcherPlaces : 0);
}

void AppModel::setRememberThisMac(bool on) {
    publish(rememberThisMac_, on, Field::rememberThisMac);
    UserDefaults::standard().set(rememberThisMacKey, on);
}

void AppModel::setPin(const std::string& pin) { publish(pin_, pin, Field::pin); }
void AppModel::setPartnerID(const std::string& text) { publish(partnerID_, text, Field::partnerID); }
void AppModel::setPartnerPIN(const std::string& text) { publish(partnerPIN_, text, Field::partnerPIN); }

void AppModel::setLidClosedAwake(bool on) {
    QPointer<AppModel> self(this);
    std::thread([self, on] {
        Power::setLidClosedAwake(on);
        const bool awake = Power::lidClosedAwake();
        onMain(self, [self, on, awake] {
            if (!self) return;
            self->lidClosedNote_ = on && !awake ? lidClosedRefused : "";
            if (!self->lidClosedNote_.empty()) std::printf("Stay awake with the lid closed: %s\n", lidClosedRefused);
            self->publish(self->lidClosedAwake_, awake, Field::lidClosedAwake);
            // Told also when the setting itself did not change.
            Q_EMIT self->changed(Field::lidClosedAwake);
        });
    }).detach();
}

void AppModel::setOpenAtLogin(bool on) {
    try {
        loginItem_.setEnabled(on);
    } catch (const std::exception& error) {
        QMessageBox alert;
        alert.setWindowTitle(alertTitle);
        alert.setText(QString("Could not change Open at Login: ") + error.what());
        alert.setTextFormat(Qt::PlainText);
        WindowHints::widenAlert(alert);
        alert.exec();
    }
    publish(openAtLogin_, loginItem_.enabled(), Field::openAtLogin);
}

} // namespace ov

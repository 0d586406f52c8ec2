#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QObject>
#include <QTimer>

#include "OVCore/LANBrowser.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVCore/SignalBackend.hpp"
#include "OVCore/UpdateCheck.hpp"
#include "OVHostKit/AccessList.hpp"
#include "OVHostKit/HostController.hpp"
#include "Orvane/LoginItem.hpp"
#include "Orvane/Notifications.hpp"
#include "Orvane/SessionBanner.hpp"

namespace ov {

class LANAdvertiser;

// The desktop app's one model: it owns the app's host engine (started once at launch, running until
// the app quits), keeps the user's settings in the app's user defaults, and mirrors the host's state
// and the system permissions into properties that the windows show. Every property change is
// announced with changed(field) after the new value is stored; the views redraw on it.
//
// Threads: the model and everything it holds belong to the Qt main thread. Engine callbacks arrive
// on the engine's threads and hop to the main thread (a queued call bound to the model, dropped
// when the model is gone) before they touch anything; log lines are printed where they arise.
class AppModel : public QObject {
    Q_OBJECT

public:
    struct Offline {
        std::string reason;
        friend bool operator==(const Offline&, const Offline&) = default;
    };
    struct Session {
        std::string path;
        friend bool operator==(const Session&, const Session&) = default;
    };
    struct Failed {
        std::string error;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Starting {
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    struct Online {
        friend bool operator==(const Online&, const Online&) = default;
    };
    using HostState = std::variant<Offline, Session, Failed, Starting, Online>;

    // The published properties, as changed() names them.
    enum class Field {
        hostID, pin, hostState, allowControl, keepAwake, lidClosedAwake, openAtLogin, lanHosts,
        notificationsGranted, automationGranted, onlyLocalNetwork, lockWhenSessionEnds, trustedDevices,
        allowWatchers, watchers, rememberThisMac, update, screenGranted, accessibilityGranted, partnerID,
        partnerPIN,
    };
    Q_ENUM(Field)

    // The setting keys in the app's user defaults.
    static constexpr const char* allowControlKey = "allowControl";
    static constexpr const char* keepAwakeKey = "keepAwake";
    static constexpr const char* onlyLocalNetworkKey = "onlyLocalNetwork";
    static constexpr const char* lockWhenSessionEndsKey = "lockWhenSessionEnds";
    static constexpr const char* allowWatchersKey = "allowWatchers";
    static constexpr const char* rememberThisMacKey = "rememberThisMac";
    static constexpr const char* lastPartnerKey = "lastPartner";

    static constexpr std::int64_t watcherPlaces = 3;
    static constexpr int updateIntervalMs = 43'200'000; // 12 h
    static constexpr int permissionIntervalMs = 2'000;

    // The one model, made on first use (on the main thread, once the application object exists)
    // and kept until the process ends.
    static AppModel& shared();
    ~AppModel() override;

    // Creates and starts the host, LAN discovery, the notification query, the update check and the
    // permission poll. Once, at launch.
    void startHost();
    // Ends the session with its goodbye and removes the router mapping; at quit.
    void shutdown();

    const std::string& hostID() const { return hostID_; }
    const std::string& pin() const { return pin_; }
    const HostState& hostState() const { return hostState_; }
    bool allowControl() const { return allowControl_; }
    bool keepAwake() const { return keepAwake_; }
    bool lidClosedAwake() const { return lidClosedAwake_; }
    bool openAtLogin() const { return openAtLogin_; }
    const std::vector<LANBrowser::Host>& lanHosts() const { return lanHosts_; }
    bool notificationsGranted() const { return notificationsGranted_; }
    bool automationGranted() const { return automationGranted_; }
    bool onlyLocalNetwork() const { return onlyLocalNetwork_; }
    bool lockWhenSessionEnds() const { return lockWhenSessionEnds_; }
    const std::vector<AccessList::Device>& trustedDevices() const { return trustedDevices_; }
    bool allowWatchers() const { return allowWatchers_; }
    std::int64_t watchers() const { return watchers_; }
    bool rememberThisMac() const { return rememberThisMac_; }
    const std::optional<UpdateCheck::Release>& update() const { return update_; }
    bool screenGranted() const { return screenGranted_; }
    bool accessibilityGranted() const { return accessibilityGranted_; }
    const std::string& partnerID() const { return partnerID_; }
    const std::string& partnerPIN() const { return partnerPIN_; }
    // The host engine; null before startHost and when it could not be created.
    const std::shared_ptr<HostController>& host() const { return host_; }
    const std::optional<SignalBackend>& server() const { return server_; }
    SessionBanner& banner() { return banner_; }

    // The settings: each stores the value under its key and applies it, also when it did not change.
    void setAllowControl(bool on);
    void setKeepAwake(bool on);
    void setOnlyLocalNetwork(bool on);
    void setLockWhenSessionEnds(bool on);
    void setAllowWatchers(bool on);
    void setRememberThisMac(bool on);
    void setPin(const std::string& pin);
    void setPartnerID(const std::string& text);
    void setPartnerPIN(const std::string& text);
    // Changes the system's lid-switch handling in the background; lidClosedAwake then shows what the
    // system reports.
    void setLidClosedAwake(bool on);
    // Enables or removes the login autostart entry; openAtLogin then shows the real state.
    void setOpenAtLogin(bool on);

    // One status report of the host, on the main thread.
    void apply(const HostController::Status& status);

    // The session notification's body for a viewer on path.
    static std::string sessionBody(bool allowControl, const std::string& path);

Q_SIGNALS:
    void changed(ov::AppModel::Field field);

private:
    AppModel();

    // Stores value into field and announces it.
    template <class T>
    void publish(T& field, T value, Field name) {
        field = std::move(value);
        Q_EMIT changed(name);
    }
    void refreshPermissions();
    void checkForUpdate();
    void startDiscovery();

    std::string hostID_ = "—";
    std::string pin_ = "——————";
    HostState hostState_ = Starting{};
    bool allowControl_ = true;
    bool keepAwake_ = true;
    bool lidClosedAwake_ = false;
    bool openAtLogin_ = false;
    std::vector<LANBrowser::Host> lanHosts_;
    bool notificationsGranted_ = false;
    bool automationGranted_ = false;
    bool onlyLocalNetwork_ = false;
    bool lockWhenSessionEnds_ = false;
    std::vector<AccessList::Device> trustedDevices_;
    bool allowWatchers_ = false;
    std::int64_t watchers_ = 0;
    bool rememberThisMac_ = false;
    std::optional<UpdateCheck::Release> update_;
    bool screenGranted_ = false;
    bool accessibilityGranted_ = false;
    std::string partnerID_;
    std::string partnerPIN_;

    std::optional<SignalBackend> server_;
    std::shared_ptr<HostController> host_;
    QTimer updateTimer_;
    QTimer permissionTimer_;
    SessionBanner banner_;
    Notifications notifications_;
    LoginItem loginItem_;
    // LAN discovery lives on a queue of its own; the browser's list hops to the main thread.
    SerialQueue lanQueue_{"lan"};
    std::unique_ptr<LANAdvertiser> advertiser_;
    std::unique_ptr<LANBrowser> browser_;
};

} // namespace ov

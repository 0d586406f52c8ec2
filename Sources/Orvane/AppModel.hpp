#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QTimer>

#include "OVClientKit/ClientSession.hpp"
#include "OVCore/KnownHosts.hpp"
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
class ViewerWindow;

// The desktop app's one model: it owns the app's host engine (started once at launch, running until
// the app quits), keeps the user's settings in the app's user defaults, and mirrors the host's state
// and the system permissions into properties that the windows show. Every property change is
// announced with changed(field) after the new value is stored; the views redraw on it.
//
// Threads: the model and everything it holds belong to the Qt main thread. Engine callbacks arrive
// on the engine's threads and hop to the main thread (MainThread::post; the work does nothing once
// the model is gone) before they touch anything; log lines are printed where they arise.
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
        partnerPIN, remotes, guestInvite, alert,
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
    // Why the last "Stay awake with the lid closed" did not take; empty when it did (published with
    // lidClosedAwake).
    const std::string& lidClosedNote() const { return lidClosedNote_; }
    static constexpr const char* lidClosedRefused =
        "logind refused to keep this computer awake with the lid closed (no inhibitor lock; is logind running?)";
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

    // ---- connections, guests and services (the main window's buttons) ----------------------------
    // Opens a viewer window for partnerID: an address (any text with a "."; port 9000 unless
    // given), else a host ID, reached directly when a LAN host has it and through the signaling
    // server otherwise. Bad input ends in one of the alerts below.
    void connect();
    // The alert texts.
    static constexpr const char* alertTitle = "Orvane Remote";
    static constexpr const char* cannotResolve = "Cannot resolve ";
    static constexpr const char* badIDLength =
        "An ID has 10 characters, like ABCDE-FGHJK. An address works too, like 192.168.1.20 or 192.168.1.20:9000.";
    static constexpr const char* noServer = "No signaling server configured.";
    static constexpr const char* cannotStart = "Cannot start: ";
    static constexpr const char* wakeFailed = "Could not send the wake packet.";
    // Every alert of the model: announced with alerted(text) and Field::alert (lastAlert holds it),
    // printed as "alert: " + text, then shown by showAlert, a modal message box titled
    // "Orvane Remote" unless a test replaces it.
    // copy, when given, adds a Copy button to the modal box that runs it.
    void alert(const std::string& text, const std::function<void()>& copy = {});
    std::function<void(const std::string& text)> showAlert;
    const std::string& lastAlert() const { return lastAlert_; }

    // The viewer windows open now.
    const std::vector<QPointer<ViewerWindow>>& remotes() const { return remotes_; }

    // A new one-time guest code for 24 hours (nothing without a host). The invitation is shown in
    // an alert with a button that copies it; it is not put on the clipboard by itself.
    struct GuestInvite {
        std::string code;
        double expiresSeconds = 0; // seconds since 2001-01-01 UTC
        std::string text;          // "Orvane Remote — ID …, code …" + line break + link
        friend bool operator==(const GuestInvite&, const GuestInvite&) = default;
    };
    static constexpr double guestHours = 24;
    void inviteGuest();
    const std::optional<GuestInvite>& guestInvite() const { return guestInvite_; }
    // The invitation's text as the clipboard gets it.
    static std::string inviteText(const std::string& hostID, const std::string& code);
    // The alert's text; expires is already formatted for the user.
    static std::string inviteAlertText(const std::string& hostID, const std::string& code, const std::string& expires);
    // Puts the last invitation's text on the clipboard, marked so that this app's own host does not
    // pass it on to a viewer connected to it.
    void copyGuestInvite();

    // "orvane://connect?id=" + id + "&pin=" + the PIN or code, percent-encoded where it is not a
    // letter, digit or one of "-._~".
    static std::string connectLink(const std::string& id, const std::string& pinOrCode);
    // The link with this host's ID and PIN (the dash placeholders before the host has started).
    std::string connectURL() const;

    // What an earlier session remembered for waking the partner typed as text; none unless the
    // text is a 10-character ID with a remembered MAC address.
    std::optional<KnownHosts::WakeInfo> wakeInfo(const std::string& text) const;
    // Sends Wake-on-LAN to partnerID's remembered MAC address and tells the outcome in an alert.
    void wakePartner();
    // "Wake packet sent to " + MAC + ". The computer may take …".
    static std::string wakeSentText(const std::string& mac);

    // A new random PIN for the host; running sessions keep going.
    void newPin();
    // Forgets a trusted device (the file is rewritten; trustedDevices follows).
    void removeTrusted(const AccessList::Device& device);

    // Opens the offered release's address in the browser.
    void openUpdate();
    // Asks for (or, with ask false, only checks) the permissions the panel shows.
    void requestNotifications();
    void requestAutomation(bool ask);

    // One status report of the host, on the main thread.
    void apply(const HostController::Status& status);

    // The session notification's body for a viewer on path.
    static std::string sessionBody(bool allowControl, const std::string& path);

Q_SIGNALS:
    void changed(ov::AppModel::Field field);
    void alerted(const QString& text);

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
    // Stores remember as the last partner and opens one viewer window.
    void open(ClientSession::Target target, const std::string& title, const std::string& remember);

    std::string hostID_ = "—";
    std::string pin_ = "——————";
    HostState hostState_ = Starting{};
    bool allowControl_ = true;
    bool keepAwake_ = true;
    bool lidClosedAwake_ = false;
    std::string lidClosedNote_;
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
    std::vector<QPointer<ViewerWindow>> remotes_;
    std::optional<GuestInvite> guestInvite_;
    std::string lastAlert_;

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

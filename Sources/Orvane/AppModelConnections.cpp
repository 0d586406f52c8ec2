// The app model's operations behind the main window's buttons: connections in viewer windows,
// guest invitations, the connect link, Wake-on-LAN, the PIN and the trusted devices.

#include "Orvane/AppModel.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLocale>
#include <QMessageBox>
#include "OVViewerUI/PlainText.hpp"
#include <QPushButton>
#include <QUrl>

#include "OVCore/HostIdentity.hpp"
#include "OVCore/PeerPath.hpp"
#include "OVCore/UserDefaults.hpp"
#include "OVCore/WakeOnLAN.hpp"
#include "OVViewerUI/WindowHints.hpp"
#include "Orvane/ViewerWindow.hpp"

namespace ov {

namespace {

// Seconds from 1970 to 2001-01-01 00:00:00 UTC, the access list's epoch.
constexpr double referenceEpoch = 978'307'200;

// Text without spaces and tabs at either end.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The modal alert: titled "Orvane Remote" (the title bar says whose it is, the box does not say it
// again), the text, one OK button, and a Copy button when copy is given; wide enough for both.
void modalAlert(const std::string& text, const std::function<void()>& copy) {
    QMessageBox box;
    box.setWindowTitle(AppModel::alertTitle);
    box.setText(QString::fromStdString(text));
    PlainText::apply(box); // the text may carry a reason from the host or a server
    WindowHints::widenAlert(box);
    QPushButton* copyButton = copy ? box.addButton("Copy", QMessageBox::ActionRole) : nullptr;
    box.addButton(QMessageBox::Ok);
    box.exec();
    if (copyButton && box.clickedButton() == copyButton) copy();
}

} // namespace

void AppModel::alert(const std::string& text, const std::function<void()>& copy) {
    lastAlert_ = text;
    std::printf("alert: %s\n", text.c_str());
    Q_EMIT changed(Field::alert);
    Q_EMIT alerted(QString::fromStdString(text));
    if (showAlert) {
        showAlert(text);
        return;
    }
    modalAlert(text, copy);
}

void AppModel::connect() {
    const std::string text = trimmed(partnerID_);
    if (text.empty()) return;

    if (text.find('.') != std::string::npos) {
        Endpoint endpoint;
        try {
            endpoint = resolveEndpoint(text, 9000);
        } catch (const std::exception&) {
            alert(cannotResolve + text);
            return;
        }
        open(ClientSession::Target::direct(endpoint), text, text);
        return;
    }

    const std::string id = HostIdentity::normalize(text);
    if (id.size() != 10) {
        alert(badIDLength);
        return;
    }
    const auto lan = std::find_if(lanHosts_.begin(), lanHosts_.end(),
                                  [&](const LANBrowser::Host& host) { return HostIdentity::normalize(host.hostID) == id; });
    if (lan != lanHosts_.end()) {
        open(ClientSession::Target::direct(lan->endpoint, id), lan->name, text);
        return;
    }
    if (!server_) {
        alert(noServer);
        return;
    }
    open(ClientSession::Target::byID(*server_, id), text, text);
}

void AppModel::open(ClientSession::Target target, const std::string& title, const std::string& remember) {
    UserDefaults::standard().set(lastPartnerKey, remember);

    QPointer<AppModel> self(this);
    // The window's own pointer, filled once it exists; onClose runs before the window is deleted.
    auto window = std::make_shared<QPointer<ViewerWindow>>();
    std::string error;
    ViewerWindow* viewer = ViewerWindow::open(
        std::move(target), partnerPIN_, title, rememberThisMac_, host_,
        [self, window] {
            if (!self) return;
            auto& list = self->remotes_;
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const QPointer<ViewerWindow>& entry) { return !entry || entry == *window; }),
                       list.end());
            Q_EMIT self->changed(Field::remotes);
        },
        &error);
    if (!viewer) {
        alert(cannotStart + error);
        return;
    }
    *window = viewer;
    remotes_.push_back(viewer);
    Q_EMIT changed(Field::remotes);
    publish(partnerPIN_, std::string(), Field::partnerPIN);
}

std::string AppModel::connectLink(const std::string& id, const std::string& pinOrCode) {
    const auto encode = [](const std::string& text) { return boost::urls::encode(text, boost::urls::unreserved_chars); };
    return "orvane://connect?id=" + encode(id) + "&pin=" + encode(pinOrCode);
}

std::string AppModel::connectURL() const { return connectLink(hostID_, pin_); }

std::string AppModel::inviteText(const std::string& hostID, const std::string& code) {
    return "Orvane Remote — ID " + hostID + ", code " + code + "\n" + connectLink(hostID, code);
}

std::string AppModel::inviteAlertText(const std::string& hostID, const std::string& code, const std::string& expires) {
    return "Guest invitation (copied to the clipboard):\n\nID " + hostID + "\nCode " + code + "\n\nIt works once, until " + expires +
           ". The guest gets control only if \"Allow mouse and keyboard control\" is on.";
}

void AppModel::inviteGuest() {
    if (!host_) return;
    const AccessList::Invite invite = host_->access()->newInvite(guestHours);
    GuestInvite guest{invite.code, invite.expiresSeconds, inviteText(hostID_, invite.code)};
    publish(guestInvite_, std::optional<GuestInvite>(guest), Field::guestInvite);

    const QDateTime expiry =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>((invite.expiresSeconds + referenceEpoch) * 1000));
    const QLocale locale;
    const std::string expires = (locale.toString(expiry.date(), "d MMM yyyy") + ", " +
                                 locale.toString(expiry.time(), QLocale::ShortFormat))
                                    .toStdString();
    const std::string text = inviteAlertText(hostID_, invite.code, expires);

    copyGuestInvite();
    QPointer<AppModel> self(this);
    alert(text, [self] {
        if (self) self->copyGuestInvite();
    });
}

void AppModel::copyGuestInvite() {
    if (!guestInvite_) return;
    // The app's own host would otherwise offer the code to whoever watches this screen.
    if (host_) host_->markReceivedText(guestInvite_->text);
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(guestInvite_->text));
}

std::optional<KnownHosts::WakeInfo> AppModel::wakeInfo(const std::string& text) const {
    const std::string id = HostIdentity::normalize(trimmed(text));
    if (id.size() != 10) return std::nullopt;
    return KnownHosts::wakeInfo(HostIdentity::format(id));
}

std::string AppModel::wakeSentText(const std::string& mac) {
    return "Wake packet sent to " + mac + ". The computer may take a few seconds to wake up; it must be on this network.";
}

void AppModel::wakePartner() {
    const auto info = wakeInfo(partnerID_);
    if (!info) return;
    const int sent = WakeOnLAN::wake(info->mac, info->broadcasts);
    if (sent < 1) {
        alert(wakeFailed);
        return;
    }
    alert(wakeSentText(WakeOnLAN::format(info->mac)));
}

void AppModel::newPin() {
    const std::string pin = HostController::randomPin();
    if (host_) host_->setPin(pin);
    publish(pin_, pin, Field::pin);
}

void AppModel::removeTrusted(const AccessList::Device& device) {
    if (!host_) return;
    host_->access()->remove(device);
    publish(trustedDevices_, host_->access()->trusted(), Field::trustedDevices);
}

void AppModel::openUpdate() {
    if (!update_) return;
    QDesktopServices::openUrl(QUrl(QString::fromStdString(update_->url)));
}

void AppModel::requestNotifications() {
    QPointer<AppModel> self(this);
    notifications_.queryGranted([self](bool granted) {
        if (self) self->publish(self->notificationsGranted_, granted, Field::notificationsGranted);
    });
}

void AppModel::requestAutomation(bool) {
    // The power commands go through logind and the X screen saver, which ask for no consent.
    publish(automationGranted_, true, Field::automationGranted);
}

} // namespace ov

#include "Orvane/ThisComputerPanel.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "OVViewerUI/PlainText.hpp"
#include "OVCore/AppVersion.hpp"
#include "Orvane/PanelText.hpp"
#include "Orvane/PermissionRow.hpp"
#include "Orvane/QRCode.hpp"
#include "Orvane/StatusRow.hpp"
#include "Orvane/Symbols.hpp"

namespace ov {

namespace {

constexpr int qrSide = 220;
constexpr int titlePixels = 17;
constexpr int smallPixels = 11;
constexpr int idPixels = 30;
constexpr int pinPixels = 24;

// A flat button with a symbol and a help tag. Tab reaches it, a click does not move the focus.
QToolButton* symbolButton(Symbol symbol, const QColor& colour, const QString& help) {
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    button->setIcon(symbolIcon(symbol, colour));
    button->setIconSize(QSize(16, 16));
    button->setToolTip(help);
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

// A title with its symbol before it.
QHBoxLayout* heading(Symbol symbol, const QString& title) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* text = new QLabel(title);
    text->setFont(sized(text->font(), titlePixels, QFont::DemiBold));
    auto* sign = new QLabel;
    sign->setPixmap(symbolIcon(symbol, text->palette().color(QPalette::WindowText), 20).pixmap(20, 20));
    row->addWidget(sign);
    row->addWidget(text);
    row->addStretch(1);
    return row;
}

QVBoxLayout* column(int spacing) {
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

} // namespace

QString ThisComputerPanel::watchersTitle(std::int64_t count) {
    if (count < 1) return "Let up to 3 more people watch";
    return QString("Let up to 3 more people watch (%1 watching now)").arg(count);
}

ThisComputerPanel::ThisComputerPanel(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(22, 28, 22, 28); // narrow sides: every row whole at the smallest window
    stack->setSpacing(14);

    stack->addLayout(heading(Symbol::desktop, "Allow remote control"));
    auto* intro = new QLabel("Give your partner this ID and PIN to let them see and control this computer.");
    intro->setWordWrap(true);
    intro->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(intro);

    const QColor accent = palette().color(QPalette::Highlight);
    auto* idBlock = column(4);
    idBlock->addWidget(caption("Your ID"));
    auto* idRow = new QHBoxLayout;
    id_ = new QLabel;
    id_->setObjectName("hostID");
    id_->setTextFormat(Qt::PlainText);
    id_->setFont(monospaced(id_->font(), idPixels, QFont::DemiBold));
    id_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* copyID = symbolButton(Symbol::copy, accent, "Copy ID");
    qrButton_ = symbolButton(Symbol::qr, accent, "Show a QR code a phone can scan to connect");
    idRow->addWidget(id_);
    idRow->addWidget(copyID);
    idRow->addWidget(qrButton_);
    idRow->addStretch(1);
    idBlock->addLayout(idRow);
    stack->addLayout(idBlock);

    auto* pinBlock = column(4);
    pinBlock->addWidget(caption("PIN"));
    auto* pinRow = new QHBoxLayout;
    pin_ = new QLabel;
    pin_->setObjectName("pin");
    pin_->setTextFormat(Qt::PlainText);
    pin_->setFont(monospaced(pin_->font(), pinPixels, QFont::Medium));
    pin_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* newPinButton = symbolButton(Symbol::refresh, accent, "New PIN");
    pinRow->addWidget(pin_);
    pinRow->addWidget(newPinButton);
    pinRow->addStretch(1);
    pinBlock->addLayout(pinRow);
    stack->addLayout(pinBlock);

    status_ = new StatusRow;
    stack->addWidget(status_);

    // The host settings, close together: one group of switches.
    auto* settings = column(6);
    allowControl_ = new QCheckBox("Allow mouse and keyboard control");
    keepAwake_ = new QCheckBox("Keep this computer awake for remote access");
    keepAwake_->setToolTip("This computer does not go to sleep on its own while Orvane Remote is open (the display may still turn off).");
    onlyLocalNetwork_ = new QCheckBox("Only this network");
    onlyLocalNetwork_->setToolTip("Refuse viewers that are not on this computer's local network.");
    lockWhenSessionEnds_ = new QCheckBox("Lock when the session ends");
    allowWatchers_ = new QCheckBox(watchersTitle(0));
    allowWatchers_->setToolTip("They see and hear this computer but cannot control it; the first to join takes over if the controller leaves.");
    settings->addWidget(allowControl_);
    settings->addWidget(keepAwake_);
    auto* pair = new QHBoxLayout;
    pair->addWidget(onlyLocalNetwork_);
    pair->addWidget(lockWhenSessionEnds_);
    pair->addStretch(1);
    settings->addLayout(pair);
    settings->addWidget(allowWatchers_);
    stack->addLayout(settings);

    auto* guests = new QHBoxLayout;
    guests->setSpacing(12);
    auto* invite = new QPushButton("Invite a guest…");
    invite->setFont(sized(invite->font(), smallPixels));
    invite->setToolTip("A one-time code that works instead of the PIN, once, for 24 hours.");
    trusted_ = new QPushButton;
    trusted_->setObjectName("trustedDevices");
    trusted_->setFont(sized(trusted_->font(), smallPixels));
    trusted_->setToolTip("Devices that sign in without the PIN.");
    trusted_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    trusted_->setMenu(new QMenu(trusted_));
    guests->addWidget(invite);
    guests->addWidget(trusted_);
    guests->addStretch(1);
    stack->addLayout(guests);

    // Side by side, so that the permissions below fit the window's height.
    auto* system = new QHBoxLayout;
    openAtLogin_ = new QCheckBox("Open at login");
    lidClosedAwake_ = new QCheckBox("Stay awake with the lid closed");
    lidClosedAwake_->setToolTip("Asks logind not to suspend when the lid closes, for as long as Orvane Remote runs; no password is needed.");
    system->addWidget(openAtLogin_);
    system->addWidget(lidClosedAwake_);
    system->addStretch(1);
    stack->addLayout(system);
    lidClosedNote_ = new QLabel;
    lidClosedNote_->setWordWrap(true);
    lidClosedNote_->setTextFormat(Qt::PlainText);
    lidClosedNote_->setStyleSheet("color: #c0620a;");
    lidClosedNote_->hide();
    stack->addWidget(lidClosedNote_);

    auto* permissions = column(8);
    screen_ = new PermissionRow("Screen capture (the X display)",
                                "No X display opens here: start Orvane Remote in an X session, with DISPLAY set.");
    accessibility_ = new PermissionRow("Mouse and keyboard control (XTest)",
                                       "The X display has no XTest extension: the viewer's input cannot be replayed.");
    automation_ = new PermissionRow("Restart & shut down (logind)");
    notifications_ = new PermissionRow("Notifications", "No notification service answers on the session bus.");
    for (PermissionRow* row : {screen_, accessibility_, automation_, notifications_}) permissions->addWidget(row);
    stack->addLayout(permissions);

    stack->addStretch(1);

    update_ = new QPushButton;
    update_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    stack->addWidget(update_);
    auto* footer = new QLabel(QString::fromStdString("Orvane " + std::string(ovAppVersion) + " · end-to-end encrypted · peer-to-peer"));
    footer->setFont(sized(footer->font(), captionPixels));
    footer->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(footer);

    qrPopover_ = new QFrame(this, Qt::Popup);
    qrPopover_->setWindowTitle("QR code");
    qrPopover_->setFrameShape(QFrame::StyledPanel);
    auto* popover = new QVBoxLayout(qrPopover_);
    popover->setContentsMargins(16, 16, 16, 16);
    popover->setSpacing(10);
    qrImage_ = new QLabel;
    qrImage_->setFixedSize(qrSide, qrSide);
    auto* scan = caption("Scan with the phone's camera to connect\n(the code contains this ID and PIN)");
    scan->setAlignment(Qt::AlignCenter);
    popover->addWidget(qrImage_, 0, Qt::AlignHCenter);
    popover->addWidget(scan, 0, Qt::AlignHCenter);

    QObject::connect(copyID, &QToolButton::clicked, this, [this] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(QString::fromStdString(model_.hostID()));
    });
    QObject::connect(qrButton_, &QToolButton::clicked, this, [this] { showQR(); });
    QObject::connect(newPinButton, &QToolButton::clicked, this, [this] { model_.newPin(); });
    status_->onDisconnect = [this] {
        if (model_.host()) model_.host()->disconnect();
    };
    QObject::connect(allowControl_, &QCheckBox::clicked, this, [this](bool on) { model_.setAllowControl(on); });
    QObject::connect(keepAwake_, &QCheckBox::clicked, this, [this](bool on) { model_.setKeepAwake(on); });
    QObject::connect(onlyLocalNetwork_, &QCheckBox::clicked, this, [this](bool on) { model_.setOnlyLocalNetwork(on); });
    QObject::connect(lockWhenSessionEnds_, &QCheckBox::clicked, this, [this](bool on) { model_.setLockWhenSessionEnds(on); });
    QObject::connect(allowWatchers_, &QCheckBox::clicked, this, [this](bool on) { model_.setAllowWatchers(on); });
    // These two show what the system reports after the change, not the click.
    QObject::connect(openAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
        model_.setOpenAtLogin(on);
        openAtLogin_->setChecked(model_.openAtLogin());
    });
    QObject::connect(lidClosedAwake_, &QCheckBox::clicked, this, [this](bool on) {
        model_.setLidClosedAwake(on);
        lidClosedAwake_->setChecked(model_.lidClosedAwake());
    });
    QObject::connect(invite, &QPushButton::clicked, this, [this] { model_.inviteGuest(); });
    // What X asks for is that the display opens and has XTest, and logind lets the session's user
    // restart and shut down: nothing can be granted from here (those rows have no button), and
    // the model's poll turns the rows green once the display answers.
    notifications_->onGrant = [this] { model_.requestNotifications(); };
    QObject::connect(update_, &QPushButton::clicked, this, [this] { model_.openUpdate(); });

    QObject::connect(&model_, &AppModel::changed, this, [this](AppModel::Field field) { redraw(field); });
    redrawAll();
}

void ThisComputerPanel::redrawAll() {
    id_->setText(QString::fromStdString(model_.hostID()));
    pin_->setText(QString::fromStdString(model_.pin()));
    status_->setState(model_.hostState(), model_.allowControl());
    allowControl_->setChecked(model_.allowControl());
    keepAwake_->setChecked(model_.keepAwake());
    onlyLocalNetwork_->setChecked(model_.onlyLocalNetwork());
    lockWhenSessionEnds_->setChecked(model_.lockWhenSessionEnds());
    allowWatchers_->setChecked(model_.allowWatchers());
    allowWatchers_->setText(watchersTitle(model_.watchers()));
    openAtLogin_->setChecked(model_.openAtLogin());
    lidClosedAwake_->setChecked(model_.lidClosedAwake());
    lidClosedNote_->setText(QString::fromStdString(model_.lidClosedNote()));
    lidClosedNote_->setVisible(!model_.lidClosedNote().empty());
    screen_->setGranted(model_.screenGranted());
    accessibility_->setGranted(model_.accessibilityGranted());
    // Restarting and shutting down ask nothing of the user on this system.
    automation_->setGranted(true);
    notifications_->setGranted(model_.notificationsGranted());
    const auto& release = model_.update();
    update_->setVisible(release.has_value());
    if (release) {
        // The version and the notes are the update server's texts.
        update_->setText(PlainText::literalAmpersands(QString::fromStdString("Orvane " + release->version + " is available — Download")));
        update_->setToolTip(release->notes.empty() ? QString("Opens the download page.")
                                                   : PlainText::toolTip(QString::fromStdString(release->notes)));
    }
    rebuildTrustedMenu();
}

void ThisComputerPanel::redraw(AppModel::Field field) {
    // An open menu stays as it is unless its own list changed.
    if (field == AppModel::Field::trustedDevices) {
        rebuildTrustedMenu();
        return;
    }
    const bool menuOpen = trusted_->menu()->isVisible();
    if (menuOpen) {
        const auto trustedMenu = trusted_->menu();
        trusted_->setMenu(nullptr);
        redrawAll();
        trusted_->setMenu(trustedMenu);
        return;
    }
    redrawAll();
}

void ThisComputerPanel::rebuildTrustedMenu() {
    const auto& devices = model_.trustedDevices();
    trusted_->setText(QString("Trusted devices (%1)").arg(devices.size()));
    QMenu* menu = trusted_->menu();
    if (!menu) return;
    menu->clear();
    if (devices.empty()) {
        QAction* none = menu->addAction("None yet: viewers can choose “Remember” after the PIN.");
        none->setEnabled(false);
    }
    for (const auto& device : devices) {
        QAction* remove = menu->addAction(PlainText::literalAmpersands(QString::fromStdString("Remove " + device.name)));
        remove->setData(QString::fromStdString(device.id()));
        QObject::connect(remove, &QAction::triggered, this, [this, device] {
            model_.removeTrusted(device);
        });
    }
}

void ThisComputerPanel::showQR() {
    // Made afresh each time: a new PIN shows in the next code.
    const auto image = qrCode(model_.connectURL());
    if (image)
        qrImage_->setPixmap(QPixmap::fromImage(image->scaled(qrSide, qrSide, Qt::KeepAspectRatio, Qt::FastTransformation)));
    else
        qrImage_->clear();
    qrImage_->setVisible(image.has_value());
    qrPopover_->adjustSize();
    qrPopover_->move(qrButton_->mapToGlobal(QPoint(0, qrButton_->height())));
    qrPopover_->show();
}

} // namespace ov

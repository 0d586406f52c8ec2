#include "Orvane/ConnectPanel.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "OVViewerUI/PlainText.hpp"
#include "Orvane/PanelText.hpp"
#include "Orvane/Symbols.hpp"

namespace ov {

namespace {

constexpr int titlePixels = 17;
constexpr int fieldPixels = 17;

QVBoxLayout* column(int spacing) {
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// Sets field's text to text unless it holds it already, so that typing keeps its cursor.
void fill(QLineEdit* field, const std::string& text) {
    const QString value = QString::fromStdString(text);
    if (field->text() != value) field->setText(value);
}

} // namespace

ConnectPanel::ConnectPanel(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(22, 28, 22, 28); // narrow sides: every row whole at the smallest window
    stack->setSpacing(18);

    auto* heading = new QHBoxLayout;
    heading->setSpacing(8);
    auto* title = new QLabel("Control a remote computer");
    title->setFont(sized(title->font(), titlePixels, QFont::DemiBold));
    auto* sign = new QLabel;
    sign->setPixmap(symbolIcon(Symbol::remote, title->palette().color(QPalette::WindowText), 20).pixmap(20, 20));
    heading->addWidget(sign);
    heading->addWidget(title);
    heading->addStretch(1);
    stack->addLayout(heading);
    auto* intro = new QLabel("Enter your partner's ID and PIN.");
    intro->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(intro);

    auto* idBlock = column(4);
    idBlock->addWidget(caption("Partner ID"));
    partnerID_ = new QLineEdit;
    partnerID_->setObjectName("partnerID");
    partnerID_->setPlaceholderText("ID like ABCDE-FGHJK, or an address");
    partnerID_->setFont(monospaced(partnerID_->font(), fieldPixels));
    idBlock->addWidget(partnerID_);
    stack->addLayout(idBlock);

    auto* pinBlock = column(4);
    pinBlock->addWidget(caption("PIN"));
    partnerPIN_ = new QLineEdit;
    partnerPIN_->setObjectName("partnerPIN");
    partnerPIN_->setEchoMode(QLineEdit::Password);
    partnerPIN_->setPlaceholderText("6 digits, or empty if trusted");
    partnerPIN_->setFont(monospaced(partnerPIN_->font(), fieldPixels));
    pinBlock->addWidget(partnerPIN_);
    stack->addLayout(pinBlock);

    connect_ = new QPushButton("Connect");
    connect_->setDefault(true);
    connect_->setMinimumHeight(32);
    connect_->setStyleSheet("QPushButton { background: #0a66d8; color: white; border: none; border-radius: 6px; font-weight: 600; }"
                            "QPushButton:disabled { background: #9db8dc; color: #eef3fa; }"
                            "QPushButton:focus { border: 2px solid #7fb0f0; }");
    stack->addWidget(connect_);

    remember_ = new QCheckBox("Remember this computer on that one (no PIN next time)");
    remember_->setFont(sized(remember_->font(), captionPixels + 1));
    stack->addWidget(remember_);

    hosts_ = new QWidget;
    hostList_ = column(6);
    hosts_->setLayout(hostList_);
    hostList_->addWidget(caption("On this network"));
    stack->addWidget(hosts_);

    wake_ = new QPushButton(symbolIcon(Symbol::power, palette().color(QPalette::ButtonText)), "Wake this computer");
    wake_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    wake_->setToolTip("Sends a Wake-on-LAN packet. Works when you are on the same network as that computer.");
    stack->addWidget(wake_);

    auto* tip = new QLabel("Tip: on the same network or Tailscale you can type the other computer's IP address instead of its ID.");
    tip->setWordWrap(true);
    tip->setFont(sized(tip->font(), captionPixels + 1));
    tip->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(tip);
    stack->addStretch(1);

    // An empty field shows its hint in the plain font, slanted, so that it reads as a hint and not
    // as something typed; what is typed is in the fixed-width font. The field's height stays.
    for (QLineEdit* field : {partnerID_, partnerPIN_}) {
        const QFont entry = field->font();
        QFont hint = QLineEdit().font();
        hint.setItalic(true);
        field->setFixedHeight(field->sizeHint().height());
        const auto show = [field, entry, hint](const QString& text) { field->setFont(text.isEmpty() ? hint : entry); };
        QObject::connect(field, &QLineEdit::textChanged, field, show);
        show(field->text());
    }

    QObject::connect(partnerID_, &QLineEdit::textEdited, this,
                     [this](const QString& text) { model_.setPartnerID(text.toStdString()); });
    QObject::connect(partnerPIN_, &QLineEdit::textEdited, this,
                     [this](const QString& text) { model_.setPartnerPIN(text.toStdString()); });
    // Return in the ID field goes on to the PIN; only Return in the PIN field connects.
    QObject::connect(partnerID_, &QLineEdit::returnPressed, this, [this] { partnerPIN_->setFocus(); });
    QObject::connect(partnerPIN_, &QLineEdit::returnPressed, this, [this] { connectPartner(); });
    QObject::connect(connect_, &QPushButton::clicked, this, [this] { connectPartner(); });
    QObject::connect(wake_, &QPushButton::clicked, this, [this] { model_.wakePartner(); });
    QObject::connect(remember_, &QCheckBox::clicked, this, [this](bool on) { model_.setRememberThisMac(on); });
    QObject::connect(&model_, &AppModel::changed, this, [this](AppModel::Field field) { redraw(field); });

    fill(partnerID_, model_.partnerID());
    fill(partnerPIN_, model_.partnerPIN());
    redraw(AppModel::Field::partnerID);
    redraw(AppModel::Field::rememberThisMac);
    rebuildHosts();
}

void ConnectPanel::focusFirstField() {
    (model_.partnerID().empty() ? partnerID_ : partnerPIN_)->setFocus();
}

void ConnectPanel::redraw(AppModel::Field field) {
    switch (field) {
    case AppModel::Field::partnerID:
        fill(partnerID_, model_.partnerID());
        // Spaces alone still count: the model trims them and does nothing.
        connect_->setEnabled(!model_.partnerID().empty());
        wake_->setVisible(model_.wakeInfo(model_.partnerID()).has_value());
        break;
    case AppModel::Field::partnerPIN: fill(partnerPIN_, model_.partnerPIN()); break;
    case AppModel::Field::rememberThisMac: remember_->setChecked(model_.rememberThisMac()); break;
    case AppModel::Field::lanHosts: rebuildHosts(); break;
    default: break;
    }
}

void ConnectPanel::rebuildHosts() {
    // Everything after the caption is one button per host.
    while (hostList_->count() > 1) {
        QLayoutItem* item = hostList_->takeAt(1);
        delete item->widget();
        delete item;
    }
    for (const auto& host : model_.lanHosts()) {
        auto* button = new QPushButton(symbolIcon(Symbol::desktop, palette().color(QPalette::Link)), PlainText::literalAmpersands(QString::fromStdString(host.name + " · " + host.hostID)));
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet("QPushButton { color: palette(link); text-align: left; border: none; padding: 2px 0; }");
        button->setToolTip("Fills in its ID; type its PIN and Connect. Goes straight over this network.");
        QObject::connect(button, &QPushButton::clicked, this, [this, id = host.hostID] { model_.setPartnerID(id); });
        hostList_->addWidget(button);
    }
    hosts_->setVisible(!model_.lanHosts().empty());
}

void ConnectPanel::connectPartner() {
    // The model opens the viewer window, or tells what is wrong with the ID or address.
    model_.connect();
}

} // namespace ov

#include "Orvane/MainWindow.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QVBoxLayout>

#include "OVCore/Overloaded.hpp"
#include "Orvane/AppModel.hpp"

namespace ov {

namespace {

std::string stateText(const AppModel::HostState& state) {
    return std::visit(Overloaded{
                          [](const AppModel::Offline& s) { return "Offline: " + s.reason; },
                          [](const AppModel::Session& s) { return "Connected: " + s.path; },
                          [](const AppModel::Failed& s) { return "Could not start: " + s.error; },
                          [](const AppModel::Starting&) { return std::string("Starting…"); },
                          [](const AppModel::Online&) { return std::string("Ready for connections"); },
                      },
                      state);
}

} // namespace

MainWindow::MainWindow(AppModel& model) : model_(model) {
    setWindowTitle("Orvane Remote");
    setMinimumSize(780, 620);
    resize(820, 640);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(18);
    column->addWidget(new QLabel("Allow remote control"));
    column->addWidget(new QLabel("Give your partner this ID and PIN to let them see and control this Mac."));
    id_ = new QLabel;
    id_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    id_->setObjectName("hostID");
    pin_ = new QLabel;
    pin_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pin_->setObjectName("pin");
    state_ = new QLabel;
    column->addWidget(new QLabel("Your ID"));
    column->addWidget(id_);
    column->addWidget(new QLabel("PIN"));
    column->addWidget(pin_);
    column->addWidget(state_);

    // In the order the keyboard focus goes through them, allowControl first.
    allowControl_ = new QCheckBox("Allow mouse and keyboard control");
    keepAwake_ = new QCheckBox("Keep this Mac awake for remote access");
    onlyLocalNetwork_ = new QCheckBox("Only this network");
    lockWhenSessionEnds_ = new QCheckBox("Lock when the session ends");
    allowWatchers_ = new QCheckBox("Let up to 3 more people watch");
    openAtLogin_ = new QCheckBox("Open at login");
    lidClosedAwake_ = new QCheckBox("Stay awake with the lid closed");
    for (QCheckBox* box : {allowControl_, keepAwake_, onlyLocalNetwork_, lockWhenSessionEnds_, allowWatchers_, openAtLogin_,
                           lidClosedAwake_})
        column->addWidget(box);
    column->addStretch(1);

    connect(allowControl_, &QCheckBox::clicked, this, [this](bool on) { model_.setAllowControl(on); });
    connect(keepAwake_, &QCheckBox::clicked, this, [this](bool on) { model_.setKeepAwake(on); });
    connect(onlyLocalNetwork_, &QCheckBox::clicked, this, [this](bool on) { model_.setOnlyLocalNetwork(on); });
    connect(lockWhenSessionEnds_, &QCheckBox::clicked, this, [this](bool on) { model_.setLockWhenSessionEnds(on); });
    connect(allowWatchers_, &QCheckBox::clicked, this, [this](bool on) { model_.setAllowWatchers(on); });
    // These two show what the system reports after the change, not the click.
    connect(openAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
        model_.setOpenAtLogin(on);
        redraw();
    });
    connect(lidClosedAwake_, &QCheckBox::clicked, this, [this](bool on) {
        model_.setLidClosedAwake(on);
        redraw();
    });
    connect(&model_, &AppModel::changed, this, [this] { redraw(); });
    redraw();
    allowControl_->setFocus();
}

void MainWindow::redraw() {
    id_->setText(QString::fromStdString(model_.hostID()));
    pin_->setText(QString::fromStdString(model_.pin()));
    state_->setText(QString::fromStdString(stateText(model_.hostState())));
    allowControl_->setChecked(model_.allowControl());
    keepAwake_->setChecked(model_.keepAwake());
    onlyLocalNetwork_->setChecked(model_.onlyLocalNetwork());
    lockWhenSessionEnds_->setChecked(model_.lockWhenSessionEnds());
    allowWatchers_->setChecked(model_.allowWatchers());
    openAtLogin_->setChecked(model_.openAtLogin());
    lidClosedAwake_->setChecked(model_.lidClosedAwake());
    const std::int64_t watching = model_.watchers();
    allowWatchers_->setText(watching < 1 ? QString("Let up to 3 more people watch")
                                         : QString("Let up to 3 more people watch (%1 watching now)").arg(watching));
}

} // namespace ov

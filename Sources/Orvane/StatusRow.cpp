#include "Orvane/StatusRow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "OVCore/Overloaded.hpp"

namespace ov {

namespace {

constexpr int dotSize = 9;
constexpr int calloutPixels = 12;

} // namespace

const char* StatusRow::colour(const AppModel::HostState& state) {
    return std::visit(Overloaded{
                          [](const AppModel::Offline&) { return "#f39c12"; },
                          [](const AppModel::Session&) { return "#e5393a"; },
                          [](const AppModel::Failed&) { return "#f39c12"; },
                          [](const AppModel::Starting&) { return "#8e8e93"; },
                          [](const AppModel::Online&) { return "#34c759"; },
                      },
                      state);
}

std::string StatusRow::text(const AppModel::HostState& state, bool controlled) {
    return std::visit(Overloaded{
                          [](const AppModel::Offline& s) { return "Offline — " + s.reason; },
                          [controlled](const AppModel::Session&) {
                              return std::string(controlled ? "Someone is controlling this computer"
                                                            : "Someone is viewing this computer");
                          },
                          [](const AppModel::Failed& s) { return "Error — " + s.error; },
                          [](const AppModel::Starting&) { return std::string("Starting…"); },
                          [](const AppModel::Online&) { return std::string("Ready for connections"); },
                      },
                      state);
}

StatusRow::StatusRow(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    dot_ = new QLabel;
    dot_->setFixedSize(dotSize, dotSize);
    text_ = new QLabel;
    text_->setTextFormat(Qt::PlainText); // an offline reason may be the server's own text
    QFont callout = text_->font();
    callout.setPixelSize(calloutPixels);
    text_->setFont(callout);
    disconnect_ = new QPushButton("Disconnect");
    disconnect_->setStyleSheet("color: #d70015;");
    QSizePolicy keepPlace = disconnect_->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    disconnect_->setSizePolicy(keepPlace);
    row->addWidget(dot_);
    row->addWidget(text_);
    row->addStretch(1);
    row->addWidget(disconnect_);
    QObject::connect(disconnect_, &QPushButton::clicked, this, [this] {
        if (onDisconnect) onDisconnect();
    });
    setState(AppModel::Starting{});
}

void StatusRow::setState(const AppModel::HostState& state, bool controlled) {
    dot_->setStyleSheet(QString("background: %1; border-radius: %2px;").arg(colour(state)).arg(dotSize / 2));
    text_->setText(QString::fromStdString(text(state, controlled)));
    disconnect_->setVisible(std::holds_alternative<AppModel::Session>(state));
}

} // namespace ov

#include "Orvane/PermissionRow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace ov {

namespace {

constexpr int calloutPixels = 12;
constexpr int smallPixels = 11;

} // namespace

PermissionRow::PermissionRow(const QString& title, const QString& hint, QWidget* parent) : QWidget(parent), hint_(hint) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    sign_ = new QLabel;
    sign_->setFixedWidth(16);
    sign_->setAlignment(Qt::AlignCenter);
    auto* name = new QLabel(title);
    name->setTextFormat(Qt::PlainText);
    QFont callout = name->font();
    callout.setPixelSize(calloutPixels);
    name->setFont(callout);
    grant_ = new QPushButton("Grant…");
    QFont small = grant_->font();
    small.setPixelSize(smallPixels);
    grant_->setFont(small);
    row->addWidget(sign_);
    row->addWidget(name);
    row->addStretch(1);
    row->addWidget(grant_);
    QObject::connect(grant_, &QPushButton::clicked, this, [this] {
        if (onGrant) onGrant();
    });
    setGranted(false);
}

void PermissionRow::setGranted(bool granted) {
    sign_->setText(granted ? "✔" : "⚠");
    sign_->setStyleSheet(granted ? "color: #34c759; font-weight: bold;" : "color: #f39c12; font-weight: bold;");
    grant_->setVisible(!granted && static_cast<bool>(onGrant));
    setToolTip(granted ? QString() : hint_);
}

} // namespace ov

#include "Orvane/MainWindow.hpp"

#include <QFrame>
#include <QHBoxLayout>

#include "Orvane/AppModel.hpp"
#include "Orvane/ConnectPanel.hpp"
#include "Orvane/ThisComputerPanel.hpp"

namespace ov {

namespace {

constexpr int bodyPixels = 13;

} // namespace

MainWindow::MainWindow(AppModel& model) {
    setWindowTitle("Orvane Remote");
    setMinimumSize(780, 620);
    resize(820, 640);
    QFont body = font();
    body.setPixelSize(bodyPixels);
    setFont(body);
    setBackgroundRole(QPalette::Window);
    setAutoFillBackground(true);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    thisComputer_ = new ThisComputerPanel(model);
    thisComputer_->setBackgroundRole(QPalette::Base);
    thisComputer_->setAutoFillBackground(true);
    row->addWidget(thisComputer_, 1);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    row->addWidget(divider);
    connect_ = new ConnectPanel(model);
    row->addWidget(connect_, 1);
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shown_) return;
    shown_ = true;
    connect_->focusFirstField();
}

} // namespace ov

#pragma once

#include <QWidget>

#include "Orvane/AppModel.hpp"

class QCheckBox;
class QFrame;
class QLabel;
class QPushButton;
class QToolButton;

namespace ov {

class PermissionRow;
class StatusRow;

// The left half of the main window: this computer as a host. Its ID and PIN with their buttons
// (copy, QR code, new PIN), the host's state, the host settings, guest invitations and the trusted
// devices, the system permissions, the update offer and the version line. Every part is redrawn
// from the model when the model announces a change; the QR popover is the panel's only state.
class ThisComputerPanel : public QWidget {
    Q_OBJECT

public:
    explicit ThisComputerPanel(AppModel& model, QWidget* parent = nullptr);

    // The watchers switch's title for count viewers watching now.
    static QString watchersTitle(std::int64_t count);

private:
    void redraw(AppModel::Field field);
    void redrawAll();
    void rebuildTrustedMenu();
    void showQR();

    AppModel& model_;
    QLabel* id_ = nullptr;
    QToolButton* qrButton_ = nullptr;
    QLabel* pin_ = nullptr;
    StatusRow* status_ = nullptr;
    QCheckBox* allowControl_ = nullptr;
    QCheckBox* keepAwake_ = nullptr;
    QCheckBox* onlyLocalNetwork_ = nullptr;
    QCheckBox* lockWhenSessionEnds_ = nullptr;
    QCheckBox* allowWatchers_ = nullptr;
    QPushButton* trusted_ = nullptr;
    QCheckBox* openAtLogin_ = nullptr;
    QCheckBox* lidClosedAwake_ = nullptr;
    QLabel* lidClosedNote_ = nullptr; // why the switch did not take, under the row
    PermissionRow* screen_ = nullptr;
    PermissionRow* accessibility_ = nullptr;
    PermissionRow* automation_ = nullptr;
    PermissionRow* notifications_ = nullptr;
    QPushButton* update_ = nullptr;
    QFrame* qrPopover_ = nullptr;
    QLabel* qrImage_ = nullptr;
};

} // namespace ov

#pragma once

#include <QWidget>

#include "Orvane/AppModel.hpp"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace ov {

// The right half of the main window: connecting to another computer by its ID or address and PIN,
// with the hosts found on this network. The fields write the model's partnerID and partnerPIN as
// they are typed; Connect (and Return in the PIN field) asks the model to connect.
class ConnectPanel : public QWidget {
    Q_OBJECT

public:
    enum class Field { id, pin };

    explicit ConnectPanel(AppModel& model, QWidget* parent = nullptr);

    // Moves the keyboard focus as when the panel is first shown: to the PIN field when a partner
    // is already filled in, else to the partner ID field.
    void focusFirstField();

private:
    void redraw(AppModel::Field field);
    void rebuildHosts();
    void connectPartner();

    AppModel& model_;
    QLineEdit* partnerID_ = nullptr;
    QLineEdit* partnerPIN_ = nullptr;
    QPushButton* connect_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QPushButton* wake_ = nullptr;
    QWidget* hosts_ = nullptr;
    QVBoxLayout* hostList_ = nullptr;
};

} // namespace ov

#pragma once

#include <functional>

#include <QWidget>

#include "Orvane/AppModel.hpp"

class QLabel;
class QPushButton;

namespace ov {

// One line for the host's state: a coloured dot, the state's text, and in a session a Disconnect
// button that calls onDisconnect. The button's place is kept while it is hidden, so that nothing
// in the window moves when a session starts or ends.
class StatusRow : public QWidget {
    Q_OBJECT

public:
    explicit StatusRow(QWidget* parent = nullptr);

    // controlled: whether a viewer in a session may control this computer (else it only views).
    void setState(const AppModel::HostState& state, bool controlled = true);
    std::function<void()> onDisconnect;

    // The state's colour name and text.
    static const char* colour(const AppModel::HostState& state);
    static std::string text(const AppModel::HostState& state, bool controlled = true);

private:
    QLabel* dot_ = nullptr;
    QLabel* text_ = nullptr;
    QPushButton* disconnect_ = nullptr;
};

} // namespace ov

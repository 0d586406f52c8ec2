#pragma once

#include <functional>

#include <QWidget>

#include "Orvane/AppModel.hpp"

class QLabel;
class QPushButton;

namespace ov {

// One line for the host's state: a coloured dot, the state's text, and in a session a Disconnect
// button that calls onDisconnect.
class StatusRow : public QWidget {
    Q_OBJECT

public:
    explicit StatusRow(QWidget* parent = nullptr);

    void setState(const AppModel::HostState& state);
    std::function<void()> onDisconnect;

    // The state's colour name and text.
    static const char* colour(const AppModel::HostState& state);
    static std::string text(const AppModel::HostState& state);

private:
    QLabel* dot_ = nullptr;
    QLabel* text_ = nullptr;
    QPushButton* disconnect_ = nullptr;
};

} // namespace ov

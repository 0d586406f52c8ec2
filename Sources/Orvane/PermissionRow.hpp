#pragma once

#include <functional>

#include <QWidget>

class QLabel;
class QPushButton;

namespace ov {

// One system permission: a green check when it is granted, else an orange warning sign and a
// "Grant…" button that calls onGrant.
class PermissionRow : public QWidget {
    Q_OBJECT

public:
    explicit PermissionRow(const QString& title, QWidget* parent = nullptr);

    void setGranted(bool granted);
    std::function<void()> onGrant;
    QPushButton* grantButton() const { return grant_; }

private:
    QLabel* sign_ = nullptr;
    QPushButton* grant_ = nullptr;
};

} // namespace ov

#pragma once

#include <functional>

#include <QWidget>

class QLabel;
class QPushButton;

namespace ov {

// One thing the host needs of the system: a green check when it is there, else an orange warning
// sign, the hint (what is missing, as the row's tooltip) and, only when onGrant is set (the user
// can do something from here), a "Grant…" button that calls it.
class PermissionRow : public QWidget {
    Q_OBJECT

public:
    explicit PermissionRow(const QString& title, const QString& hint = {}, QWidget* parent = nullptr);

    void setGranted(bool granted);
    std::function<void()> onGrant;
    QPushButton* grantButton() const { return grant_; }

private:
    QString hint_;
    QLabel* sign_ = nullptr;
    QPushButton* grant_ = nullptr;
};

} // namespace ov

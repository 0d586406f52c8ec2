#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;

namespace ov {

class AppModel;

// The app's window while the full one is not there: this machine's ID and PIN, the host's state
// and the host settings, each redrawn when the model announces a change.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    explicit MainWindow(AppModel& model);

private:
    void redraw();

    AppModel& model_;
    QLabel* id_ = nullptr;
    QLabel* pin_ = nullptr;
    QLabel* state_ = nullptr;
    QCheckBox* allowControl_ = nullptr;
    QCheckBox* keepAwake_ = nullptr;
    QCheckBox* onlyLocalNetwork_ = nullptr;
    QCheckBox* lockWhenSessionEnds_ = nullptr;
    QCheckBox* allowWatchers_ = nullptr;
    QCheckBox* openAtLogin_ = nullptr;
    QCheckBox* lidClosedAwake_ = nullptr;
};

} // namespace ov

#pragma once

#include <QWidget>

namespace ov {

class AppModel;
class ConnectPanel;
class ThisComputerPanel;

// The app's main window and its one view: this computer as a host on the left, connecting to
// another computer on the right. At least 780 x 620, 820 x 640 when it opens.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    explicit MainWindow(AppModel& model);

protected:
    void showEvent(QShowEvent* event) override;

private:
    ThisComputerPanel* thisComputer_ = nullptr;
    ConnectPanel* connect_ = nullptr;
    bool shown_ = false;
};

} // namespace ov

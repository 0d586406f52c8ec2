#pragma once

#include <functional>
#include <memory>

#include <QWidget>

class QPushButton;

namespace ov {

// The banner drawn while the banner is shown: a red dot, "Your screen is being controlled remotely"
// and a Disconnect button on a rounded, nearly black panel of 380 x 44.
class BannerView : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 380;
    static constexpr int height = 44;

    explicit BannerView(std::function<void()> onDisconnect);
    QPushButton* disconnectButton() const { return button_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::function<void()> onDisconnect_;
    QPushButton* button_ = nullptr;
};

// The small floating banner at the top of the primary screen while a viewer is connected: a
// frameless tool window above all others that never takes the focus. Main thread only.
class SessionBanner {
public:
    static constexpr int topGap = 8;

    SessionBanner();
    ~SessionBanner();

    // Shows the banner, centred at the top of the primary screen's available area; nothing when it
    // is shown already (it stays where it is).
    void show(std::function<void()> onDisconnect);
    // Takes the banner down; nothing when none is shown.
    void hide();
    bool shown() const { return panel_ != nullptr; }
    BannerView* panel() const { return panel_.get(); }

private:
    std::unique_ptr<BannerView> panel_;
};

} // namespace ov

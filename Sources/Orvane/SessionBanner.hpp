#pragma once

#include <functional>
#include <memory>

#include <QWidget>

class QLabel;
class QPushButton;

namespace ov {

// The banner drawn while the banner is shown: a red dot, "Your screen is being controlled remotely"
// (or, while viewers may not control it, "Your screen is being viewed remotely") and a Disconnect
// button on a rounded, nearly black panel of 380 x 44. The window's title is the same text.
class BannerView : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 380;
    static constexpr int height = 44;

    BannerView(std::function<void()> onDisconnect, bool controlled);
    QPushButton* disconnectButton() const { return button_; }
    void setControlled(bool controlled);
    static const char* text(bool controlled);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::function<void()> onDisconnect_;
    QLabel* text_ = nullptr;
    QPushButton* button_ = nullptr;
};

// The small floating banner at the top of the primary screen while a viewer is connected: a
// frameless tool window that never takes the focus, which the window manager keeps on every
// desktop and above all other windows, full-screen ones too. Main thread only.
class SessionBanner {
public:
    static constexpr int topGap = 8;

    SessionBanner();
    ~SessionBanner();

    // Shows the banner, centred at the top of the primary screen's available area; nothing when it
    // is shown already (it stays where it is). controlled: whether the viewer may control the
    // screen, which the text tells.
    void show(std::function<void()> onDisconnect, bool controlled);
    // Tells the text anew when control is turned on or off during the session.
    void setControlled(bool controlled);
    // Takes the banner down; nothing when none is shown.
    void hide();
    bool shown() const { return panel_ != nullptr; }
    BannerView* panel() const { return panel_.get(); }

private:
    std::unique_ptr<BannerView> panel_;
};

} // namespace ov

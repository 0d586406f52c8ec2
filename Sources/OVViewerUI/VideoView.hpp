#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QWidget>

#include "OVClientKit/VideoDecoder.hpp"
#include "OVCore/Packet.hpp"

class QKeyEvent;
class QMouseEvent;

namespace ov {

// The viewer's picture: a Qt widget that paints each decoded frame scaled to fit with its aspect
// ratio kept, on black, and turns the local mouse, wheel and keyboard into the InputEvents the
// host replays. Pointer positions are normalised to the picture (0...1 on each axis, origin at
// its top-left corner, y downwards; a point in a black bar lands on the nearest edge). Keys go as
// the Mac key codes and CGEventFlags of the wire (X11KeyMap in reverse), modifier keys as key
// events of their own; characters are never interpreted. It also takes files dropped onto it.
// It knows nothing of the network: its owner passes frames to show and connects the callbacks.
//
// Without onInput nothing is taken: every mouse and key event goes on to the window, so that
// local shortcuts keep working. With onInput every key goes to the host (the window's shortcuts
// see none) except Command+Q (Super+Q here) and the full-screen key (Super+F, WindowHints), which
// are left to the window. Until the first frame the view shows its placeholder text (the window's
// status, say) in the middle, on black. Whatever keys and
// buttons were sent down are sent up again when the view loses the keyboard focus or is hidden
// (the window closes or is minimised), so that nothing stays held on the host.
//
// Main thread only, like every widget: callbacks are called there.
class VideoView : public QWidget {
public:
    // Called with the OVClock time right after the frame was painted.
    using Displayed = std::function<void(std::uint64_t displayNs)>;

    explicit VideoView(QWidget* parent = nullptr);
    ~VideoView() override;

    // Shows one frame: it is painted at the next repaint, straight from the decoder's buffer, and
    // displayed is called once that paint is done. A frame replaced before it was painted was
    // never seen: its displayed is not called. A null image is ignored.
    void show(std::shared_ptr<const DecodedImage> image, Displayed displayed = {});
    using QWidget::show;

    // The text shown in the middle until the first frame; empty shows nothing.
    void setPlaceholder(const QString& text);
    const QString& placeholder() const { return placeholder_; }
    bool hasFrame() const { return current_ != nullptr; }

    // Pixel size of the last frame shown, 16 x 9 before the first.
    QSizeF videoSize() const { return videoSize_; }
    // The largest rectangle of the video's aspect ratio centred in the view.
    QRectF pictureRect() const;
    // A point of the view in picture coordinates, each clamped to 0...1.
    std::pair<float, float> normalized(QPointF position) const;

    std::function<void(const InputEvent& event)> onInput;
    // The picture's size in device pixels, each time it changes (the view is resized, the video's
    // aspect ratio changes): a frame of that size is painted as it is, without scaling. The owner
    // passes it to ClientSession::setPictureSize.
    std::function<void(int width, int height)> onPictureSize;
    // Receives the regular files among those dropped (folders are left out), maybe none. Setting
    // it lets files be dropped; clearing it refuses them.
    void setOnDropFiles(std::function<void(const std::vector<std::filesystem::path>& files)> callback);

    // The wire's modifier flags for Qt's modifiers (Meta, the Super key, is Command).
    static std::uint64_t macFlags(Qt::KeyboardModifiers modifiers, bool capsLock);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    bool button(QMouseEvent* event, bool down);
    bool key(QKeyEvent* event, bool down);
    std::optional<std::uint16_t> macKeyCode(const QKeyEvent& event) const;
    void releaseHeld();
    // The picture rectangle in device pixels.
    QSize picturePixels() const;
    void pictureSizeMayHaveChanged();

    QSizeF videoSize_{16, 9};
    QString placeholder_;
    std::shared_ptr<const DecodedImage> current_;
    Displayed pending_; // the current frame's, until it is painted
    QSize reportedSize_;  // last given to onPictureSize
    std::function<void(const std::vector<std::filesystem::path>&)> onDropFiles_;

    // What the host holds because of us.
    std::set<std::uint16_t> keysDown_;
    std::set<std::uint8_t> buttonsDown_;
    std::pair<float, float> lastPoint_{0, 0};
    bool capsLock_ = false;
};

} // namespace ov

#include "OVViewerUI/VideoView.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <system_error>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QUrl>
#include <QWheelEvent>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include "OVCore/OVClock.hpp"
#include "OVPlatform/X11KeyMap.hpp"

namespace ov {

namespace {

// Qt's wheel deltas are in eighths of a degree, 120 to a click of a plain wheel.
constexpr double angleUnitsPerClick = 120;

// The X state bits of a key event (before the key took effect).
constexpr unsigned lockMask = 0x2;
unsigned xkbGroup(unsigned state) { return (state >> 13) & 0x3; }

// Symbols that a key gives in another state than its plain one, as the Mac key they are typed on.
unsigned long plainKeysym(unsigned long keysym) {
    switch (keysym) {
    case XK_ISO_Left_Tab: return XK_Tab;
    // The keypad without Num Lock; the Mac's keypad always gives digits.
    case XK_KP_Insert: return XK_KP_0;
    case XK_KP_End: return XK_KP_1;
    case XK_KP_Down: return XK_KP_2;
    case XK_KP_Next: return XK_KP_3;
    case XK_KP_Left: return XK_KP_4;
    case XK_KP_Begin: return XK_KP_5;
    case XK_KP_Right: return XK_KP_6;
    case XK_KP_Home: return XK_KP_7;
    case XK_KP_Up: return XK_KP_8;
    case XK_KP_Prior: return XK_KP_9;
    case XK_KP_Delete: return XK_KP_Decimal;
    default: return xkb_keysym_to_lower(static_cast<xkb_keysym_t>(keysym));
    }
}

// The bit of the flags word that a modifier key holds; 0 for other keys and Caps Lock.
std::uint64_t modifierFlag(std::uint16_t code) {
    switch (code) {
    case 54:
    case 55: return X11KeyMap::commandFlag;
    case 56:
    case 60: return X11KeyMap::shiftFlag;
    case 58:
    case 61: return X11KeyMap::optionFlag;
    case 59:
    case 62: return X11KeyMap::controlFlag;
    default: return 0;
    }
}

// The keys left to the window: Super+Q, and Super+F for full screen.
bool isQuit(const QKeyEvent& event) {
    return (event.modifiers() & Qt::MetaModifier) && (event.key() == Qt::Key_Q || event.key() == Qt::Key_F);
}

} // namespace

VideoView::VideoView(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true); // plain movement is reported, not only drags
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAcceptDrops(false);
}

VideoView::~VideoView() = default;

void VideoView::show(std::shared_ptr<const DecodedImage> image, Displayed displayed) {
    if (!image) return;
    videoSize_ = QSizeF(image->videoWidth(), image->videoHeight());
    current_ = std::move(image);
    pending_ = std::move(displayed);
    pictureSizeMayHaveChanged();
    update();
}

QSize VideoView::picturePixels() const {
    const QRectF r = pictureRect();
    const double ratio = devicePixelRatioF();
    return QSize(int(std::lround(r.width() * ratio)), int(std::lround(r.height() * ratio)));
}

void VideoView::pictureSizeMayHaveChanged() {
    const QSize size = picturePixels();
    if (size == reportedSize_ || size.isEmpty()) return;
    reportedSize_ = size;
    if (onPictureSize) onPictureSize(size.width(), size.height());
}

void VideoView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    pictureSizeMayHaveChanged();
}

QRectF VideoView::pictureRect() const {
    const QSizeF bounds = size();
    if (videoSize_.isEmpty() || bounds.isEmpty()) return QRectF(QPointF(0, 0), bounds);
    const QSizeF fitted = videoSize_.scaled(bounds, Qt::KeepAspectRatio);
    return QRectF(QPointF((bounds.width() - fitted.width()) / 2, (bounds.height() - fitted.height()) / 2), fitted);
}

std::pair<float, float> VideoView::normalized(QPointF position) const {
    const QRectF r = pictureRect();
    auto clamp = [](double v) { return v <= 0 ? 0.0f : v > 1 ? 1.0f : static_cast<float>(v); };
    return {clamp((position.x() - r.x()) / std::max(1.0, r.width())),
            clamp((position.y() - r.y()) / std::max(1.0, r.height()))};
}

void VideoView::setOnDropFiles(std::function<void(const std::vector<std::filesystem::path>&)> callback) {
    onDropFiles_ = std::move(callback);
    setAcceptDrops(static_cast<bool>(onDropFiles_));
}

std::uint64_t VideoView::macFlags(Qt::KeyboardModifiers modifiers, bool capsLock) {
    std::uint64_t flags = capsLock ? X11KeyMap::capsLockFlag : 0;
    if (modifiers & Qt::ShiftModifier) flags |= X11KeyMap::shiftFlag;
    if (modifiers & Qt::ControlModifier) flags |= X11KeyMap::controlFlag;
    if (modifiers & Qt::AltModifier) flags |= X11KeyMap::optionFlag;
    if (modifiers & Qt::MetaModifier) flags |= X11KeyMap::commandFlag;
    return flags;
}

// Painting ------------------------------------------------------------------------------------

void VideoView::setPlaceholder(const QString& text) {
    if (text == placeholder_) return;
    placeholder_ = text;
    if (!current_) update();
}

void VideoView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A picture scaled while it was decoded is painted as it is, a plain copy; one of another size
    // (the view changed since) is scaled here.
    const bool asItIs = current_ && QSize(current_->width(), current_->height()) == picturePixels();
    const double ratio = devicePixelRatioF();
    const QPoint corner(int(std::lround(pictureRect().x())), int(std::lround(pictureRect().y())));
    const QRect target = !current_ ? QRect()
                         : asItIs  ? QRect(corner, QSize(int(std::lround(current_->width() / ratio)),
                                                         int(std::lround(current_->height() / ratio)))) & rect()
                                   : pictureRect().toAlignedRect() & rect();
    for (const QRect& bar : QRegion(rect()).subtracted(QRegion(target))) painter.fillRect(bar, Qt::black);
    if (!current_ && !placeholder_.isEmpty()) {
        painter.setPen(QColor(0xd0, 0xd0, 0xd0));
        QFont font = painter.font();
        font.setPixelSize(std::max(14, height() / 30));
        painter.setFont(font);
        painter.drawText(rect().adjusted(24, 24, -24, -24), Qt::AlignCenter | Qt::TextWordWrap, placeholder_);
    }
    if (current_) {
        // Over the decoder's buffer, which current_ keeps from being reused: no copy. The fourth
        // byte of each pixel is opaque alpha.
        QImage picture(current_->pixels(), current_->width(), current_->height(), current_->stride(),
                       QImage::Format_RGB32);
        if (asItIs) {
            picture.setDevicePixelRatio(ratio);
            painter.drawImage(corner, picture);
        } else {
            // Such a picture shows only until the decoder catches up with the view's new size: it
            // is scaled the plain way, on this thread, rather than by Qt's smooth scaler, which
            // fans the work out to a thread pool and waits for it inside the paint.
            painter.drawImage(target, picture);
        }
    }
    painter.end();
    if (pending_) {
        auto displayed = std::move(pending_);
        pending_ = nullptr;
        displayed(OVClock::nowNs());
    }
}

// Mouse and wheel -----------------------------------------------------------------------------

void VideoView::mouseMoveEvent(QMouseEvent* event) {
    if (!onInput) return QWidget::mouseMoveEvent(event);
    lastPoint_ = normalized(event->position());
    onInput(InputEvent::MouseMove{lastPoint_.first, lastPoint_.second});
}

bool VideoView::button(QMouseEvent* event, bool down) {
    if (!onInput || event->button() == Qt::NoButton) return false;
    // Left, right, middle, back, forward, ... are the Mac's buttons 0, 1, 2, 3, 4, ...
    const int number = std::countr_zero(static_cast<unsigned>(event->button()));
    const auto mac = static_cast<std::uint8_t>(std::min(number, 255));
    lastPoint_ = normalized(event->position());
    if (down) buttonsDown_.insert(mac);
    else buttonsDown_.erase(mac);
    onInput(InputEvent::MouseButton{mac, down, lastPoint_.first, lastPoint_.second});
    return true;
}

void VideoView::mousePressEvent(QMouseEvent* event) {
    if (!button(event, true)) QWidget::mousePressEvent(event);
}

// The host counts clicks itself: a double click is one more press.
void VideoView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!button(event, true)) QWidget::mouseDoubleClickEvent(event);
}

void VideoView::mouseReleaseEvent(QMouseEvent* event) {
    if (!button(event, false)) QWidget::mouseReleaseEvent(event);
}

// Pixels as the wheel gives them, else clicks at the host's rate of pixels to a click. Both
// signs are Qt's, which are the Mac's: positive dy up, positive dx left.
void VideoView::wheelEvent(QWheelEvent* event) {
    if (!onInput) return QWidget::wheelEvent(event);
    const QPointF delta = event->pixelDelta().isNull()
                              ? QPointF(event->angleDelta()) * (InputEvent::Scroll::pixelsPerClick / angleUnitsPerClick)
                              : QPointF(event->pixelDelta());
    if (delta.isNull()) return;
    onInput(InputEvent::Scroll{static_cast<float>(delta.x()), static_cast<float>(delta.y())});
}

// Keys ----------------------------------------------------------------------------------------

// The key's plain symbol as the keyboard's map gives it (so Shift+1 is the 1 key), else the
// symbol it gave, else that symbol's plain form.
std::optional<std::uint16_t> VideoView::macKeyCode(const QKeyEvent& event) const {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 && x11->display() && event.nativeScanCode() > 0 && event.nativeScanCode() < 256) {
        const KeySym plain = XkbKeycodeToKeysym(x11->display(), static_cast<KeyCode>(event.nativeScanCode()),
                                                static_cast<int>(xkbGroup(event.nativeModifiers())), 0);
        if (auto code = X11KeyMap::macKeyCode(plain)) return code;
    }
    const unsigned long keysym = event.nativeVirtualKey();
    if (auto code = X11KeyMap::macKeyCode(keysym)) return code;
    return X11KeyMap::macKeyCode(plainKeysym(keysym));
}

bool VideoView::key(QKeyEvent* event, bool down) {
    if (!onInput || isQuit(*event)) return false;
    if (!down && event->isAutoRepeat()) return true; // the key is still held
    const auto code = macKeyCode(*event);
    const bool lockedBefore = (event->nativeModifiers() & lockMask) != 0;
    if (code == X11KeyMap::capsLockKey) {
        // Caps Lock is reported as its state: down when the lock went on, up when it went off.
        if (down) {
            capsLock_ = !lockedBefore;
            onInput(InputEvent::Key{*code, capsLock_, macFlags(event->modifiers(), capsLock_)});
        }
        return true;
    }
    capsLock_ = lockedBefore;
    if (!code) return true;
    if (down) keysDown_.insert(*code);
    else keysDown_.erase(*code);
    // A modifier key's own event carries the modifiers as they are after it, as the Mac's do: its
    // bit stays set while the other key of the pair is held.
    std::uint64_t flags = macFlags(event->modifiers(), capsLock_);
    if (const std::uint64_t own = modifierFlag(*code)) {
        const bool held = std::any_of(keysDown_.begin(), keysDown_.end(), [&](auto k) { return modifierFlag(k) == own; });
        flags = held ? flags | own : flags & ~own;
    }
    onInput(InputEvent::Key{*code, down, flags});
    return true;
}

void VideoView::keyPressEvent(QKeyEvent* event) {
    if (!key(event, true)) QWidget::keyPressEvent(event);
}

void VideoView::keyReleaseEvent(QKeyEvent* event) {
    if (!key(event, false)) QWidget::keyReleaseEvent(event);
}

bool VideoView::event(QEvent* event) {
    // Before a key becomes a shortcut of the window, its focus widget may claim it: every key
    // but Command+Q is the host's while input goes there.
    if (event->type() == QEvent::ShortcutOverride && onInput && !isQuit(*static_cast<QKeyEvent*>(event))) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

// Tab and Shift+Tab go to the host, not to the next widget.
bool VideoView::focusNextPrevChild(bool next) {
    return onInput ? false : QWidget::focusNextPrevChild(next);
}

void VideoView::releaseHeld() {
    if (!onInput) {
        keysDown_.clear();
        buttonsDown_.clear();
        return;
    }
    const std::uint64_t flags = capsLock_ ? X11KeyMap::capsLockFlag : 0;
    for (auto held = std::exchange(keysDown_, {}); std::uint16_t code : held) onInput(InputEvent::Key{code, false, flags});
    for (auto held = std::exchange(buttonsDown_, {}); std::uint8_t button : held)
        onInput(InputEvent::MouseButton{button, false, lastPoint_.first, lastPoint_.second});
}

void VideoView::focusOutEvent(QFocusEvent* event) {
    releaseHeld();
    QWidget::focusOutEvent(event);
}

void VideoView::hideEvent(QHideEvent* event) {
    releaseHeld();
    QWidget::hideEvent(event);
}

// Dropped files -------------------------------------------------------------------------------

void VideoView::dragEnterEvent(QDragEnterEvent* event) {
    const auto urls = event->mimeData()->urls();
    const bool files = std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
    if (onDropFiles_ && files) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void VideoView::dropEvent(QDropEvent* event) {
    std::vector<std::filesystem::path> offered;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) offered.emplace_back(url.toLocalFile().toStdString());
    if (offered.empty() || !onDropFiles_) return event->ignore();
    std::vector<std::filesystem::path> files;
    for (auto& path : offered) {
        std::error_code error;
        if (std::filesystem::is_regular_file(path, error)) files.push_back(std::move(path));
    }
    onDropFiles_(files);
    if (files.empty()) return event->ignore();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

} // namespace ov

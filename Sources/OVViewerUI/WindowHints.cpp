#include "OVViewerUI/WindowHints.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QWidget>

#include <xcb/xcb.h>

namespace ov {

namespace {

// WM_SIZE_HINTS, as ICCCM lays it out: 18 32-bit words.
enum SizeHint : std::size_t {
    flagsWord = 0,
    minAspectWidth = 11,
    minAspectHeight = 12,
    maxAspectWidth = 13,
    maxAspectHeight = 14,
    baseWidth = 15,
    baseHeight = 16,
    sizeHintWords = 18,
};
constexpr std::uint32_t aspectFlag = 1u << 7;   // PAspect
constexpr std::uint32_t baseSizeFlag = 1u << 8; // PBaseSize
constexpr std::uint32_t allDesktops = 0xFFFFFFFF;
constexpr std::uint32_t netWmStateAdd = 1;
constexpr std::uint32_t sourceApplication = 1;

struct Free {
    void operator()(void* p) const { std::free(p); }
};

xcb_connection_t* connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* x, std::string_view name) {
    std::unique_ptr<xcb_intern_atom_reply_t, Free> reply(
        xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, std::uint16_t(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_window_t rootOf(xcb_connection_t* x) {
    const xcb_setup_t* setup = xcb_get_setup(x);
    return setup ? xcb_setup_roots_iterator(setup).data->root : 0;
}

// A client message to the root window, as EWMH has a client ask the window manager.
void askWindowManager(xcb_connection_t* x, xcb_window_t window, xcb_atom_t type, std::array<std::uint32_t, 5> data) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = type;
    std::copy(data.begin(), data.end(), message.data.data32);
    xcb_send_event(x, 0, rootOf(x), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
}

QScreen* screenOf(const QWidget& window) {
    return window.screen() ? window.screen() : QGuiApplication::primaryScreen();
}

} // namespace

QKeySequence WindowHints::fullScreenKey() { return QKeySequence(Qt::META | Qt::Key_F); }

void WindowHints::keepAspect(QWidget& window, QSize picture, int barHeight) {
    xcb_connection_t* x = connection();
    if (!x || !window.testAttribute(Qt::WA_WState_Created)) return;
    const auto id = static_cast<xcb_window_t>(window.winId());
    std::array<std::uint32_t, sizeHintWords> hints{};
    std::unique_ptr<xcb_get_property_reply_t, Free> reply(xcb_get_property_reply(
        x, xcb_get_property(x, 0, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, sizeHintWords), nullptr));
    if (reply && reply->format == 32) {
        const auto words = std::min<std::size_t>(std::size_t(xcb_get_property_value_length(reply.get())) / 4, sizeHintWords);
        std::copy_n(static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())), words, hints.begin());
    }
    if (picture.isEmpty()) {
        hints[flagsWord] &= ~aspectFlag;
    } else {
        hints[flagsWord] |= aspectFlag | baseSizeFlag;
        hints[minAspectWidth] = hints[maxAspectWidth] = std::uint32_t(picture.width());
        hints[minAspectHeight] = hints[maxAspectHeight] = std::uint32_t(picture.height());
        hints[baseWidth] = 0;
        hints[baseHeight] = std::uint32_t(std::max(barHeight, 0));
    }
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                        sizeHintWords, hints.data());
    xcb_flush(x);
}

QSize WindowHints::fitted(QSize video, QSize available) {
    if (video.width() <= 0 || video.height() <= 0) return {};
    const double scale = std::min({double(available.height()) / video.height(),
                                   double(available.width()) / video.width(), 1.0});
    return {int(std::lround(video.width() * scale)), int(std::lround(video.height() * scale))};
}

void WindowHints::fitAndCentre(QWidget& window, QSize picture, int barHeight, int margin) {
    QScreen* screen = screenOf(window);
    if (!screen || picture.isEmpty()) return;
    if (window.isFullScreen()) return;
    const QRect area = screen->availableGeometry().adjusted(margin, margin, -margin, -margin);
    // The frame the window manager adds counts against the free area too.
    const QSize frame = window.frameGeometry().size() - window.geometry().size();
    const QSize content = fitted(picture, QSize(area.width() - frame.width(), area.height() - frame.height() - barHeight));
    if (content.isEmpty()) return;
    window.resize(content.width(), content.height() + barHeight);
    centreOnScreen(window, margin);
    keepAspect(window, picture, barHeight);
}

void WindowHints::centreOnScreen(QWidget& window, int margin) {
    QScreen* screen = screenOf(window);
    if (!screen || window.isFullScreen()) return;
    const QRect free = screen->availableGeometry();
    const QSize frame = window.frameGeometry().size() - window.geometry().size();
    const QSize room = free.size() - QSize(2 * margin, 2 * margin) - frame;
    const QSize size = window.size();
    if (size.width() > room.width() || size.height() > room.height())
        window.resize(std::max(window.minimumWidth(), std::min(size.width(), room.width())),
                      std::max(window.minimumHeight(), std::min(size.height(), room.height())));
    const QSize outer = window.size() + frame;
    window.move(free.left() + (free.width() - outer.width()) / 2, free.top() + (free.height() - outer.height()) / 2);
}

void WindowHints::widenAlert(QMessageBox& box) {
    const QFontMetrics metrics(box.font());
    // A title bar spends some room on its buttons; the heading sits beside the box's icon.
    const int title = metrics.horizontalAdvance(box.windowTitle()) + 160;
    const int heading = metrics.horizontalAdvance(box.text()) + 120;
    const int width = std::max({alertMinimumWidth, std::min(title, 720), std::min(heading, 720)});
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                      grid->columnCount());
}

void WindowHints::stickAbove(QWidget& window) {
    xcb_connection_t* x = connection();
    if (!x) return;
    const auto id = static_cast<xcb_window_t>(window.winId());
    const xcb_atom_t desktop = atom(x, "_NET_WM_DESKTOP");
    const xcb_atom_t state = atom(x, "_NET_WM_STATE");
    const xcb_atom_t sticky = atom(x, "_NET_WM_STATE_STICKY");
    const xcb_atom_t above = atom(x, "_NET_WM_STATE_ABOVE");
    // The property, for a window manager that reads it when the window is mapped; the messages,
    // for one that manages the window already.
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    askWindowManager(x, id, desktop, {allDesktops, sourceApplication, 0, 0, 0});
    askWindowManager(x, id, state, {netWmStateAdd, sticky, above, sourceApplication, 0});
    xcb_flush(x);
}

} // namespace ov

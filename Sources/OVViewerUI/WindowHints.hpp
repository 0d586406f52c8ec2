#pragma once

#include <QKeySequence>
#include <QRect>
#include <QSize>

class QMessageBox;
class QWidget;

namespace ov {

// What the viewer's windows (the app's and ovclient's) tell the window manager, and where they
// place themselves. The X11 parts write the window's properties through xcb on its native window;
// on another platform they do nothing.
//
// Main thread only, like the widgets they take.
namespace WindowHints {

// The key that takes a viewer window into full screen and out again, never sent to the host:
// Super+F (the Super key is the one VideoView keeps for the window, as with Super+Q).
QKeySequence fullScreenKey();

// Keeps the window's resizing to the picture's proportions: sets the aspect ratio of WM_NORMAL_HINTS
// to picture (its width : height) with the base size 0 x barHeight, so that a bar of that height
// above the picture is left out of the ratio. An empty picture clears the aspect ratio. Qt
// rewrites the size hints whenever it changes the window's geometry itself, so call this after
// each resize or move of ours (fitAndCentre does).
void keepAspect(QWidget& window, QSize picture, int barHeight);

// The content size that shows a picture of size video (in pixels) at most one pixel per point
// inside available, never enlarged.
QSize fitted(QSize video, QSize available);

// Sizes the window's client area to picture fitted into the screen's free area less margin on each
// side (plus barHeight above it), centres it there and keeps the aspect ratio while resizing. The
// screen is the window's, else the primary one.
void fitAndCentre(QWidget& window, QSize picture, int barHeight, int margin);

// Centres the window's frame in the free area of its screen, first shrinking the window to fit
// there (less margin on each side) when it is too large.
void centreOnScreen(QWidget& window, int margin);

// Asks the window manager to keep a shown window on every desktop and above the others (also
// above full-screen windows): _NET_WM_DESKTOP 0xFFFFFFFF and _NET_WM_STATE sticky and above.
void stickAbove(QWidget& window);

// The narrowest an alert or question box is made: wide enough for its title in a window manager's
// title bar and for its text on a few lines.
constexpr int alertMinimumWidth = 460;

// Makes box at least alertMinimumWidth wide (or wider for a long title or heading), so that
// neither its title nor its text is cut.
void widenAlert(QMessageBox& box);

} // namespace WindowHints
} // namespace ov

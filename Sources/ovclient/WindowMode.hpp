#pragma once

#include "ovclient/ClientRun.hpp"

namespace ov {

// ovclient in a window: one 1280 x 720 window that holds a VideoView showing the stream, titled
// "Orvane Remote — connecting…" until the first statistics line and "Orvane — " + the latest line
// after it. The user's mouse and keys go to the host unless --no-input was given; files dropped on
// the picture are sent to the host. A fatal report is shown in a "Connection failed" alert and
// the program exits 2 once it is dismissed; closing the window prints the summary and exits 0.
// The local shortcuts close the window: Super+Q always, and the desktop's Close and Quit keys
// (Ctrl+W, Ctrl+Q) when the keys are not the host's (--no-input).
//
// Qt runs on the main thread; the session's callbacks hop to it for every change of the window.
// The main queue (Ctrl+C, --duration) runs on a thread of its own meanwhile.
namespace WindowMode {

// Whether there is a desktop to show a window on: $DISPLAY names an X server that answers, or
// $WAYLAND_DISPLAY is set.
bool available();

// Builds the window, starts the session and runs until the program ends; it does not return.
int run(ClientRun& run);

} // namespace WindowMode
} // namespace ov

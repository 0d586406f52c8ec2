#pragma once

namespace ov {

// What the system lets the app do as a host, asked afresh on each call.
namespace Permissions {

// Whether the screen can be captured: the X display opens.
bool screenCapture();
// Whether input can be replayed: the display has the XTest extension.
bool accessibility();

} // namespace Permissions
} // namespace ov

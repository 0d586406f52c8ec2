#pragma once

#include <optional>
#include <string>

namespace ov {

// Asking for the PIN on the controlling terminal (/dev/tty, so that it works with standard input
// and output redirected), with echo off while it is typed.
namespace PinPrompt {

// Writes prompt to the terminal and reads one line without echo; the line without its line feed
// (an empty line is an empty PIN). None, at once and without waiting, when there is no terminal,
// when this process is not in its foreground (reading would stop it), or when the terminal gives
// an error or ends before anything was typed. A signal that ends the program while it waits
// first puts the terminal's echo back.
std::optional<std::string> read(const std::string& prompt);

} // namespace PinPrompt
} // namespace ov

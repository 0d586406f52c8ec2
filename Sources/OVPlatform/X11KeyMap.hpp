#pragma once

#include <cstdint>
#include <optional>

namespace ov {

// The viewer sends the key codes and modifier flags of the Mac it runs on: virtual key codes,
// which name a key by its place on an ANSI keyboard, and the CGEventFlags word. The host types
// the key that carries the same symbol on its own keyboard; a viewer on X sends the key code of
// the symbol its key carries. One table serves both directions.
namespace X11KeyMap {

// Modifier bits of the flags word.
constexpr std::uint64_t capsLockFlag = 0x10000;
constexpr std::uint64_t shiftFlag = 0x20000;
constexpr std::uint64_t controlFlag = 0x40000;
constexpr std::uint64_t optionFlag = 0x80000;
constexpr std::uint64_t commandFlag = 0x100000;

constexpr std::uint16_t capsLockKey = 57;

// The four modifiers a key press carries, each with the X keysyms of its left and right keys:
// Shift, Control, Option as Alt, Command as Super.
struct Modifier {
    std::uint64_t flag;
    unsigned long left;
    unsigned long right;
};
extern const Modifier modifiers[4];

// What a Mac key code means on X: the keysym to type, and the one to use when the host's keymap
// lacks it (the right-hand modifiers fall back to the left-hand ones). None for codes that have
// no X counterpart (Fn) or are not keys at all.
struct Key {
    unsigned long keysym;
    unsigned long fallback; // 0: none
    bool modifier;          // Shift, Control, Option, Command or Caps Lock
};
std::optional<Key> lookup(std::uint16_t macKeyCode);

// The other direction: the Mac key code whose symbol (not fallback) is keysym; none for a keysym
// of no Mac key. macKeyCode(lookup(code)->keysym) == code for every code lookup knows.
std::optional<std::uint16_t> macKeyCode(unsigned long keysym);

} // namespace X11KeyMap
} // namespace ov

#include "OVPlatform/X11KeyMap.hpp"

#include <gtest/gtest.h>

#include <X11/keysym.h>

using namespace ov;

namespace {

TEST(X11KeyMap, TranslatesMacKeyCodesToKeysyms) {
    struct Case {
        std::uint16_t code;
        unsigned long keysym;
    };
    constexpr Case cases[] = {{0x00, XK_a}, {0x06, XK_z}, {0x12, XK_1}, {0x24, XK_Return}, {0x33, XK_BackSpace},
                              {0x75, XK_Delete}, {0x7B, XK_Left}, {0x37, XK_Super_L}, {0x3A, XK_Alt_L}, {0x7A, XK_F1}};
    for (const auto& c : cases) {
        auto key = X11KeyMap::lookup(c.code);
        ASSERT_TRUE(key) << c.code;
        EXPECT_EQ(key->keysym, c.keysym) << c.code;
    }
    EXPECT_FALSE(X11KeyMap::lookup(0x3F)); // Fn
    EXPECT_FALSE(X11KeyMap::lookup(0x34));
    EXPECT_FALSE(X11KeyMap::lookup(0xFFFF));
}

// The host replays a code as its keysym and a viewer on X sends the code of a keysym: the two
// must be one mapping, or a key typed on one X desktop comes out as another on the next.
TEST(X11KeyMap, BothDirectionsAgree) {
    int known = 0;
    for (unsigned code = 0; code <= 0xFFFF; ++code) {
        auto key = X11KeyMap::lookup(static_cast<std::uint16_t>(code));
        if (!key) continue;
        ++known;
        EXPECT_EQ(X11KeyMap::macKeyCode(key->keysym), code) << std::hex << key->keysym;
    }
    EXPECT_GT(known, 100);
    // Right-hand modifiers are their own keys; their fallback names the left-hand key.
    EXPECT_EQ(X11KeyMap::macKeyCode(XK_Shift_R), 60);
    EXPECT_EQ(X11KeyMap::macKeyCode(XK_Shift_L), 56);
    EXPECT_EQ(X11KeyMap::macKeyCode(XK_Super_R), 54);
    // Symbols that no Mac key carries unshifted.
    EXPECT_FALSE(X11KeyMap::macKeyCode(XK_A));
    EXPECT_FALSE(X11KeyMap::macKeyCode(XK_exclam));
    EXPECT_FALSE(X11KeyMap::macKeyCode(XK_ISO_Left_Tab));
    EXPECT_FALSE(X11KeyMap::macKeyCode(0));
}

} // namespace

#include "OVHostKit/XTestInjector.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include "OVCore/OVClock.hpp"
#include "OVPlatform/X11Connection.hpp"
#include "OVPlatform/X11KeyMap.hpp"
#include "OVPlatform/XFreed.hpp"

namespace ov {

namespace {

// The viewer's buttons as X numbers them: primary 1, secondary 3, middle 2, and the further
// buttons after the wheel's 4 to 7 (the Mac's 3 and 4, back and forward, become 8 and 9).
unsigned xButton(std::uint8_t button) {
    switch (button) {
    case 0: return 1;
    case 1: return 3;
    case 2: return 2;
    default: return button + 5u;
    }
}

constexpr unsigned wheelUp = 4, wheelDown = 5, wheelLeft = 6, wheelRight = 7;

// The code points of a text that is valid UTF-8 (the packet decoder made sure of that).
std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (int k = 1; k < length && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(c);
        i += length;
    }
    return out;
}

// The keysym that types c; 0 for a control character that is not typed (and for the \n of \r\n).
KeySym keysymFor(char32_t c, char32_t previous) {
    switch (c) {
    case U'\r': return XK_Return;
    case U'\n': return previous == U'\r' ? 0 : XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    default: break;
    }
    if (c < 0x20 || c == 0x7F) return 0;
    return xkb_utf32_to_keysym(c);
}

// Pixel coordinate of v inside [origin, origin + size), as XTest carries it (16-bit).
int pixel(double v, double origin, double size) {
    double last = origin + std::max(size, 1.0) - 1;
    return static_cast<int>(std::clamp(std::floor(std::clamp(v, origin, last)), -32768.0, 32767.0));
}

} // namespace

struct XTestInjector::State {
    X11Connection x;
    Display* display = nullptr; // null: no usable display, every event is dropped
    Clock clock;
    int screen = 0;
    Window root = 0;
    int buttonCount = 0;

    std::uint32_t displayID = 0;
    std::optional<ScreenRect> area;
    ScreenRect bounds;
    ScreenPoint last;
    ClickCounter clicks;
    WheelAccumulator wheelX, wheelY;
    std::set<unsigned> buttonsDown;
    std::set<KeyCode> keysDown;

    // The host's keymap as the core protocol shows it: keysyms[(code - minKeycode) * perKeycode + column].
    int minKeycode = 8, maxKeycode = 255, perKeycode = 0;
    std::vector<KeySym> keysyms;
    std::vector<KeyCode> modifierKeys; // every keycode of the modifier map
    // Keycodes without a symbol, which text and keys borrow for the symbols the keymap lacks.
    struct Spare {
        KeyCode code;
        KeySym bound = NoSymbol;
        std::uint64_t usedBy = 0; // the operation that last typed through it
    };
    std::vector<Spare> spares;
    std::uint64_t operation = 0;

    State(const std::string& name, Clock c) : x(name), clock(c ? std::move(c) : Clock(OVClock::nowNs)) {
        int event = 0, error = 0, major = 0, minor = 0;
        if (!x || !XTestQueryExtension(x.get(), &event, &error, &major, &minor)) return;
        display = x.get();
        screen = DefaultScreen(display);
        root = RootWindow(display, screen);
        XTestGrabControl(display, True); // our events go through while another client grabs the server
        unsigned char map[256];
        buttonCount = XGetPointerMapping(display, map, sizeof map);
        XDisplayKeycodes(display, &minKeycode, &maxKeycode);
        loadKeymap();
        displayID = mainDisplay();
        bounds = displayBounds(displayID);
    }

    bool usable() const { return display && !x.lost(); }

    // Displays --------------------------------------------------------------------------------

    struct Monitor {
        std::uint32_t id;
        bool primary;
        ScreenRect rect;
    };
    std::vector<Monitor> monitors() {
        std::vector<Monitor> out;
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XRRQueryExtension(display, &event, &error) || !XRRQueryVersion(display, &major, &minor)) return out;
        if (major < 1 || (major == 1 && minor < 5)) return out;
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &count);
        for (int i = 0; i < count; ++i)
            out.push_back({static_cast<std::uint32_t>(info[i].name), info[i].primary != 0,
                           {double(info[i].x), double(info[i].y), double(info[i].width), double(info[i].height)}});
        if (info) XRRFreeMonitors(info);
        return out;
    }
    std::uint32_t mainDisplay() {
        auto all = monitors();
        auto primary = std::find_if(all.begin(), all.end(), [](const Monitor& m) { return m.primary; });
        if (primary != all.end()) return primary->id;
        return all.empty() ? 0 : all.front().id;
    }
    ScreenRect displayBounds(std::uint32_t id) {
        for (const auto& m : monitors())
            if (m.id == id) return m.rect;
        Window r;
        int px, py;
        unsigned width = 0, height = 0, border, depth;
        if (!XGetGeometry(display, root, &r, &px, &py, &width, &height, &border, &depth))
            return {0, 0, double(DisplayWidth(display, screen)), double(DisplayHeight(display, screen))};
        return {0, 0, double(width), double(height)};
    }

    // Keymap ----------------------------------------------------------------------------------

    KeySym symbol(int code, int column) const {
        if (code < minKeycode || code > maxKeycode || column >= perKeycode) return NoSymbol;
        return keysyms[static_cast<std::size_t>(code - minKeycode) * perKeycode + column];
    }
    bool isModifier(KeyCode code) const {
        return std::find(modifierKeys.begin(), modifierKeys.end(), code) != modifierKeys.end();
    }

    void loadKeymap() {
        int count = maxKeycode - minKeycode + 1, per = 0;
        const XFreed<KeySym> map(XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode), count, &per));
        if (!map) return;
        perKeycode = per;
        keysyms.assign(map.get(), map.get() + static_cast<std::size_t>(count) * per);
        modifierKeys.clear();
        if (XModifierKeymap* modmap = XGetModifierMapping(display)) {
            for (int i = 0; i < 8 * modmap->max_keypermod; ++i)
                if (modmap->modifiermap[i]) modifierKeys.push_back(modmap->modifiermap[i]);
            XFreeModifiermap(modmap);
        }
        // Keep the spares still bound as we bound them; take up every keycode that has no symbol.
        std::vector<Spare> next;
        for (int code = minKeycode; code <= maxKeycode; ++code) {
            auto mine = std::find_if(spares.begin(), spares.end(), [&](const Spare& s) { return s.code == code; });
            if (mine != spares.end() && mine->bound != NoSymbol) {
                if (symbol(code, 0) == mine->bound) next.push_back(*mine);
                continue;
            }
            bool empty = true;
            for (int column = 0; column < perKeycode; ++column) empty = empty && symbol(code, column) == NoSymbol;
            if (empty && !isModifier(static_cast<KeyCode>(code))) next.push_back({static_cast<KeyCode>(code)});
        }
        spares = std::move(next);
    }

    // Reads what the server sent: keymap changes (another layout, or our own spares).
    void readEvents() {
        bool changed = false;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
                changed = true;
            }
        }
        if (changed) loadKeymap();
    }

    struct Stroke {
        KeyCode code;
        int level; // 0 plain, 1 with Shift
    };
    // The key that gives keysym at the first two levels, plain preferred.
    std::optional<Stroke> find(KeySym keysym) const {
        if (keysym == NoSymbol) return std::nullopt;
        for (int level = 0; level < std::min(perKeycode, 2); ++level)
            for (int code = minKeycode; code <= maxKeycode; ++code)
                if (symbol(code, level) == keysym) return Stroke{static_cast<KeyCode>(code), level};
        return std::nullopt;
    }
    // The key that gives keysym, binding a spare keycode to it when the keymap has none. A spare
    // that is held, or typed through in this operation, is not taken from its symbol.
    std::optional<Stroke> strokeFor(KeySym keysym) {
        if (keysym == NoSymbol) return std::nullopt;
        auto found = find(keysym);
        auto spare = [&](KeyCode code) { return std::find_if(spares.begin(), spares.end(), [&](const Spare& s) { return s.code == code; }); };
        if (found) {
            if (auto s = spare(found->code); s != spares.end()) s->usedBy = operation;
            return found;
        }
        Spare* pick = nullptr;
        for (auto& s : spares) {
            if (keysDown.count(s.code) || (s.bound != NoSymbol && s.usedBy == operation)) continue;
            if (!pick || (pick->bound != NoSymbol && (s.bound == NoSymbol || s.usedBy < pick->usedBy))) pick = &s;
        }
        if (!pick || perKeycode < 1) return std::nullopt;
        bind(*pick, keysym);
        pick->usedBy = operation;
        return Stroke{pick->code, 0};
    }
    void bind(Spare& spare, KeySym keysym) {
        std::vector<KeySym> row(static_cast<std::size_t>(perKeycode), NoSymbol);
        if (keysym != NoSymbol) row[0] = keysym, row[std::min(1, perKeycode - 1)] = keysym;
        XChangeKeyboardMapping(display, spare.code, perKeycode, row.data(), 1);
        std::copy(row.begin(), row.end(), keysyms.begin() + static_cast<std::ptrdiff_t>(spare.code - minKeycode) * perKeycode);
        spare.bound = keysym;
    }
    void restoreSpares() {
        for (auto& s : spares)
            if (s.bound != NoSymbol && !keysDown.count(s.code)) bind(s, NoSymbol);
    }

    // Posting -----------------------------------------------------------------------------------

    void post(KeyCode code, bool down) { XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime); }
    void press(KeyCode code, bool down) {
        post(code, down);
        if (down) keysDown.insert(code);
        else keysDown.erase(code);
    }
    void moveTo(ScreenPoint p) {
        XTestFakeMotionEvent(display, screen, pixel(p.x, bounds.x, bounds.width), pixel(p.y, bounds.y, bounds.height), CurrentTime);
    }

    // The lock modifiers in effect (LockMask for Caps Lock ...), none when the server does not say.
    std::optional<unsigned> lockedMods() {
        XkbStateRec state;
        if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return std::nullopt;
        return state.locked_mods;
    }
    void tap(KeySym lockKey) {
        if (auto key = find(lockKey)) {
            post(key->code, true);
            post(key->code, false);
        }
    }
    // Turns the lock of the key on or off, tapping it when it is not that way already.
    void setLock(KeySym lockKey, bool on) {
        unsigned mask = lockKey == XK_Caps_Lock ? LockMask : XkbKeysymToModifiers(display, lockKey);
        if (auto locked = lockedMods(); locked && mask && ((*locked & mask) != 0) != on) tap(lockKey);
    }

    // Events ------------------------------------------------------------------------------------

    void mouseMove(const InputEvent::MouseMove& e) {
        last = mapNormalised(bounds, e.x, e.y);
        moveTo(last); // with a button held, X clients see the motion as a drag
    }

    void mouseButton(const InputEvent::MouseButton& e) {
        last = mapNormalised(bounds, e.x, e.y);
        moveTo(last);
        if (e.down) clicks.press(e.button, last, clock());
        unsigned button = xButton(e.button);
        if (button > static_cast<unsigned>(buttonCount)) return;
        if (e.down) buttonsDown.insert(button);
        else buttonsDown.erase(button);
        XTestFakeButtonEvent(display, button, e.down ? True : False, CurrentTime);
    }

    void clicksOf(unsigned positive, unsigned negative, int count) {
        unsigned button = count > 0 ? positive : negative;
        for (int i = 0; i < std::abs(count); ++i) {
            XTestFakeButtonEvent(display, button, True, CurrentTime);
            XTestFakeButtonEvent(display, button, False, CurrentTime);
        }
    }
    // A positive dy scrolls up and a positive dx to the left, as the Mac's wheels do.
    void scroll(const InputEvent::Scroll& e) {
        clicksOf(wheelUp, wheelDown, wheelY.add(e.dy));
        clicksOf(wheelLeft, wheelRight, wheelX.add(e.dx));
    }

    std::vector<KeyCode> modifierKeycodes(const X11KeyMap::Modifier& m) const {
        std::vector<KeyCode> codes;
        for (KeySym keysym : {m.left, m.right})
            if (auto s = find(keysym); s && std::find(codes.begin(), codes.end(), s->code) == codes.end()) codes.push_back(s->code);
        return codes;
    }

    void key(const InputEvent::Key& e) {
        auto key = X11KeyMap::lookup(e.code);
        if (!key) return;
        if (e.code == X11KeyMap::capsLockKey) {
            // The viewer reports the lock's state: down when it went on, up when it went off.
            setLock(XK_Caps_Lock, e.down);
            return;
        }
        if (key->modifier) {
            auto stroke = find(key->keysym);
            if (!stroke && key->fallback) stroke = find(key->fallback);
            if (stroke) press(stroke->code, e.down);
            return;
        }
        if (!e.down) {
            // A key the keymap has no symbol for was never pressed: nothing to release.
            if (auto stroke = find(key->keysym)) press(stroke->code, false);
            return;
        }
        auto stroke = strokeFor(key->keysym);
        if (!stroke) return;
        // The press carries exactly the modifiers of its flags: those the viewer does not hold
        // are pressed around it, those it holds without the flag are lifted around it.
        setLock(XK_Caps_Lock, (e.flags & X11KeyMap::capsLockFlag) != 0);
        std::vector<KeyCode> added, lifted;
        for (const auto& m : X11KeyMap::modifiers) {
            auto codes = modifierKeycodes(m);
            bool wanted = (e.flags & m.flag) != 0;
            bool held = std::any_of(codes.begin(), codes.end(), [&](KeyCode c) { return keysDown.count(c) > 0; });
            if (wanted && !held && !codes.empty()) added.push_back(codes.front());
            if (!wanted && held)
                for (KeyCode c : codes)
                    if (keysDown.count(c)) lifted.push_back(c);
        }
        // A symbol on the key's second level: the Mac's keypad always gives digits, so Num Lock
        // goes on for it; anything else takes Shift.
        if (stroke->level == 1) {
            if (IsKeypadKey(key->keysym)) setLock(XK_Num_Lock, true);
            else if (!(e.flags & X11KeyMap::shiftFlag))
                if (auto shift = find(XK_Shift_L)) added.push_back(shift->code);
        }
        for (KeyCode c : lifted) post(c, false);
        for (KeyCode c : added) post(c, true);
        press(stroke->code, true);
        for (KeyCode c : added) post(c, false);
        for (KeyCode c : lifted) post(c, true);
    }

    // Typed text comes out as itself: the modifiers the viewer holds are lifted and Caps Lock is
    // off while it is typed, and each character takes its key, with Shift where the keymap puts it
    // on the second level.
    void text(const InputEvent::Text& e) {
        std::vector<Stroke> strokes;
        char32_t previous = 0;
        for (char32_t c : codePoints(e.text)) {
            if (auto s = strokeFor(keysymFor(c, previous))) strokes.push_back(*s);
            previous = c;
        }
        if (strokes.empty()) return;
        std::vector<KeyCode> lifted;
        for (KeyCode c : keysDown)
            if (isModifier(c)) lifted.push_back(c);
        for (KeyCode c : lifted) post(c, false);
        bool capsWasOn = (lockedMods().value_or(0) & LockMask) != 0;
        if (capsWasOn) tap(XK_Caps_Lock);
        auto shift = find(XK_Shift_L);
        for (const auto& s : strokes) {
            bool shifted = s.level == 1 && shift;
            if (shifted) post(shift->code, true);
            post(s.code, true);
            post(s.code, false);
            if (shifted) post(shift->code, false);
        }
        if (capsWasOn) tap(XK_Caps_Lock);
        for (KeyCode c : lifted) post(c, true);
    }

    void inject(const InputEvent& event) {
        if (!usable()) return;
        readEvents();
        ++operation;
        std::visit(
            [this](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, InputEvent::MouseMove>) mouseMove(e);
                else if constexpr (std::is_same_v<E, InputEvent::MouseButton>) mouseButton(e);
                else if constexpr (std::is_same_v<E, InputEvent::Scroll>) scroll(e);
                else if constexpr (std::is_same_v<E, InputEvent::Key>) key(e);
                else text(e);
            },
            event.value);
        XFlush(display);
    }

    void releaseAll() {
        wheelX.reset();
        wheelY.reset();
        if (!usable()) {
            keysDown.clear();
            buttonsDown.clear();
            return;
        }
        for (KeyCode c : keysDown) post(c, false);
        for (unsigned b : buttonsDown) XTestFakeButtonEvent(display, b, False, CurrentTime);
        keysDown.clear();
        buttonsDown.clear();
        restoreSpares();
        XFlush(display);
    }
};

XTestInjector::XTestInjector(const std::string& display, Clock clock)
    : state_(std::make_unique<State>(display, std::move(clock))) {}

XTestInjector::~XTestInjector() { state_->releaseAll(); }

void XTestInjector::inject(const InputEvent& event) { state_->inject(event); }

std::uint32_t XTestInjector::displayID() const { return state_->displayID; }

void XTestInjector::setDisplayID(std::uint32_t id) {
    state_->displayID = id;
    if (state_->usable()) state_->bounds = state_->displayBounds(id);
}

std::optional<ScreenRect> XTestInjector::area() const { return state_->area; }

void XTestInjector::setArea(std::optional<ScreenRect> area) {
    state_->area = area;
    if (area) state_->bounds = *area;
    else if (state_->usable()) state_->bounds = state_->displayBounds(state_->displayID);
}

bool XTestInjector::setWindow(std::uint32_t window) {
    if (!state_->usable()) return false;
    Display* display = state_->display;
    // Climb to the window's top level, the child of the root that a window manager's frame is.
    Window w = window;
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, w, &root, &parent, &children, &count)) {
            setArea(std::nullopt);
            return false;
        }
        const XFreed<Window> held(children);
        if (parent == root || parent == None) break;
        w = parent;
    }
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, w, &a)) {
        setArea(std::nullopt);
        return false;
    }
    setArea(ScreenRect{double(a.x), double(a.y), double(a.width + 2 * a.border_width), double(a.height + 2 * a.border_width)});
    return true;
}

int XTestInjector::clickState() const { return state_->clicks.state(); }

void XTestInjector::releaseAll() { state_->releaseAll(); }

bool XTestInjector::checkPermission(const std::string& display) {
    X11Connection x(display);
    int event = 0, error = 0, major = 0, minor = 0;
    return x && XTestQueryExtension(x.get(), &event, &error, &major, &minor);
}

} // namespace ov

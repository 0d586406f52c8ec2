#include "OVHostKit/X11Displays.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "OVHostKit/ScreenSource.hpp"
#include "OVPlatform/XFreed.hpp"

namespace ov::X11Displays {

namespace {

std::string atomName(Display* d, Atom atom) {
    if (atom == None) return {};
    const XFreed<char> name(XGetAtomName(d, atom));
    return name ? std::string(name.get()) : std::string();
}

} // namespace

// The screen's active RandR monitors; without RandR (or without any monitor) the whole screen,
// named by its root window.
std::vector<Monitor> monitors(Display* d) {
    std::vector<Monitor> list;
    Window root = DefaultRootWindow(d);
    int event = 0, error = 0, major = 0, minor = 0;
    if (XRRQueryExtension(d, &event, &error) && XRRQueryVersion(d, &major, &minor) && (major > 1 || minor >= 5)) {
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(d, root, True, &count);
        XRRScreenResources* resources = info && count > 0 ? XRRGetScreenResourcesCurrent(d, root) : nullptr;
        for (int i = 0; info && i < count; ++i) {
            const XRRMonitorInfo& m = info[i];
            Monitor monitor;
            monitor.id = static_cast<std::uint32_t>(m.noutput > 0 ? m.outputs[0] : m.name);
            monitor.x = m.x, monitor.y = m.y, monitor.width = m.width, monitor.height = m.height;
            monitor.primary = m.primary != 0;
            if (m.noutput > 0 && resources) {
                if (XRROutputInfo* output = XRRGetOutputInfo(d, resources, m.outputs[0])) {
                    monitor.name.assign(output->name, static_cast<std::size_t>(std::max(output->nameLen, 0)));
                    XRRFreeOutputInfo(output);
                }
            }
            if (monitor.name.empty()) monitor.name = atomName(d, m.name);
            if (monitor.width > 0 && monitor.height > 0) list.push_back(std::move(monitor));
        }
        if (resources) XRRFreeScreenResources(resources);
        if (info) XRRFreeMonitors(info);
    }
    if (list.empty()) {
        Screen* screen = DefaultScreenOfDisplay(d);
        if (screen && WidthOfScreen(screen) > 0 && HeightOfScreen(screen) > 0)
            list.push_back({static_cast<std::uint32_t>(root), 0, 0, WidthOfScreen(screen), HeightOfScreen(screen), true, {}});
    }
    return list;
}

const Monitor* mainOf(const std::vector<Monitor>& list) {
    for (const auto& m : list)
        if (m.primary) return &m;
    return list.empty() ? nullptr : &list.front();
}

// The display with that ID, else the main one, else none.
const Monitor* pick(const std::vector<Monitor>& list, std::optional<std::uint32_t> id) {
    if (id) {
        for (const auto& m : list)
            if (m.id == *id) return &m;
    }
    return mainOf(list);
}

// maxWidth scaling (integer division) and even sizes.
std::pair<int, int> scaled(int width, int height, std::optional<int> maxWidth) {
    if (maxWidth && *maxWidth < width && width > 0) {
        height = static_cast<int>(static_cast<std::int64_t>(height) * *maxWidth / width);
        width = *maxWidth;
    }
    return {std::max(width, 0) / 2 * 2, std::max(height, 0) / 2 * 2};
}

// A connection to $DISPLAY; an empty or missing $DISPLAY is no display at all.
std::unique_ptr<X11Connection> openDisplay() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    auto connection = std::make_unique<X11Connection>(name);
    if (!*connection) return nullptr;
    return connection;
}

// The extension capture is missing, or none.
std::optional<std::string> missingExtension(Display* d, bool window) {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(d, &event, &error)) return "DAMAGE";
    if (!XFixesQueryExtension(d, &event, &error) || !XFixesQueryVersion(d, &major, &minor) || major < 2) return "XFIXES 2";
    if (window) {
        if (!XCompositeQueryExtension(d, &event, &error)) return "Composite";
        XCompositeQueryVersion(d, &major, &minor);
        if (major == 0 && minor < 2) return "Composite 0.2";
    }
    return std::nullopt;
}

void requireExtensions(Display* d, bool window) {
    if (auto missing = missingExtension(d, window)) throw CaptureError("the X server has no " + *missing + " extension");
}

std::optional<ScreenRect> windowRect(Display* d, Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, w, a.root, 0, 0, &x, &y, &child)) return std::nullopt;
    return ScreenRect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(a.width), static_cast<double>(a.height)};
}

} // namespace ov::X11Displays

namespace ov {

using namespace X11Displays;

namespace {

constexpr int minListedWidth = 120;    // smaller windows are not offered to a viewer
constexpr int minListedHeight = 80;
constexpr std::size_t maxDisplays = 16;

struct Atoms {
    Atom clientList, clientListStacking, pid, wmState, windowType, typeNormal, typeDialog, state, stateHidden, wmName, utf8;
    explicit Atoms(Display* d) {
        const char* names[] = {"_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING", "_NET_WM_PID", "WM_STATE",
                               "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG",
                               "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_NAME", "UTF8_STRING"};
        Atom atoms[std::size(names)] = {};
        XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
        clientList = atoms[0], clientListStacking = atoms[1], pid = atoms[2], wmState = atoms[3], windowType = atoms[4];
        typeNormal = atoms[5], typeDialog = atoms[6], state = atoms[7], stateHidden = atoms[8], wmName = atoms[9];
        utf8 = atoms[10];
    }
};

// A window's property as XGetWindowProperty gives it, freed with it; none when the request fails.
// Its items are longs for format 32 (as Xlib gives them), bytes for format 8.
struct Property {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    XFreed<unsigned char> data;
};

std::optional<Property> readProperty(Display* d, Window w, Atom name, Atom type) {
    Property p;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, name, 0, 4096, False, type, &p.type, &p.format, &p.count, &after, &data) != Success)
        return std::nullopt;
    p.data.reset(data);
    return p;
}

// A property of 32-bit items (windows, atoms, cardinals); none when the window has no such
// property of that type.
std::optional<std::vector<unsigned long>> longs(Display* d, Window w, Atom name, Atom type) {
    auto p = readProperty(d, w, name, type);
    if (!p || p->type != type || p->format != 32) return std::nullopt;
    auto* items = reinterpret_cast<unsigned long*>(p->data.get());
    return std::vector<unsigned long>(items, items + p->count);
}

std::optional<std::string> utf8Property(Display* d, Window w, Atom name, Atom utf8) {
    auto p = readProperty(d, w, name, utf8);
    if (!p || p->type != utf8 || p->format != 8 || !p->data) return std::nullopt;
    return std::string(reinterpret_cast<char*>(p->data.get()), p->count);
}

// WM_NAME in whatever encoding it was set (STRING, COMPOUND_TEXT, UTF8_STRING), as UTF-8.
std::optional<std::string> wmName(Display* d, Window w) {
    XTextProperty property{};
    if (!XGetWMName(d, w, &property) || !property.value) return std::nullopt;
    const XFreed<unsigned char> value(property.value);
    std::optional<std::string> text;
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(d, &property, &list, &count) >= Success && list && count > 0) {
        std::string joined;
        for (int i = 0; i < count; ++i) joined += list[i];
        text = std::move(joined);
    } else {
        text.emplace(reinterpret_cast<char*>(property.value), property.nitems);
    }
    if (list) XFreeStringList(list);
    return text;
}

// The application name of WM_CLASS: its class ("Firefox"), else its instance, else "?".
std::string appName(Display* d, Window w) {
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) return "?";
    const XFreed<char> instance(hint.res_name), className(hint.res_class);
    return className && *className ? className.get() : instance && *instance ? instance.get() : "?";
}

std::vector<Window> children(Display* d, Window w) {
    Window root = 0, parent = 0, *list = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &list, &count)) return {};
    const XFreed<Window> held(list);
    return held ? std::vector<Window>(list, list + count) : std::vector<Window>();
}

// The client window inside a top-level window of the tree: the one a window manager marked with
// WM_STATE (the top-level itself or one of its descendants, two levels down), else the top-level.
Window clientOf(Display* d, Window top, Atom wmState) {
    auto marked = [&](Window w) { return longs(d, w, wmState, wmState).has_value(); };
    if (marked(top)) return top;
    for (Window child : children(d, top)) {
        if (marked(child)) return child;
        for (Window grandchild : children(d, child))
            if (marked(grandchild)) return grandchild;
    }
    return top;
}

// The top-level windows front to back: the window manager's list when it keeps one, else the
// children of the root window.
std::vector<Window> topLevels(Display* d, const Atoms& atoms) {
    Window root = DefaultRootWindow(d);
    if (auto stacking = longs(d, root, atoms.clientListStacking, XA_WINDOW); stacking && !stacking->empty())
        return {stacking->rbegin(), stacking->rend()}; // bottom to top as kept
    if (auto clients = longs(d, root, atoms.clientList, XA_WINDOW); clients && !clients->empty())
        return {clients->begin(), clients->end()};
    std::vector<Window> list;
    auto tree = children(d, root);
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, *it, &a) || a.override_redirect) continue; // menus, tooltips, pop-ups
        list.push_back(clientOf(d, *it, atoms.wmState));
    }
    return list;
}

// A normal application window as a window manager would stack it in its ordinary layer: no type
// (an application window), or the normal or dialog type; not minimised.
bool isNormalWindow(Display* d, Window w, const Atoms& atoms) {
    if (auto types = longs(d, w, atoms.windowType, XA_ATOM); types && !types->empty()) {
        Atom type = (*types)[0];
        if (type != atoms.typeNormal && type != atoms.typeDialog) return false;
    }
    if (auto states = longs(d, w, atoms.state, XA_ATOM)) {
        if (std::find(states->begin(), states->end(), atoms.stateHidden) != states->end()) return false;
    }
    return true;
}

} // namespace

std::vector<WindowInfo> ScreenSource::appWindows() {
    auto x = openDisplay();
    if (!x) return {};
    Display* d = x->get();
    Atoms atoms(d);
    auto self = static_cast<unsigned long>(::getpid());
    std::vector<WindowInfo> list;
    for (Window w : topLevels(d, atoms)) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.override_redirect) continue;
        if (a.width < minListedWidth || a.height < minListedHeight) continue;
        if (!isNormalWindow(d, w, atoms)) continue;
        if (auto pid = longs(d, w, atoms.pid, XA_CARDINAL); pid && !pid->empty() && (*pid)[0] == self) continue;
        if (std::any_of(list.begin(), list.end(), [&](const WindowInfo& i) { return i.id == w; })) continue;
        WindowInfo info;
        info.id = static_cast<std::uint32_t>(w);
        info.app = appName(d, w);
        auto title = utf8Property(d, w, atoms.wmName, atoms.utf8);
        if (!title) title = wmName(d, w);
        info.title = title.value_or("");
        list.push_back(std::move(info));
    }
    if (!*x) return {};
    return list;
}

std::optional<ScreenRect> ScreenSource::frame(std::uint32_t windowID) {
    auto x = openDisplay();
    if (!x || windowID == 0) return std::nullopt;
    return windowRect(x->get(), windowID);
}

std::pair<int, int> ScreenSource::currentSize(std::optional<int> maxWidth, std::optional<std::uint32_t> displayID) {
    auto x = openDisplay();
    if (!x) return {0, 0};
    auto list = monitors(x->get());
    const Monitor* monitor = pick(list, displayID);
    if (!monitor) return {0, 0};
    return scaled(monitor->width, monitor->height, maxWidth);
}

std::vector<DisplayInfo> ScreenSource::displays() {
    auto x = openDisplay();
    if (!x) return {};
    auto list = monitors(x->get());
    std::stable_partition(list.begin(), list.end(), [main = mainOf(list)->id](const Monitor& m) { return m.id == main; });
    std::vector<DisplayInfo> result;
    for (const auto& m : list) {
        if (result.size() == maxDisplays) break;
        DisplayInfo info;
        info.id = m.id;
        info.width = static_cast<std::uint16_t>(std::clamp(m.width, 0, 65535));
        info.height = static_cast<std::uint16_t>(std::clamp(m.height, 0, 65535));
        info.name = m.name.empty() ? "Display " + std::to_string(m.id) : m.name;
        result.push_back(std::move(info));
    }
    return result;
}

std::optional<std::uint32_t> ScreenSource::mainDisplayID() {
    auto x = openDisplay();
    if (!x) return std::nullopt;
    auto list = monitors(x->get());
    const Monitor* monitor = mainOf(list);
    if (!monitor) return std::nullopt;
    return monitor->id;
}

bool ScreenSource::captureAllowed() {
    auto x = openDisplay();
    return x && !missingExtension(x->get(), true) && !monitors(x->get()).empty();
}

} // namespace ov

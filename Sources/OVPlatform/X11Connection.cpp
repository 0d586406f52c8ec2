#include "OVPlatform/X11Connection.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <X11/Xlib.h>

namespace ov {

// The open connections, so that the process-wide handlers find the owner of a display. Taken by
// whichever thread opens or closes a connection or runs into an error on one.
struct X11Connection::Handlers {
    // Never destroyed: a thread still opening or closing a display while the process exits must
    // not find them gone.
    static std::mutex& lock() {
        static auto* m = new std::mutex;
        return *m;
    }
    static std::vector<X11Connection*>& open() {
        static auto* connections = new std::vector<X11Connection*>;
        return *connections;
    }
    static X11Connection* owner(Display* display) {
        for (auto* c : open())
            if (c->display_ == display) return c;
        return nullptr;
    }

    static int onError(Display* display, XErrorEvent* event) {
        std::lock_guard guard(lock());
        if (auto* c = owner(display)) {
            c->errors_.fetch_add(1, std::memory_order_relaxed);
            c->lastError_.store(event->error_code, std::memory_order_relaxed);
        }
        return 0;
    }
    static int onIOError(Display* display) {
        std::lock_guard guard(lock());
        if (auto* c = owner(display)) c->lost_.store(true, std::memory_order_relaxed);
        return 0; // Xlib goes on to the connection's exit handler
    }
    // Instead of exit(): Xlib has marked the display broken, so later calls return at once. It
    // holds the display's user lock when it gets here; let go of it, so that closing the
    // connection from another thread does not wait for it forever.
    static void onIOErrorExit(Display* display, void*) { XUnlockDisplay(display); }

    static void install() {
        static std::once_flag once;
        std::call_once(once, [] {
            XSetErrorHandler(onError);
            XSetIOErrorHandler(onIOError);
        });
    }
};

X11Connection::X11Connection(const std::string& name) {
    Handlers::install();
    display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display_) return;
    XSetIOErrorExitHandler(display_, Handlers::onIOErrorExit, nullptr);
    std::lock_guard guard(Handlers::lock());
    Handlers::open().push_back(this);
}

X11Connection::~X11Connection() {
    if (!display_) return;
    XCloseDisplay(display_); // on a lost connection it only frees what Xlib holds
    std::lock_guard guard(Handlers::lock());
    std::erase(Handlers::open(), this);
}

} // namespace ov

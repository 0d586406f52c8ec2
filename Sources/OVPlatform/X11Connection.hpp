#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct _XDisplay;

namespace ov {

// One Xlib connection, used by one thread or queue at a time. Xlib's default handlers end the
// process on a protocol error (a window that vanished between two requests) and on a lost
// connection (the X server stopped); every connection of this program goes through this owner,
// which replaces them once for the whole process: a protocol error is counted on its connection
// and the request that caused it fails, a lost connection is marked lost and every later call on
// it returns at once without talking to the server.
class X11Connection {
public:
    // Opens the display named (empty: $DISPLAY). Check with the bool operator whether it opened.
    explicit X11Connection(const std::string& name = {});
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    // The connection, for the X11 code of the file that owns this object; null when it did not open.
    _XDisplay* get() const { return display_; }
    explicit operator bool() const { return display_ != nullptr && !lost(); }

    bool lost() const { return lost_.load(std::memory_order_relaxed); }
    // Protocol errors received so far, and the error code of the latest (0 before the first).
    std::uint64_t errorCount() const { return errors_.load(std::memory_order_relaxed); }
    int lastError() const { return lastError_.load(std::memory_order_relaxed); }

    struct Handlers;

private:
    friend struct Handlers;
    _XDisplay* display_ = nullptr;
    std::atomic<bool> lost_{false};
    std::atomic<std::uint64_t> errors_{0};
    std::atomic<int> lastError_{0};
};

} // namespace ov

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OVCore/SerialQueue.hpp"

namespace ov {

class X11Connection;

// The desktop's text clipboard (on X11 the CLIPBOARD selection), read and written as UTF-8.
//
// Lives on the queue that owns the connection and takes no lock. Setting text makes this
// program the clipboard's owner: other programs then ask us for it, and those requests are
// answered whenever any of the calls below runs, so the owner has answerOn() call
// processEvents() whenever the connection's file descriptor becomes readable (and the 0.5 s
// poll's changeCount() answers what other code on the connection read in between). Requests
// are picked out of the connection's event queue by window, so the connection can serve other
// code on the same queue too.
class Pasteboard {
public:
    // Largest text read from another program; a bigger one reads as no text rather than a
    // truncated one.
    static constexpr std::size_t maxReadBytes = 16u << 20;
    // How long a read waits for the owner's next answer before it gives up.
    static constexpr int defaultReadTimeoutMs = 1000;

    // Throws OVError::invalid("clipboard") when the connection is not open or has no XFixes.
    explicit Pasteboard(X11Connection& connection);
    ~Pasteboard();
    Pasteboard(const Pasteboard&) = delete;
    Pasteboard& operator=(const Pasteboard&) = delete;

    // Goes up by one each time the clipboard's owner changes, including when this object sets
    // text; starts at 0. A caller that sets text and reads the count right after knows that the
    // change was its own.
    std::int64_t changeCount();
    // The clipboard's text: ours when we own it, else asked from the owner and waited for (at
    // most readTimeoutMs without an answer, one wait per piece of a large text). None when
    // nobody owns the clipboard, the owner has no text, does not answer, or sends more than
    // maxReadBytes. Bytes that are not UTF-8 become U+FFFD.
    std::optional<std::string> text();
    // Makes the text the clipboard's, owned by us until another program takes it. False when
    // the server did not give us the selection.
    bool setText(std::string_view text);

    // Answers the requests of other programs and counts owner changes that arrived.
    void processEvents();
    // The connection's descriptor, to wait on for readability.
    int fileDescriptor() const;
    // Answers other programs as soon as they ask: processEvents() on queue, the queue that owns
    // the connection, each time the connection's descriptor becomes readable, until the handle
    // goes (before this object does) or the connection is lost. An inactive handle when the
    // connection is not open.
    Timer answerOn(SerialQueue& queue);

    void setReadTimeoutMs(int ms) { readTimeoutMs_ = ms; }

    struct State; // the hidden window, the atoms and the transfers in progress (X11Clipboard.cpp)

private:
    std::unique_ptr<State> state_;
    int readTimeoutMs_ = defaultReadTimeoutMs;
};

} // namespace ov

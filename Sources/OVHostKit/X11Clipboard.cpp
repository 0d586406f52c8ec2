#include "OVHostKit/Pasteboard.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <list>
#include <vector>

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "OVCore/OVClock.hpp"
#include "OVCore/OVError.hpp"
#include "OVCore/Text.hpp"
#include "OVPlatform/X11Connection.hpp"
#include "OVPlatform/XFreed.hpp"

namespace ov {

namespace {

// Largest property written at once; a longer text goes in pieces of this size (the INCR
// protocol), as a reader that reads one property at a time would not get more past the server's
// request size limit anyway.
constexpr std::size_t maxPieceBytes = 256 * 1024;
// A large text whose reader stops taking pieces for this long is given up.
constexpr std::uint64_t stalledTransferNs = 5'000'000'000;
// Large texts handed out at once; a new reader past this takes the place of the one that has
// waited longest for its next piece.
constexpr std::size_t maxOutgoing = 64;
// However the owner paces its pieces, one read ends within this.
constexpr std::uint64_t maxReadNs = 10'000'000'000;

std::string latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// STRING is Latin-1: code points above U+00FF become "?". The text is valid UTF-8.
std::string utf8ToLatin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (length == 2 && i + 1 < text.size()) {
            unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            out += cp <= 0xFF ? static_cast<char>(cp) : '?';
        } else {
            out += length == 1 ? static_cast<char>(c) : '?';
        }
        i += length;
    }
    return out;
}

} // namespace

struct Pasteboard::State {
    X11Connection& connection;
    Display* d = nullptr;
    Window window = None;
    int fixesEventBase = 0;
    std::size_t pieceBytes = maxPieceBytes;

    Atom clipboard = None, targets = None, utf8 = None, textAtom = None, incr = None, timestamp = None;
    // Where owners put what we ask for: one of a few names, the next after a read that went
    // wrong, so that pieces an owner still sends for it cannot mix into the next read.
    Atom received = None;
    Atom receivedNames[4] = {};
    std::size_t receivedIndex = 0;
    Atom clock = None; // appended to for a server timestamp

    bool owning = false;
    std::shared_ptr<const std::string> owned;  // shared with the large transfers of it
    std::shared_ptr<const std::string> latin1; // the same as STRING, made when first asked for
    Time ownedSince = CurrentTime;
    std::int64_t count = 0;

    // A large text going to another program piece by piece: the next piece is written when the
    // reader deletes the previous one.
    struct Outgoing {
        Window requestor;
        Atom property;
        Atom type;
        std::shared_ptr<const std::string> data;
        std::size_t offset = 0;
        std::uint64_t lastNs = 0;
        long savedMask = NoEventMask; // what this connection selected on the reader's window before
    };
    std::list<Outgoing> outgoing;
    // Readers whose transfer ended, for a while: their last property notices are still on the
    // way and are taken out of the connection's queue here rather than left in it.
    struct Finished {
        Window requestor;
        Atom property;
        std::uint64_t atNs;
    };
    std::vector<Finished> finished;

    explicit State(X11Connection& c) : connection(c), d(c.get()) {}

    // Events for this object: those of the hidden window, the clipboard's owner changes, and
    // property deletions on the windows of readers of a large text. Called by Xlib with its lock
    // held: no Xlib calls in here.
    static Bool isOurs(Display*, XEvent* e, XPointer arg) {
        auto* s = reinterpret_cast<State*>(arg);
        if (e->type == s->fixesEventBase + XFixesSelectionNotify)
            return reinterpret_cast<XFixesSelectionNotifyEvent*>(e)->window == s->window;
        if (e->xany.window == s->window) return True;
        if (e->type == PropertyNotify) {
            const XPropertyEvent& p = e->xproperty;
            for (const auto& o : s->outgoing)
                if (o.requestor == p.window && o.property == p.atom) return True;
            for (const auto& f : s->finished)
                if (f.requestor == p.window && f.property == p.atom) return True;
        }
        return False;
    }

    // Takes our events until match accepts one (true) or timeoutMs passes without (false);
    // every other event of ours is handled on the way. A negative timeout only drains.
    bool waitFor(const std::function<bool(const XEvent&)>& match, int timeoutMs) {
        std::uint64_t deadlineNs = OVClock::nowNs() + static_cast<std::uint64_t>(std::max(timeoutMs, 0)) * 1'000'000;
        for (;;) {
            if (!connection) return false;
            XEvent e;
            while (XCheckIfEvent(d, &e, isOurs, reinterpret_cast<XPointer>(this))) {
                if (match && match(e)) return true;
                handle(e);
            }
            std::uint64_t now = OVClock::nowNs();
            if (timeoutMs < 0 || now >= deadlineNs) return false;
            // Short waits: another reader of the connection may have queued our events already.
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<std::uint64_t>((deadlineNs - now) / 1'000'000 + 1, 50)));
        }
    }

    void handle(XEvent& e) {
        if (e.type == fixesEventBase + XFixesSelectionNotify) {
            auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(e);
            if (n.selection != clipboard) return;
            // Our own taking of the clipboard was counted when we set the text.
            if (n.subtype == XFixesSetSelectionOwnerNotify && n.owner == window) return;
            ++count;
        } else if (e.type == SelectionClear) {
            // A clear stamped before our latest taking of the clipboard is about an earlier one.
            const auto& c = e.xselectionclear;
            if (c.selection == clipboard && c.window == window && (c.time == CurrentTime || c.time >= ownedSince)) {
                owning = false;
                owned.reset();
                latin1.reset();
            }
        } else if (e.type == SelectionRequest) {
            answer(e.xselectionrequest);
        } else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
            continueOutgoing(e.xproperty.window, e.xproperty.atom);
        }
        // Anything else of ours (answers that came after a read gave up) is stale.
    }

    void answer(const XSelectionRequestEvent& r) {
        XSelectionEvent n{};
        n.type = SelectionNotify;
        n.display = d;
        n.requestor = r.requestor;
        n.selection = r.selection;
        n.target = r.target;
        n.time = r.time;
        n.property = None; // refused unless set below
        Atom property = r.property == None ? r.target : r.property; // obsolete readers name none
        bool current = r.time == CurrentTime || r.time >= ownedSince;
        if (owning && owned && r.selection == clipboard && r.owner == window && current) {
            if (r.target == targets) {
                long list[] = {static_cast<long>(targets), static_cast<long>(timestamp), static_cast<long>(utf8),
                               static_cast<long>(textAtom), static_cast<long>(XA_STRING)};
                XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list), static_cast<int>(std::size(list)));
                n.property = property;
            } else if (r.target == timestamp) {
                long since = static_cast<long>(ownedSince);
                XChangeProperty(d, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&since), 1);
                n.property = property;
            } else if (r.target == utf8 || r.target == textAtom || r.target == XA_STRING) {
                bool asLatin1 = r.target == XA_STRING;
                Atom type = asLatin1 ? XA_STRING : utf8;
                if (asLatin1 && !latin1) latin1 = std::make_shared<const std::string>(utf8ToLatin1(*owned));
                auto data = asLatin1 ? latin1 : owned;
                std::erase_if(outgoing, [&](const Outgoing& o) { return o.requestor == r.requestor && o.property == property; });
                if (data->size() > pieceBytes) {
                    if (outgoing.size() >= maxOutgoing) {
                        finish(std::min_element(outgoing.begin(), outgoing.end(),
                                                [](const Outgoing& a, const Outgoing& b) { return a.lastNs < b.lastNs; }));
                    }
                    // Announce the size, then hand out pieces as the reader deletes them. Other
                    // code on this connection may watch the same window: add to its mask.
                    long savedMask = NoEventMask;
                    auto same = std::find_if(outgoing.begin(), outgoing.end(), [&](const Outgoing& o) { return o.requestor == r.requestor; });
                    if (same != outgoing.end()) {
                        savedMask = same->savedMask;
                    } else {
                        XWindowAttributes attributes;
                        if (XGetWindowAttributes(d, r.requestor, &attributes)) savedMask = attributes.your_event_mask;
                    }
                    XSelectInput(d, r.requestor, savedMask | PropertyChangeMask);
                    long size = static_cast<long>(data->size());
                    XChangeProperty(d, r.requestor, property, incr, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(&size), 1);
                    outgoing.push_back({r.requestor, property, type, std::move(data), 0, OVClock::nowNs(), savedMask});
                    n.property = property;
                } else {
                    XChangeProperty(d, r.requestor, property, type, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
                    n.property = property;
                }
            }
        }
        XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&n));
        XFlush(d);
    }

    void continueOutgoing(Window requestor, Atom property) {
        auto it = std::find_if(outgoing.begin(), outgoing.end(),
                               [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
        if (it == outgoing.end()) return;
        // After the last piece, an empty one says the text is complete.
        std::size_t n = std::min(pieceBytes, it->data->size() - it->offset);
        XChangeProperty(d, requestor, property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
        it->offset += n;
        it->lastNs = OVClock::nowNs();
        if (n == 0) finish(it);
        XFlush(d);
    }

    void finish(std::list<Outgoing>::iterator it) {
        Window requestor = it->requestor;
        Atom property = it->property;
        long savedMask = it->savedMask;
        outgoing.erase(it);
        bool more = std::any_of(outgoing.begin(), outgoing.end(), [&](const Outgoing& o) { return o.requestor == requestor; });
        if (!more) XSelectInput(d, requestor, savedMask);
        finished.push_back({requestor, property, OVClock::nowNs()});
    }

    void dropStalled() {
        std::uint64_t now = OVClock::nowNs();
        for (auto it = outgoing.begin(); it != outgoing.end();) {
            auto next = std::next(it);
            if (now - it->lastNs > stalledTransferNs) finish(it);
            it = next;
        }
        std::erase_if(finished, [&](const Finished& f) { return now - f.atNs > stalledTransferNs; });
    }

    // The server's time now, from the notification of a change to our own window.
    Time serverTime(int timeoutMs) {
        XChangeProperty(d, window, clock, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(d);
        Time t = CurrentTime;
        waitFor(
            [&](const XEvent& e) {
                if (e.type != PropertyNotify || e.xproperty.atom != clock) return false;
                t = e.xproperty.time;
                return true;
            },
            timeoutMs);
        return t;
    }

    // One property of our window, deleted as it is read; none when it is missing or longer than
    // maxReadBytes.
    struct Property {
        Atom type = None;
        std::string bytes;
    };
    std::optional<Property> take() {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        long units = static_cast<long>(maxReadBytes / 4 + 1);
        if (XGetWindowProperty(d, window, received, 0, units, True, AnyPropertyType, &type, &format, &items, &after, &data) !=
            Success)
            return std::nullopt;
        const XFreed<unsigned char> held(data);
        std::optional<Property> p;
        if (type != None && after == 0) {
            // Xlib hands 32-bit items as longs.
            std::size_t itemBytes = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
            p = Property{type, std::string(reinterpret_cast<const char*>(data), items * itemBytes)};
        }
        if (after != 0) XDeleteProperty(d, window, received);
        return p;
    }

    // Asks the owner for the clipboard as target and waits for it, pieces included.
    std::optional<Property> convert(Atom target, int timeoutMs) {
        auto p = convertInto(target, timeoutMs);
        if (!p) {
            XDeleteProperty(d, window, received);
            receivedIndex = (receivedIndex + 1) % std::size(receivedNames);
            received = receivedNames[receivedIndex];
        }
        return p;
    }
    std::optional<Property> convertInto(Atom target, int timeoutMs) {
        std::uint64_t giveUpNs = OVClock::nowNs() + maxReadNs;
        Time t = serverTime(timeoutMs);
        XDeleteProperty(d, window, received);
        XConvertSelection(d, clipboard, target, received, window, t);
        XFlush(d);
        Atom answered = None;
        bool gotAnswer = waitFor(
            [&](const XEvent& e) {
                if (e.type != SelectionNotify || e.xselection.selection != clipboard) return false;
                if (t != CurrentTime && e.xselection.time != t) return false; // a late answer to an earlier read
                answered = e.xselection.property;
                return true;
            },
            timeoutMs);
        if (!gotAnswer || answered == None) return std::nullopt;
        auto first = take();
        if (!first || first->type != incr) return first;
        // A large text: every new value of the property is the next piece, an empty one the end.
        Property whole{None, {}};
        for (;;) {
            bool piece = waitFor(
                [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.atom == received && e.xproperty.state == PropertyNewValue;
                },
                timeoutMs);
            if (!piece || OVClock::nowNs() > giveUpNs) return std::nullopt;
            auto p = take();
            if (!p) return std::nullopt;
            if (p->bytes.empty()) return whole;
            whole.type = p->type;
            if (whole.bytes.size() + p->bytes.size() > maxReadBytes) {
                // Too big: the rest is not read; the owner gives up on its own.
                return std::nullopt;
            }
            whole.bytes += p->bytes;
        }
    }
};

Pasteboard::Pasteboard(X11Connection& connection) : state_(std::make_unique<State>(connection)) {
    State& s = *state_;
    int errorBase = 0;
    if (!connection || !XFixesQueryExtension(s.d, &s.fixesEventBase, &errorBase)) throw OVError::invalid("clipboard");
    s.clipboard = XInternAtom(s.d, "CLIPBOARD", False);
    s.targets = XInternAtom(s.d, "TARGETS", False);
    s.utf8 = XInternAtom(s.d, "UTF8_STRING", False);
    s.textAtom = XInternAtom(s.d, "TEXT", False);
    s.incr = XInternAtom(s.d, "INCR", False);
    s.timestamp = XInternAtom(s.d, "TIMESTAMP", False);
    for (std::size_t i = 0; i < std::size(s.receivedNames); ++i)
        s.receivedNames[i] = XInternAtom(s.d, ("OV_CLIPBOARD_" + std::to_string(i)).c_str(), False);
    s.received = s.receivedNames[0];
    s.clock = XInternAtom(s.d, "OV_CLIPBOARD_TIME", False);
    long maxRequest = XExtendedMaxRequestSize(s.d);
    if (maxRequest == 0) maxRequest = XMaxRequestSize(s.d);
    // Room for the request's own header next to the data.
    s.pieceBytes = std::min(maxPieceBytes, static_cast<std::size_t>(std::max(maxRequest * 4 - 1024, 4096L)));

    // A window nobody sees, to own the selection and receive what owners send us.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = PropertyChangeMask;
    s.window = XCreateWindow(s.d, DefaultRootWindow(s.d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                             CWOverrideRedirect | CWEventMask, &attributes);
    XFixesSelectSelectionInput(s.d, s.window, s.clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(s.d, False);
}

Pasteboard::~Pasteboard() {
    State& s = *state_;
    if (s.connection && s.window != None) {
        while (!s.outgoing.empty()) s.finish(s.outgoing.begin());
        XDestroyWindow(s.d, s.window);
        XFlush(s.d);
    }
}

std::int64_t Pasteboard::changeCount() {
    // A round trip first, so that every change made before this call is counted.
    if (state_->connection) XSync(state_->d, False);
    processEvents();
    return state_->count;
}

std::optional<std::string> Pasteboard::text() {
    State& s = *state_;
    processEvents();
    if (!s.connection) return std::nullopt;
    Window owner = XGetSelectionOwner(s.d, s.clipboard);
    if (owner == None) return std::nullopt;
    if (owner == s.window && s.owning) return *s.owned;
    if (auto p = s.convert(s.utf8, readTimeoutMs_)) {
        if (p->type == XA_STRING) return latin1ToUtf8(p->bytes);
        return Text::decodeLenient(Text::bytes(p->bytes));
    }
    if (auto p = s.convert(XA_STRING, readTimeoutMs_)) {
        if (p->type == s.utf8) return Text::decodeLenient(Text::bytes(p->bytes));
        return latin1ToUtf8(p->bytes);
    }
    return std::nullopt;
}

bool Pasteboard::setText(std::string_view text) {
    State& s = *state_;
    processEvents();
    if (!s.connection) return false;
    Time t = s.serverTime(readTimeoutMs_);
    XSetSelectionOwner(s.d, s.clipboard, s.window, t);
    if (XGetSelectionOwner(s.d, s.clipboard) != s.window) return false;
    s.owning = true;
    s.owned = std::make_shared<const std::string>(text);
    s.latin1.reset();
    s.ownedSince = t;
    ++s.count;
    return true;
}

void Pasteboard::processEvents() {
    state_->waitFor(nullptr, -1);
    state_->dropStalled();
}

int Pasteboard::fileDescriptor() const { return state_->d ? ConnectionNumber(state_->d) : -1; }

Timer Pasteboard::answerOn(SerialQueue& queue) {
    const int fd = fileDescriptor();
    if (fd < 0) return {};
    return queue.whenReadable(fd, [this] {
        processEvents();
        return static_cast<bool>(state_->connection); // a lost server's descriptor stays readable for ever
    });
}

} // namespace ov

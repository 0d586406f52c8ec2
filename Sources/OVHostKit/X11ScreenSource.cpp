#include "OVHostKit/ScreenSource.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include "OVPlatform/FFmpegHandles.hpp"

extern "C" {
#include <libavutil/opt.h>
}
#include "OVCore/OVClock.hpp"
#include "OVCore/OVError.hpp"
#include "OVHostKit/PulseAudioCapture.hpp"
#include "OVHostKit/RGBToYUV.hpp"
#include "OVPlatform/X11Connection.hpp"
#include "OVPlatform/XFreed.hpp"
#include "OVHostKit/X11Displays.hpp"
#include "OVHostKit/X11PointerOverlay.hpp"

namespace ov {

using namespace X11Displays;

namespace {

constexpr int minWindowSide = 64;      // a window source is never smaller
constexpr int conversionThreads = 4;    // slices of the colour conversion
constexpr std::uint64_t monitorCheckNs = 1'000'000'000; // how often a display source looks at its display's rectangle

bool intersects(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh) {
    return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

} // namespace

// A rectangle of a picture: columns [left, right), rows [top, bottom); empty when it has no pixel.
// What is added makes it the bounding box of both.
struct Area {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return left >= right || top >= bottom; }
    void add(Area other) {
        if (other.empty()) return;
        if (empty()) {
            *this = other;
            return;
        }
        left = std::min(left, other.left), top = std::min(top, other.top);
        right = std::max(right, other.right), bottom = std::max(bottom, other.bottom);
    }
};
constexpr Area wholeArea{0, 0, std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};

// What a source was made for: a rectangle of the screen, or a window.
struct ScreenSource::Target {
    std::string displayName;           // the X display it was found on
    std::optional<Window> window;
    std::uint32_t displayID = 0;
    int x = 0, y = 0, width = 0, height = 0; // the display's rectangle
};

// The capture connection and everything that reads and converts the picture; made, used and
// closed on the capture queue.
struct ScreenSource::Capture : std::enable_shared_from_this<ScreenSource::Capture> {
    Target target;
    PixelFormat format;
    int outWidth, outHeight;
    Handler handler;
    std::function<void(const std::exception&)> onError;

    std::unique_ptr<X11Connection> x;
    Display* d = nullptr;
    Window root = 0;
    int damageEvent = 0;
    Damage damage = 0;
    XserverRegion parts = 0;
    Pixmap pixmap = 0;  // the window's contents while it is redirected
    bool redirected = false;
    bool mapped = true;
    int sourceWidth = 0, sourceHeight = 0; // the picture read: the display's rectangle or the window's pixmap

    XShmSegmentInfo shm{};
    XImage* image = nullptr;   // the latest picture read
    Visual* visual = nullptr;  // of the picture read
    bool shareMemory = true;   // until sharing memory with the server failed
    bool shared = false;       // image lives in a segment the server writes into
    bool attached = false;     // the server has attached that segment
    AVPixelFormat imageFormat = AV_PIX_FMT_BGR0;

    ffmpeg::ScalerPtr scaler;
    ffmpeg::FramePtr in, outFrame; // reused, pointing at the X image and the picture while converting
    int scalerWidth = 0, scalerHeight = 0;
    std::vector<std::shared_ptr<PixelBuffer>> pool;
    // For each pooled picture, where it may differ from the picture read with the pointer drawn
    // now: only that part is converted again when it is reused.
    std::vector<Area> stale;
    bool readAll = true; // the image is new: every row is read, not just the changed ones
    X11PointerOverlay overlay;

    std::uint64_t nextMonitorCheckNs = 0;
    bool first = true;
    bool undelivered = false; // the latest picture read was not handed on (every pooled picture held)
    bool ended = false;
    using Pointer = X11PointerOverlay::Pointer; // in the picture read
    Pointer pointer;

    Capture(Target t, PixelFormat f, int w, int h) : target(std::move(t)), format(f), outWidth(w), outHeight(h) {}
    ~Capture() { close(); }

    void open() {
        x = std::make_unique<X11Connection>(target.displayName);
        if (!*x) throw OVError::invalid("no display");
        d = x->get();
        root = DefaultRootWindow(d);
        requireExtensions(d, target.window.has_value());
        shareMemory = XShmQueryExtension(d);
        int error = 0;
        XDamageQueryExtension(d, &damageEvent, &error);

        auto errors = x->errorCount();
        Drawable watched = root;
        if (target.window) {
            Window w = *target.window;
            XWindowAttributes a{};
            if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) throw OVError::invalid("window gone");
            XSelectInput(d, w, StructureNotifyMask);
            XCompositeRedirectWindow(d, w, CompositeRedirectAutomatic);
            redirected = true;
            XSync(d, False);
            if (x->errorCount() != errors || !namePixmap()) throw OVError::invalid("window gone");
            watched = w;
        } else {
            sourceWidth = target.width;
            sourceHeight = target.height;
        }
        damage = XDamageCreate(d, watched, XDamageReportNonEmpty);
        parts = XFixesCreateRegion(d, nullptr, 0);
        XSync(d, False);
        if (x->errorCount() != errors) {
            if (target.window) throw OVError::invalid("window gone");
            throw CaptureError("the X server refuses to report changes of the screen");
        }
        makeImage();
    }

    // What following the display or window found.
    enum class Follow {
        same,    // the picture keeps its place and size
        changed, // it has a new place or size: it is read whole
        waiting, // the window is not mapped: nothing to read until it is again
        failed,  // the capture ended
    };

    // A display that changes its rectangle (a new mode, a monitor moved) is followed: its new
    // picture is scaled to the source's size. A display that is gone ends the capture.
    Follow followMonitor() {
        auto list = monitors(d);
        auto it = std::find_if(list.begin(), list.end(), [&](const Monitor& m) { return m.id == target.displayID; });
        if (it == list.end()) {
            fail(CaptureError("the display is gone"));
            return Follow::failed;
        }
        if (it->x == target.x && it->y == target.y && it->width == target.width && it->height == target.height)
            return Follow::same;
        target.x = it->x, target.y = it->y, target.width = it->width, target.height = it->height;
        sourceWidth = target.width;
        sourceHeight = target.height;
        return remakeImage();
    }

    // The window's current contents; its size is the picture's.
    bool namePixmap() {
        Window w = *target.window;
        if (pixmap) XFreePixmap(d, pixmap);
        pixmap = 0;
        auto errors = x->errorCount();
        Pixmap p = XCompositeNameWindowPixmap(d, w);
        Window rootReturn = 0;
        int px = 0, py = 0;
        unsigned pw = 0, ph = 0, border = 0, depth = 0;
        bool ok = XGetGeometry(d, p, &rootReturn, &px, &py, &pw, &ph, &border, &depth) && x->errorCount() == errors;
        if (!ok) {
            XSync(d, False);
            return false;
        }
        pixmap = p;
        sourceWidth = static_cast<int>(pw);
        sourceHeight = static_cast<int>(ph);
        return true;
    }

    void freeImage() {
        if (!image) return;
        if (shared) {
            if (attached) {
                XShmDetach(d, &shm);
                XSync(d, False);
            }
            image->data = nullptr; // the segment is not Xlib's to free
            XDestroyImage(image);
            if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
            shm = {};
        } else {
            XDestroyImage(image);
        }
        image = nullptr;
        shared = attached = false;
    }

    static bool isRGB24(const XImage& i) {
        return i.bits_per_pixel == 32 && i.red_mask == 0xff0000 && i.green_mask == 0xff00 && i.blue_mask == 0xff;
    }
    void takeFormatOf(const XImage& i) {
        if (!isRGB24(i)) throw CaptureError("the X screen's pixel format is not 24-bit RGB");
        imageFormat = i.byte_order == LSBFirst ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_0RGB;
    }

    // The image made anew for a target that changed: changed, or failed with the reason.
    Follow remakeImage() {
        try {
            makeImage();
        } catch (const std::exception& error) {
            fail(error);
            return Follow::failed;
        }
        return Follow::changed;
    }

    // A shared-memory image of the picture's size, which the server fills without copying the
    // picture through the connection. Where memory cannot be shared with the server (another
    // host, another IPC namespace), pictures are read through the connection instead.
    void makeImage() {
        freeImage();
        readAll = true;
        Screen* screen = DefaultScreenOfDisplay(d);
        visual = DefaultVisualOfScreen(screen);
        int depth = DefaultDepthOfScreen(screen);
        if (target.window) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(d, *target.window, &a)) visual = a.visual, depth = a.depth;
        }
        if (!shareMemory) return;
        image = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                                static_cast<unsigned>(std::max(sourceWidth, 1)), static_cast<unsigned>(std::max(sourceHeight, 1)));
        if (!image) {
            shareMemory = false;
            return;
        }
        shared = true;
        try {
            takeFormatOf(*image);
        } catch (...) {
            freeImage();
            throw;
        }
        std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height);
        shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shm.shmid >= 0) {
            shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
            shm.readOnly = False;
            auto errors = x->errorCount();
            attached = shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &shm);
            XSync(d, False);
            shmctl(shm.shmid, IPC_RMID, nullptr); // gone once both sides have let go
            attached = attached && x->errorCount() == errors;
        }
        if (!attached) {
            freeImage();
            shareMemory = false;
        }
    }

    // Reads the picture at (x, y) of the drawable into image, through shared memory only the rows
    // of the area given (the others keep what they hold); false when the server refused.
    bool read(Drawable drawable, int readX, int readY, Area area) {
        if (shared) {
            int from = 0, to = sourceHeight;
            if (!readAll) from = std::max(area.top, 0), to = area.empty() ? 0 : std::min(area.bottom, sourceHeight);
            if (from >= to) return true;
            // Those rows' part of the segment, as an image of its own: the server writes at its
            // offset in the segment, with the same bytes per row.
            XImage band = *image;
            band.height = to - from;
            band.data = image->data + static_cast<std::ptrdiff_t>(from) * image->bytes_per_line;
            if (!XShmGetImage(d, drawable, &band, readX, readY + from, AllPlanes)) return false;
            readAll = false;
            return true;
        }
        XImage* got = XGetImage(d, drawable, readX, readY, static_cast<unsigned>(sourceWidth),
                                static_cast<unsigned>(sourceHeight), AllPlanes, ZPixmap);
        if (!got) return false;
        if (got->red_mask == 0 && got->green_mask == 0 && got->blue_mask == 0 && visual) {
            // A pixmap has no visual of its own: its pixels are those of the window it holds.
            got->red_mask = visual->red_mask, got->green_mask = visual->green_mask, got->blue_mask = visual->blue_mask;
        }
        if (!isRGB24(*got)) {
            XDestroyImage(got);
            throw CaptureError("the X screen's pixel format is not 24-bit RGB");
        }
        freeImage();
        image = got;
        takeFormatOf(*image);
        return true;
    }

    // When a look at the server may run: a change is read as soon as the server reports it, at
    // most fps pictures a second on average: a picture may come up to half an interval ahead of
    // its place in the schedule, as a program that paints fps times a second paints a little
    // early or late each time, but never more often than the schedule allows over time. Looks
    // that find nothing new come at most four times an interval. The fixed tick (the pointer
    // has no events) and the watch of the connection both go through here.
    SerialQueue* queue = nullptr;
    std::uint64_t intervalNs = 0;
    std::uint64_t nextPictureNs = 0; // the next picture's place in the schedule
    std::uint64_t lastLookNs = 0;
    bool lookArmed = false; // the look put off until it is due is on its way
    Timer putOff;
    Timer watch;

    // Starts the watch of the connection, beside the fixed tick of intervalNs.
    void pace(SerialQueue& on, std::uint64_t interval) {
        queue = &on;
        intervalNs = interval;
        if (ended || !x || !*x) return;
        // A descriptor of the watch's own, closed only once the watch has let go of it: the
        // connection may close before that.
        const int fd = ::dup(ConnectionNumber(d));
        if (fd < 0) return; // the fixed tick alone
        auto owned = std::shared_ptr<int>(new int(fd), [](int* f) {
            ::close(*f);
            delete f;
        });
        watch = on.whenReadable(fd, [weak = weak_from_this(), owned] {
            auto self = weak.lock();
            return self && self->serverSpoke();
        });
    }

    // Something came from the server: into Xlib's queue with it, so that the descriptor is quiet
    // again, and a look when one is due. False ends the watch (the capture ended or the server
    // is gone; the fixed tick says so).
    bool serverSpoke() {
        if (ended || !x || !*x) return false;
        XEventsQueued(d, QueuedAfterReading);
        if (!*x) return false;
        lookWhenDue();
        return true;
    }

    std::uint64_t lookDueNs() const {
        return std::max(nextPictureNs - std::min(nextPictureNs, intervalNs / 2), lastLookNs + intervalNs / 4);
    }

    void lookWhenDue() {
        const std::uint64_t now = OVClock::nowNs(), due = lookDueNs();
        if (now >= due) return tick();
        if (lookArmed || !queue) return;
        lookArmed = true;
        putOff = queue->once(due - now, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->lookArmed = false;
                self->tick();
            }
        });
    }

    void close() {
        handler = nullptr;
        onError = nullptr;
        putOff.cancel();
        watch.cancel();
        if (!x) return;
        freeImage(); // on a lost connection it only frees what this process holds
        if (*x) {
            if (damage) XDamageDestroy(d, damage);
            if (parts) XFixesDestroyRegion(d, parts);
            if (pixmap) XFreePixmap(d, pixmap);
            if (redirected) XCompositeUnredirectWindow(d, *target.window, CompositeRedirectAutomatic);
            XSync(d, False);
        }
        image = nullptr;
        x.reset();
        d = nullptr;
    }

    void fail(const std::exception& error) {
        ended = true;
        if (onError) onError(error);
    }

    // A look at the X server when one is due (lookDueNs), else the look put off until then.
    void tick() {
        if (ended || !x) return;
        if (!*x) return fail(CaptureError("the connection to the X server was lost"));
        if (OVClock::nowNs() < lookDueNs()) return lookWhenDue();
        lastLookNs = OVClock::nowNs();
        look();
        // Events read in with the replies of this look: their look comes when due, not at the
        // next tick.
        if (!ended && x && *x && XEventsQueued(d, QueuedAlready) > 0) lookWhenDue();
    }

    // One look at the X server: a picture is read, drawn over with the pointer, converted and
    // handed on only when something in it changed.
    void look() {
        bool changed = first || undelivered || !image;
        Events events = takeEvents();
        if (events.windowGone) return fail(OVError::invalid("window gone"));
        if (!*x) return fail(CaptureError("the connection to the X server was lost"));
        Area damagedArea; // of the picture read
        if (events.damaged) {
            if (auto area = takeDamage()) {
                changed = true;
                damagedArea = *area;
            }
        }
        switch (followTarget(events.resized)) {
        case Follow::same: break;
        case Follow::changed: changed = true; break;
        case Follow::waiting:
        case Follow::failed: return;
        }

        Pointer now;
        CursorImage cursor = X11PointerOverlay::readCursor(d);
        if (cursor) {
            auto placed = placePointer(*cursor);
            if (!placed) return fail(OVError::invalid("window gone"));
            now = *placed;
        }
        bool pointerChanged = !(now == pointer) && (now.shown || pointer.shown);
        if (!changed && !pointerChanged) return;

        std::uint64_t captureNs = OVClock::nowNs();
        Area changedArea; // of the picture with the pointer drawn in
        if (changed) {
            auto area = grab(damagedArea);
            if (!area) return;
            changedArea = *area;
        }
        if (pointerChanged) {
            if (pointer.shown) changedArea.add(areaOf(pointer));
            if (now.shown) changedArea.add(areaOf(now));
        }
        for (auto& area : stale) area.add(changedArea);
        first = false;
        pointer = now;
        handOver(convertWithPointer(cursor.get(), now), captureNs);
    }

    // What the events since the last tick tell of the picture.
    struct Events {
        bool damaged = false;    // the server reported changes (perhaps outside the picture)
        bool resized = false;    // the window was mapped again or took another size
        bool windowGone = false; // the window was destroyed: the events after it are not read
    };
    Events takeEvents() {
        Events events;
        Window w = target.window.value_or(0);
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == damageEvent + XDamageNotify) {
                events.damaged = true;
            } else if (target.window && e.xany.window == w) {
                if (e.type == DestroyNotify) {
                    events.windowGone = true;
                    return events;
                }
                if (e.type == UnmapNotify) mapped = false;
                if (e.type == MapNotify) mapped = events.resized = true;
                if (e.type == ConfigureNotify && (e.xconfigure.width + 2 * e.xconfigure.border_width != sourceWidth ||
                                                  e.xconfigure.height + 2 * e.xconfigure.border_width != sourceHeight))
                    events.resized = true;
            }
        }
        return events;
    }

    // The damage reported so far, taken from the server: the bounding box of its rectangles that
    // lie in the picture read, in the picture's coordinates; none when no rectangle does.
    std::optional<Area> takeDamage() {
        std::optional<Area> inside;
        XDamageSubtract(d, damage, None, parts);
        int count = 0;
        const XFreed<XRectangle> region(XFixesFetchRegion(d, parts, &count));
        const XRectangle* rects = region.get();
        int areaX = target.window ? 0 : target.x, areaY = target.window ? 0 : target.y;
        for (int i = 0; i < count; ++i)
            if (intersects(rects[i].x, rects[i].y, rects[i].width, rects[i].height, areaX, areaY, sourceWidth, sourceHeight)) {
                if (!inside) inside.emplace();
                inside->add({rects[i].x - areaX, rects[i].y - areaY, rects[i].x + rects[i].width - areaX,
                             rects[i].y + rects[i].height - areaY});
            }
        return inside;
    }

    // A window's picture follows its window while it is mapped; a display's follows its display,
    // looked at once a second.
    Follow followTarget(bool resized) {
        if (target.window) {
            if (!mapped) return Follow::waiting; // nothing to show until it is mapped again
            return resized ? followWindowSize() : Follow::same;
        }
        if (OVClock::nowNs() < nextMonitorCheckNs) return Follow::same;
        nextMonitorCheckNs = OVClock::nowNs() + monitorCheckNs;
        return followMonitor();
    }

    // The window was mapped again or resized: its new contents, at their size.
    Follow followWindowSize() {
        if (!namePixmap()) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(d, *target.window, &a)) {
                fail(OVError::invalid("window gone"));
                return Follow::failed;
            }
            return Follow::waiting; // unmapped in between: wait for it to come back
        }
        return remakeImage();
    }

    // The pointer, in the coordinates of the picture read; none when the window is gone.
    std::optional<Pointer> placePointer(const XFixesCursorImage& cursor) {
        int originX = target.x, originY = target.y;
        if (target.window) {
            Window child = 0;
            XWindowAttributes a{};
            if (!XTranslateCoordinates(d, *target.window, root, 0, 0, &originX, &originY, &child) ||
                !XGetWindowAttributes(d, *target.window, &a))
                return std::nullopt;
            originX -= a.border_width, originY -= a.border_width;
        }
        return X11PointerOverlay::place(cursor, originX, originY, sourceWidth, sourceHeight);
    }

    // Reads what changed of the picture: the area of it that is new (all of it when it was read
    // whole). None when the capture ended, or when the server refused and the picture is read
    // again, whole, at the next tick.
    std::optional<Area> grab(Area damagedArea) {
        Drawable drawable = target.window ? pixmap : root;
        int readX = target.window ? 0 : target.x, readY = target.window ? 0 : target.y;
        const bool whole = readAll || !shared;
        bool got = false;
        try {
            got = read(drawable, readX, readY, damagedArea);
        } catch (const std::exception& error) {
            fail(error);
            return std::nullopt;
        }
        if (!got) {
            undelivered = true; // read again, whole, at the next tick
            readAll = true;
            if (target.window) {
                XWindowAttributes a{};
                if (!XGetWindowAttributes(d, *target.window, &a)) fail(OVError::invalid("window gone"));
                return std::nullopt; // resized or unmapped meanwhile; the events follow
            }
            followMonitor(); // the display was made smaller or taken away since the last look
            return std::nullopt;
        }
        return whole ? wholeArea : damagedArea;
    }

    // The picture read, converted with the pointer drawn in; the picture read is left as it was.
    std::shared_ptr<PixelBuffer> convertWithPointer(const XFixesCursorImage* cursor, const Pointer& p) {
        bool drawn = cursor && p.shown;
        if (drawn) overlay.draw(pixels(), *cursor, p);
        auto picture = convert();
        if (drawn) overlay.restore(pixels(), p);
        return picture;
    }

    // A picture that found every pooled picture held is sent at the next tick.
    void handOver(const std::shared_ptr<PixelBuffer>& picture, std::uint64_t captureNs) {
        undelivered = !picture;
        if (picture) nextPictureNs = std::max(nextPictureNs, captureNs) + intervalNs;
        if (picture && handler) handler(picture, captureNs);
    }

    // The pointer's clipped rectangle in the picture read.
    Area areaOf(const Pointer& p) const {
        X11PointerOverlay::Span s = X11PointerOverlay::spanOf(p, sourceWidth, sourceHeight);
        return {s.x0, s.y0, s.x1, s.y1};
    }

    // The picture read, for drawing the pointer into.
    X11PointerOverlay::Pixels pixels() const {
        return {reinterpret_cast<std::uint8_t*>(image->data), image->bytes_per_line, sourceWidth, sourceHeight,
                imageFormat == AV_PIX_FMT_BGR0};
    }

    std::shared_ptr<PixelBuffer> take() {
        for (auto& picture : pool)
            if (picture.use_count() == 1) return picture;
        if (pool.size() >= picturesHeldAtMost) return nullptr;
        pool.push_back(PixelBuffer::make(format, outWidth, outHeight));
        stale.push_back(wholeArea);
        return pool.back();
    }

    // The picture read, in the source's format and size: full-range RGB into video-range BT.601
    // (what the stream signals), by bgrxToNV12 (libyuv) when the picture keeps its size and is nv12
    // (about 0.6 ms for the whole of 1080p), else by libswscale in slices on a few threads (a
    // scaled, 4:4:4 or big-endian picture; 1080p takes about 7 ms on one).
    std::shared_ptr<PixelBuffer> convert() {
        if (format == PixelFormat::nv12 && imageFormat == AV_PIX_FMT_BGR0 && sourceWidth == outWidth &&
            sourceHeight == outHeight) {
            // The usual case, a display at its own size: the faster conversion by the same matrix,
            // and only where the pooled picture is out of date.
            auto picture = take();
            if (!picture) return nullptr;
            Area& area = stale[static_cast<std::size_t>(std::find(pool.begin(), pool.end(), picture) - pool.begin())];
            if (!area.empty())
                bgrxToNV12(reinterpret_cast<const std::uint8_t*>(image->data), static_cast<std::size_t>(image->bytes_per_line),
                           *picture, area.left, area.top, area.right, area.bottom);
            area = {};
            return picture;
        }
        AVPixelFormat out = format == PixelFormat::nv24 ? AV_PIX_FMT_NV24 : AV_PIX_FMT_NV12;
        if (!scaler || scalerWidth != sourceWidth || scalerHeight != sourceHeight) {
            scaler.reset(sws_alloc_context());
            SwsContext* c = scaler.get();
            bool made = c && av_opt_set_int(c, "srcw", sourceWidth, 0) >= 0 && av_opt_set_int(c, "srch", sourceHeight, 0) >= 0 &&
                        av_opt_set_int(c, "src_format", imageFormat, 0) >= 0 && av_opt_set_int(c, "dstw", outWidth, 0) >= 0 &&
                        av_opt_set_int(c, "dsth", outHeight, 0) >= 0 && av_opt_set_int(c, "dst_format", out, 0) >= 0 &&
                        av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0) >= 0 &&
                        av_opt_set_int(c, "threads", conversionThreads, 0) >= 0 && sws_init_context(c, nullptr, nullptr) >= 0;
            if (!made) {
                scaler.reset();
                return nullptr;
            }
            const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
            sws_setColorspaceDetails(c, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
            scalerWidth = sourceWidth;
            scalerHeight = sourceHeight;
        }
        auto picture = take();
        if (!picture) return nullptr; // every pooled picture is still held: drop this one
        stale[static_cast<std::size_t>(std::find(pool.begin(), pool.end(), picture) - pool.begin())] = {};

        // Frames that only point at the X image and the picture: their buffers free nothing.
        auto borrowed = [](std::uint8_t* data, std::size_t size) {
            return av_buffer_create(data, size, [](void*, std::uint8_t*) {}, nullptr, 0);
        };
        if (!in) in.reset(av_frame_alloc());
        if (!outFrame) outFrame.reset(av_frame_alloc());
        if (!in || !outFrame) return nullptr;
        AVFrame* src = in.get();
        AVFrame* dst = outFrame.get();
        src->format = imageFormat;
        src->width = sourceWidth;
        src->height = sourceHeight;
        src->data[0] = reinterpret_cast<std::uint8_t*>(image->data);
        src->linesize[0] = image->bytes_per_line;
        src->buf[0] = borrowed(src->data[0], static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(sourceHeight));
        dst->format = out;
        dst->width = outWidth;
        dst->height = outHeight;
        for (int p = 0; p < 2; ++p) {
            dst->data[p] = picture->plane(p);
            dst->linesize[p] = picture->stride(p);
        }
        dst->buf[0] = borrowed(picture->plane(0), static_cast<std::size_t>(picture->stride(0)) * static_cast<std::size_t>(picture->rows(0)));
        bool converted = src->buf[0] && dst->buf[0] && sws_scale_frame(scaler.get(), dst, src) >= 0;
        av_frame_unref(src);
        av_frame_unref(dst);
        return converted ? picture : nullptr;
    }
};

struct ScreenSource::Sound {
    PulseAudioCapture capture;
};

ScreenSource::ScreenSource(const Target& target, std::int64_t fps, bool chroma444)
    : fps_(std::max<std::int64_t>(fps, 1)), pixelFormat_(chroma444 ? PixelFormat::nv24 : PixelFormat::nv12),
      target_(std::make_shared<Target>(target)), queue_(std::make_unique<SerialQueue>("capture")) {}

std::shared_ptr<ScreenSource> ScreenSource::forDisplay(std::int64_t fps, std::optional<int> maxWidth, bool chroma444,
                                                       std::optional<std::uint32_t> displayID) {
    auto x = openDisplay();
    if (!x) throw OVError::invalid("no display");
    Display* d = x->get();
    requireExtensions(d, false);
    auto list = monitors(d);
    const Monitor* monitor = pick(list, displayID);
    if (!monitor) throw OVError::invalid("no display");
    Target target;
    target.displayName = DisplayString(d);
    target.displayID = monitor->id;
    target.x = monitor->x, target.y = monitor->y, target.width = monitor->width, target.height = monitor->height;
    std::shared_ptr<ScreenSource> source(new ScreenSource(target, fps, chroma444));
    std::tie(source->width_, source->height_) = scaled(monitor->width, monitor->height, maxWidth);
    source->displayID_ = monitor->id;
    return source;
}

std::shared_ptr<ScreenSource> ScreenSource::forWindow(std::int64_t fps, std::optional<int> maxWidth, bool chroma444,
                                                      std::uint32_t windowID) {
    auto x = openDisplay();
    if (!x) throw OVError::invalid("no display");
    Display* d = x->get();
    requireExtensions(d, true);
    XWindowAttributes a{};
    if (windowID == 0 || !XGetWindowAttributes(d, windowID, &a) || a.map_state != IsViewable || a.c_class != InputOutput)
        throw OVError::invalid("window gone");
    auto rect = windowRect(d, windowID);
    if (!rect) throw OVError::invalid("window gone");
    Target target;
    target.displayName = DisplayString(d);
    target.window = windowID;
    std::shared_ptr<ScreenSource> source(new ScreenSource(target, fps, chroma444));
    auto [w, h] = scaled(a.width + 2 * a.border_width, a.height + 2 * a.border_width, maxWidth);
    source->width_ = std::max(w, minWindowSide);
    source->height_ = std::max(h, minWindowSide);
    source->windowID_ = windowID;

    auto list = monitors(d);
    double cx = rect->x + rect->width / 2, cy = rect->y + rect->height / 2;
    const Monitor* holder = nullptr;
    for (const auto& m : list)
        if (cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height && !holder) holder = &m;
    if (!holder) holder = mainOf(list);
    source->displayID_ = holder ? holder->id : 0;
    return source;
}

ScreenSource::~ScreenSource() {
    stop();
    // A handler or onError may drop the last owner of the source, so this can run in the queue's
    // own work: the queue's thread then ends by itself once that work returns.
    queue_.reset();
}

void ScreenSource::start(Handler handler) {
    {
        std::lock_guard lock(stateLock_);
        if (started_ || stopped_) return; // a source runs once
        started_ = true;
    }
    auto capture = std::make_shared<Capture>(*target_, pixelFormat_, width_, height_);
    capture->handler = std::move(handler);
    capture->onError = onError;
    try {
        queue_->sync([&] { capture->open(); });
    } catch (...) {
        queue_->async([capture] { capture->close(); });
        throw;
    }
    {
        // A stop() that came while the connection opened wins: nothing runs.
        std::lock_guard lock(stateLock_);
        if (stopped_) {
            queue_->async([capture] { capture->close(); });
            return;
        }
        capture_ = capture;
        std::uint64_t intervalNs = 1'000'000'000ULL / static_cast<std::uint64_t>(fps_);
        timer_ = queue_->every(intervalNs, [capture] { capture->tick(); }, 0);
        queue_->async([capture, queue = queue_.get(), intervalNs] { capture->pace(*queue, intervalNs); });
    }

    if (onAudio) {
        auto sound = std::make_shared<Sound>();
        std::optional<std::string> error;
        try {
            sound->capture.start(onAudio);
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::lock_guard lock(stateLock_);
        if (error) {
            soundError_ = error;
        } else if (stopped_) {
            queue_->async([sound] { sound->capture.stop(); });
        } else {
            soundSource_ = sound->capture.sourceName();
            sound_ = std::move(sound);
        }
    }
}

void ScreenSource::stop() {
    std::shared_ptr<Capture> capture;
    std::shared_ptr<Sound> sound;
    {
        std::lock_guard lock(stateLock_);
        stopped_ = true;
        timer_.cancel();
        capture = std::move(capture_);
        sound = std::move(sound_);
    }
    // Later pictures are not delivered; the connection and the sound stream close on the queue.
    if (capture || sound) {
        queue_->async([capture, sound] {
            if (capture) capture->close();
            if (sound) sound->capture.stop();
        });
    }
}

std::optional<std::string> ScreenSource::soundError() const {
    std::lock_guard lock(stateLock_);
    return soundError_;
}

std::optional<std::string> ScreenSource::soundSource() const {
    std::lock_guard lock(stateLock_);
    return soundSource_;
}

} // namespace ov

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "OVCore/Packet.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVHostKit/FrameSource.hpp"
#include "OVHostKit/InputInjector.hpp"

namespace ov {

// What went wrong in the X server's side of capture: an extension capture needs is missing, the
// picture cannot be read, the connection to the X server was lost.
struct CaptureError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The picture of one display (a RandR monitor of the X screen named by $DISPLAY) or of one
// application window, with the pointer drawn in, and optionally the system's sound.
//
// Pictures are read with MIT-SHM (through the connection where the X server cannot share memory
// with this process) at most fps times a second, and only when XDamage reports a
// change inside the captured area or the pointer moved or changed shape, so a still screen
// delivers nothing after the first picture. They are converted by libswscale to nv12 (or nv24,
// made with chroma444) of the source's size, scaled down to maxWidth when that is smaller. A
// window is redirected with XComposite, so it is read whole even when covered; when it is resized
// its new contents are scaled to the source's size, which stays what it was.
//
// Display IDs are RandR output IDs (the monitor's first output; the monitor's name atom for a
// monitor without outputs), stable while the monitor exists. Screen coordinates are pixels of the
// X screen, origin at its top-left corner.
//
// The X connection of a source belongs to its queue ("capture"); sound arrives on "capture.audio".
class ScreenSource : public FrameSource {
public:
    // Pictures of a source that its consumers may hold at once; while they hold them all, changes
    // wait, and the latest is sent once one is let go.
    static constexpr std::size_t picturesHeldAtMost = 8;

    // The main display, or the display given when it exists (else the main one). Throws
    // OVError::invalid("no display") when $DISPLAY is not set or cannot be opened or the screen has
    // no monitor, CaptureError when an extension capture needs is missing.
    static std::shared_ptr<ScreenSource> forDisplay(std::int64_t fps, std::optional<int> maxWidth, bool chroma444,
                                                    std::optional<std::uint32_t> displayID = {});
    // The window's picture at its current size (scaled to maxWidth, even, at least 64 x 64). Throws
    // like forDisplay, and OVError::invalid("window gone") when no mapped window has that ID.
    static std::shared_ptr<ScreenSource> forWindow(std::int64_t fps, std::optional<int> maxWidth, bool chroma444,
                                                   std::uint32_t windowID);
    ~ScreenSource() override;
    ScreenSource(const ScreenSource&) = delete;
    ScreenSource& operator=(const ScreenSource&) = delete;

    int width() const override { return width_; }
    int height() const override { return height_; }
    // The captured display; for a window, the display that holds the window's centre.
    std::uint32_t displayID() const { return displayID_; }
    std::optional<std::uint32_t> windowID() const { return windowID_; }
    std::int64_t fps() const { return fps_; }
    PixelFormat pixelFormat() const { return pixelFormat_; }

    // Set before start() to capture sound: the default sink's monitor of the PulseAudio server
    // ($PULSE_SERVER or the user's), 48 kHz stereo float, on the queue "capture.audio". It must
    // not release the source.
    std::function<void(const AudioSampleBuffer&)> onAudio;
    // Set before start(): capture stopped by itself (the window or display went away, the X
    // server was lost); called once, on the capture queue. The owner stops and drops the source.
    std::function<void(const std::exception& error)> onError;

    // Opens the capture connection and delivers the first picture at once. Throws OVError::invalid
    // ("no display" or "window gone") or CaptureError. Sound that cannot be recorded does not fail
    // start: the picture runs without it and soundError() says why.
    void start(Handler handler) override;
    void stop() override;
    // Why sound is not being recorded although onAudio was set; nothing while it is (or was not asked for).
    std::optional<std::string> soundError() const;
    // The PulseAudio source being recorded ("<sink>.monitor"); nothing while no sound is recorded.
    std::optional<std::string> soundSource() const;

    // The windows a viewer may be offered, front to back: normal top-level application windows of
    // other processes, mapped, at least 120 x 80. Empty when the X display cannot be read.
    static std::vector<WindowInfo> appWindows();
    // The window's current bounds in screen coordinates; nothing when it is gone or unmapped.
    static std::optional<ScreenRect> frame(std::uint32_t windowID);
    // The size a display source made now would have (no window minimum); (0, 0) without a display.
    static std::pair<int, int> currentSize(std::optional<int> maxWidth, std::optional<std::uint32_t> displayID);
    // The displays, the main one first (RandR's primary monitor, else the first), at most 16.
    static std::vector<DisplayInfo> displays();
    // The main display; nothing without a display.
    static std::optional<std::uint32_t> mainDisplayID();
    // Whether capture can work here: the X display opens and has every extension capture needs.
    // (This is what stands for the screen-recording permission on X11.)
    static bool captureAllowed();

    struct Capture; // the capture connection and what it reads with, on the queue (X11ScreenSource.cpp)
    struct Target;  // what a source was made for

private:
    ScreenSource(const Target& target, std::int64_t fps, bool chroma444);

    int width_ = 0;
    int height_ = 0;
    std::uint32_t displayID_ = 0;
    std::optional<std::uint32_t> windowID_;
    std::int64_t fps_ = 60;
    PixelFormat pixelFormat_ = PixelFormat::nv12;
    std::shared_ptr<Target> target_;

    std::unique_ptr<SerialQueue> queue_; // "capture"
    struct Sound;
    // Guards what start() and stop() change, which the owner may call on two threads at once (a
    // stop while the start is still opening the connection wins), and soundError_.
    mutable std::mutex stateLock_;
    bool started_ = false;
    bool stopped_ = false;
    std::shared_ptr<Capture> capture_; // its work runs on queue_ only
    std::shared_ptr<Sound> sound_;
    Timer timer_;
    std::optional<std::string> soundError_;
    std::optional<std::string> soundSource_;
};

} // namespace ov

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVCore/Packet.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVHostKit/HostRequests.hpp"
#include "OVHostKit/HostService.hpp"
#include "OVHostKit/InputInjector.hpp"

namespace ov {

// The host's desktop: what the controlling viewer asks of this machine besides the stream (the
// display or window it sees, the window list, the virtual screen, power commands and unlocking),
// the clipboard both ways with the suppression of text this machine itself received, incoming
// files, and the screen's lock state. The service raises every request on its queue ("host.net")
// and only for the controller's packets. Work that touches the desktop (the clipboard, the virtual
// screen, the power commands and the screen lock) goes to the main queue, which owns the one X
// connection that work uses; the lock-state poll and the window list run on "host.tasks".
//
// The host controller holds it and gives it, in setSelf, a weak pointer that keeps the controller
// alive while work of the desktop runs: every callback and timer of the desktop holds that pointer
// weakly, so none runs once the controller is gone. The desktop steers the capture only through
// the Owner functions; lock_ is never held across a call of them, the service or an X request.
class HostDesktop : public HostRequests {
public:
    // What the desktop needs of its owner, set once when it is made.
    struct Owner {
        std::function<void(const std::string&)> log;
        std::function<bool()> inputAllowed;
        std::function<bool()> lockWhenSessionEnds;
        std::function<void(const std::filesystem::path&)> fileReceived;
        // The capture it steers. chooseDisplay: makes the display the chosen one unless it is the
        // one shown; true when the choice changed. shownDisplay: the display the viewer sees.
        std::function<bool(std::uint32_t displayID, std::uint32_t mainID)> chooseDisplay;
        std::function<std::uint32_t(std::uint32_t mainID)> shownDisplay;
        std::function<void()> forgetDisplay; // the main display is chosen again
        std::function<void()> restartCapture;
    };
    struct Settings {
        bool shareClipboard = true;
        std::filesystem::path downloadsDirectory;
        bool synthetic = false; // the capture is a synthetic picture: no display or window choice
    };

    // Opens the main queue's X connection and the clipboard on it (none when the X display does
    // not open). injector: null without one; used on the service's queue only.
    HostDesktop(Settings settings, Owner owner, const std::shared_ptr<HostService>& service, InputInjector* injector);
    ~HostDesktop() override;
    HostDesktop(const HostDesktop&) = delete;
    HostDesktop& operator=(const HostDesktop&) = delete;

    // Once, before start(): what the desktop's work holds weakly.
    void setSelf(std::weak_ptr<HostDesktop> self) { self_ = std::move(self); }
    // The transfer callbacks, the clipboard poll and the lock-state poll. Once, on the front end's
    // thread.
    void start();
    // Ends the main queue and the tasks queue, each after the work it runs now.
    void stop();

    // The displays a viewer may choose from, the main one first, at most 16.
    static std::vector<DisplayInfo> displays();
    SerialQueue& mainQueue() { return mainQueue_; }
    // Whether a virtual screen exists now; waits for the main queue, so never call it there.
    bool hasVirtualScreen();
    // See HostController::markReceivedText; any thread.
    void markReceivedText(std::string text);
    // The window the capture shows, none for the whole display; any thread.
    std::optional<std::uint32_t> sharedWindow() const;

    // On the service's queue: a controller was admitted / another viewer took control / the
    // session is over.
    void sessionStarted();
    void controlEnded();
    void sessionEnded();

    // HostRequests, on the service's queue.
    void selectDisplay(std::uint32_t displayID) override;
    void listWindows() override;
    void selectWindow(std::uint32_t windowID) override;
    void virtualDisplay(std::uint16_t width, std::uint16_t height) override;
    void power(PowerCommand command) override;
    void unlock(const std::string& password) override;

private:
    struct XDesktop; // the main queue's X connection, clipboard and virtual screen

    void log(const std::string& line) const { owner_.log(line); }
    void pollClipboard();
    void pushClipboard();
    void pollLock();
    void removeVirtualScreen(); // main queue

    const Settings settings_;                // read by every thread, never changed
    const Owner owner_;                      // called from every thread, never changed
    HostService& service_; // the owner's, which outlives this; its operations hop onto its queue
    const std::weak_ptr<HostService> weakService_; // for work on other queues, which must not keep it
    InputInjector* const injector_;          // the owner's, used on the service's queue only
    std::weak_ptr<HostDesktop> self_;        // set once before start, then only read

    mutable std::mutex lock_; // guards the fields below it, taken by the queues and the front end
    std::optional<bool> lastLocked_;           // the last lock state sent
    std::int64_t pasteboardCount_ = 0;         // the clipboard's change count already handled
    std::int64_t unreadCount_ = -1;            // a change whose text could not be read yet,
    int unreadReads_ = 0;                      // and how many reads of it got nothing
    std::optional<std::string> receivedText_;  // text received from another host, not sent on
    std::optional<std::uint32_t> sharedWindow_; // the window the follow timer tracks

    std::shared_ptr<XDesktop> desktop_; // main queue only; null when the X display does not open
    Timer windowTimer_;                 // on the service's queue
    // Last, so that their timers end before the state above goes.
    SerialQueue mainQueue_{"host.main"};
    SerialQueue tasksQueue_{"host.tasks"}; // the lock-state poll and the window list
    Timer clipboardTimer_;                 // set in start, on the front end's thread
    Timer lockTimer_;                      // set in start, on the front end's thread
};

} // namespace ov

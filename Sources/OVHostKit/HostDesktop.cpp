#include "OVHostKit/HostDesktop.hpp"

#include <cstdio>
#include <algorithm>
#include <exception>

#include "OVCore/Text.hpp"
#include "OVCore/TransferEngine.hpp"
#include "OVHostKit/Pasteboard.hpp"
#include "OVHostKit/Power.hpp"
#include "OVHostKit/ScreenSource.hpp"
#include "OVPlatform/X11Connection.hpp"
#include "OVVirtualDisplay/OVVirtualDisplay.hpp"

namespace ov {

namespace {

constexpr std::uint64_t pollFirstNs = 1'000'000'000;
constexpr std::uint64_t clipboardIntervalNs = 500'000'000;
// Reads of one change of the clipboard before it counts as holding no text: an owner on a busy
// machine may miss one read's wait.
constexpr int clipboardReads = 3;
constexpr std::uint64_t windowFollowIntervalNs = 500'000'000;
constexpr std::uint64_t lockIntervalNs = 1'000'000'000;
constexpr std::uint64_t powerDelayNs = 400'000'000;
constexpr std::uint64_t extendDelayNs = 1'000'000'000;
constexpr std::uint64_t selectVirtualDelayNs = 600'000'000;

} // namespace

// What the main queue works with: its X connection, the clipboard on it and the virtual screen.
struct HostDesktop::XDesktop {
    X11Connection connection;
    std::unique_ptr<Pasteboard> pasteboard; // null without XFixes
    std::unique_ptr<OVVirtualDisplay> virtualScreen;
    Timer answering; // the pasteboard's answers to other programs, ended before it goes
};

std::vector<DisplayInfo> HostDesktop::displays() { return ScreenSource::displays(); }

bool HostDesktop::hasVirtualScreen() {
    return mainQueue_.sync([this] { return desktop_ && desktop_->virtualScreen != nullptr; });
}

// Making and starting --------------------------------------------------------------------------------

HostDesktop::HostDesktop(Settings settings, Owner owner, const std::shared_ptr<HostService>& service, InputInjector* injector)
    : settings_(std::move(settings)), owner_(std::move(owner)), service_(*service), weakService_(service), injector_(injector) {
    // The main queue's X connection, opened here and used only there from now on.
    auto desktop = std::make_shared<XDesktop>();
    if (desktop->connection) {
        try {
            desktop->pasteboard = std::make_unique<Pasteboard>(desktop->connection);
            // Other programs that paste what the viewer sent are answered at once, not at the next poll.
            if (settings_.shareClipboard) desktop->answering = desktop->pasteboard->answerOn(mainQueue_);
        } catch (const std::exception&) {
        }
        desktop_ = std::move(desktop);
    }
}

HostDesktop::~HostDesktop() { stop(); }

void HostDesktop::stop() {
    mainQueue_.stop();
    tasksQueue_.stop();
}

std::optional<std::uint32_t> HostDesktop::sharedWindow() const {
    std::lock_guard guard(lock_);
    return sharedWindow_;
}

void HostDesktop::start() {
    std::weak_ptr<HostDesktop> weak = self_;
    // What an earlier run that was killed while receiving left.
    TransferEngine::removePartialFiles(settings_.downloadsDirectory);
    const bool shareClipboard = settings_.shareClipboard;

    // Only the service is held here: the desktop (and with it the controller) must never be let go
    // on the service's queue.
    service_.onQueue([weak, service = weakService_, shareClipboard] {
        auto owner = service.lock();
        if (!owner) return;
        TransferEngine& transfers = owner->transfers();
        transfers.onClipboardText = [weak, shareClipboard](const std::string& text) {
            auto self = weak.lock();
            if (!self || !shareClipboard || !self->desktop_ || !self->owner_.inputAllowed()) return;
            self->mainQueue_.async([weak, text] {
                auto self = weak.lock();
                if (!self || !self->desktop_ || !self->desktop_->pasteboard) return;
                Pasteboard& pasteboard = *self->desktop_->pasteboard;
                pasteboard.setText(text);
                // The poll sees this count as already known and does not send the text back.
                const std::int64_t count = pasteboard.changeCount();
                std::lock_guard guard(self->lock_);
                self->pasteboardCount_ = count;
            });
        };
        transfers.onIncomingFile = [weak](const std::string& name,
                                          std::uint64_t size) -> std::optional<std::filesystem::path> {
            auto self = weak.lock();
            if (!self) return std::nullopt;
            if (!self->owner_.inputAllowed()) {
                self->log("✗ refused file " + Text::loggable(name) + ": control is not allowed");
                return std::nullopt;
            }
            self->log("⇣ receiving " + Text::loggable(name) + " (" + Text::fileSize(size) + ")");
            return TransferEngine::uniqueURL(self->settings_.downloadsDirectory, name);
        };
        transfers.onFileReceived = [weak](const std::filesystem::path& file) {
            auto self = weak.lock();
            if (!self) return;
            self->log("✓ saved " + Text::loggable(file.string()));
            self->owner_.fileReceived(file);
        };
        transfers.onFailed = [weak](const std::string& message) {
            if (auto self = weak.lock()) self->log("✗ transfer: " + message);
        };
    });

    if (shareClipboard && desktop_ && desktop_->pasteboard) {
        clipboardTimer_ = mainQueue_.every(
            clipboardIntervalNs,
            [weak] {
                if (auto self = weak.lock()) self->pollClipboard();
            },
            pollFirstNs);
    }

    lockTimer_ = tasksQueue_.every(
        lockIntervalNs,
        [weak] {
            if (auto self = weak.lock()) self->pollLock();
        },
        pollFirstNs);
}

// Session start and end -------------------------------------------------------------------------------

void HostDesktop::sessionStarted() {
    {
        std::lock_guard guard(lock_);
        lastLocked_.reset();
    }
    pushClipboard();
    // What the viewer keeps to wake this machine later: the Ethernet address and broadcast
    // addresses of the link its traffic leaves by.
    const Power::WakeInfo wake = Power::wakeInfo();
    if (wake.mac.size() == Packet::HostInfo::macLength)
        service_.sendToClient(Packet::HostInfo{wake.mac, wake.broadcasts});
}

// Another viewer took control (a newcomer, a watcher after the controller's silence, or the same
// viewer signing in again): the keys and buttons the old one held were let go, and the shared
// window and the virtual screen stay for the next controller, which is streamed what the old one
// saw.
void HostDesktop::controlEnded() {}

// The session is over: the next one starts from a clean state, without the shared window or the
// virtual screen.
void HostDesktop::sessionEnded() {
    windowTimer_.cancel();
    {
        std::lock_guard guard(lock_);
        sharedWindow_.reset();
    }
    if (injector_) injector_->setArea(std::nullopt);
    // The old viewer's virtual screen goes, and the main display is streamed again.
    if (desktop_) {
        mainQueue_.async([desktop = desktop_, weak = self_] {
            if (!desktop->virtualScreen) return;
            if (auto self = weak.lock()) self->removeVirtualScreen();
        });
    }
    if (owner_.lockWhenSessionEnds()) {
        log("🔒 session ended: locking the screen");
        std::weak_ptr<HostDesktop> weak = self_;
        mainQueue_.async([weak] {
            if (auto self = weak.lock()) Power::lockScreen([weak](const std::string& line) {
                    if (auto self = weak.lock()) self->log(line);
                });
        });
    }
    // The capture pipelines stop the capture and prepare a warm pipeline for the next viewer after
    // this (HostController::sessionEnded).
}

void HostDesktop::removeVirtualScreen() {
    if (!desktop_ || !desktop_->virtualScreen) return;
    desktop_->virtualScreen.reset();
    owner_.forgetDisplay();
}

// Displays --------------------------------------------------------------------------------------------------

void HostDesktop::selectDisplay(std::uint32_t displayID) {
    if (settings_.synthetic) return;
    const std::vector<DisplayInfo> list = displays();
    if (std::none_of(list.begin(), list.end(), [&](const DisplayInfo& d) { return d.id == displayID; })) return;
    const std::uint32_t mainID = ScreenSource::mainDisplayID().value_or(0);
    // Against what is shown: without a primary monitor, a new screen may become the main one.
    const bool changed = owner_.chooseDisplay(displayID, mainID);
    if (changed && service_.active()) {
        log("display " + std::to_string(displayID) + " selected");
        owner_.restartCapture();
    }
    const std::uint32_t current = owner_.shownDisplay(mainID);
    service_.sendToClient(Packet::Displays{current, displays()});
}

// Windows ---------------------------------------------------------------------------------------------------

void HostDesktop::listWindows() {
    std::weak_ptr<HostDesktop> weak = self_;
    tasksQueue_.async([weak] {
        std::vector<WindowInfo> windows = ScreenSource::appWindows();
        if (auto self = weak.lock()) self->service_.sendToClient(Packet::Windows{std::move(windows)});
    });
}

void HostDesktop::selectWindow(std::uint32_t windowID) {
    if (settings_.synthetic) return;
    {
        std::lock_guard guard(lock_);
        if (windowID == 0 ? !sharedWindow_ : sharedWindow_ == windowID) return;
        if (windowID == 0) sharedWindow_.reset();
        else sharedWindow_ = windowID;
    }
    // Kept for the next capture start of this session; the end of the session clears it.
    if (!service_.active()) return;
    log(windowID == 0 ? std::string("showing the display again") : "showing window " + std::to_string(windowID) + " only");
    windowTimer_.cancel();
    if (windowID != 0) {
        std::weak_ptr<HostDesktop> weak = self_;
        // Pointer positions follow the window when it moves or resizes; the capture follows it by
        // itself.
        windowTimer_ = mainQueue_.every(
            windowFollowIntervalNs,
            [weak] {
                auto self = weak.lock();
                if (!self) return;
                std::optional<std::uint32_t> window;
                {
                    std::lock_guard guard(self->lock_);
                    window = self->sharedWindow_;
                }
                if (!window) return;
                auto frame = ScreenSource::frame(*window);
                if (!frame) return;
                self->service_.onQueue([weak, area = *frame] {
                    auto self = weak.lock();
                    if (self && self->injector_) self->injector_->setArea(area);
                });
            },
            pollFirstNs);
    } else if (injector_) {
        injector_->setArea(std::nullopt);
    }
    // The new capture shows the window or the display, and sets the injector's display and area.
    owner_.restartCapture();
}

// The virtual screen ---------------------------------------------------------------------------------------

void HostDesktop::virtualDisplay(std::uint16_t width, std::uint16_t height) {
    if (width != 0 && !owner_.inputAllowed()) {
        log("✗ virtual screen refused: control is not allowed");
        return;
    }
    std::weak_ptr<HostDesktop> weak = self_;
    mainQueue_.async([weak, width, height] {
        auto self = weak.lock();
        if (!self) return;
        self->removeVirtualScreen();
        if (width < OVVirtualDisplay::minWidth || height < OVVirtualDisplay::minHeight) {
            self->log("virtual screen removed");
            if (auto mainID = ScreenSource::mainDisplayID()) self->selectDisplay(*mainID);
            return;
        }
        std::unique_ptr<OVVirtualDisplay> screen;
        if (self->desktop_)
            screen = OVVirtualDisplay::create(self->desktop_->connection.get(), "Orvane Screen", width & ~1u,
                                              height & ~1u);
        if (!screen) {
            self->log("✗ the X server refused to create a virtual screen");
            return;
        }
        self->log("virtual screen " + std::to_string(screen->width()) + "x" + std::to_string(screen->height()) +
                  " added (display " + std::to_string(screen->displayID()) + ")");
        self->desktop_->virtualScreen = std::move(screen);
        self->mainQueue_.after(extendDelayNs, [weak] {
            auto self = weak.lock();
            if (!self || !self->desktop_ || !self->desktop_->virtualScreen) return;
            self->desktop_->virtualScreen->extendDesktop();
            // Then the stream switches to the new screen.
            self->mainQueue_.after(selectVirtualDelayNs, [weak] {
                auto self = weak.lock();
                if (self && self->desktop_ && self->desktop_->virtualScreen)
                    self->selectDisplay(self->desktop_->virtualScreen->displayID());
            });
        });
    });
}

// Power and unlocking ----------------------------------------------------------------------------------------

void HostDesktop::power(PowerCommand command) {
    if (!owner_.inputAllowed()) {
        log("✗ " + std::string(label(command)) + " refused: control is not allowed");
        return;
    }
    log("⏻ viewer asked: " + std::string(label(command)));
    std::weak_ptr<HostDesktop> weak = self_;
    auto perform = [weak, command] {
        if (auto self = weak.lock()) Power::perform(command, [weak](const std::string& line) {
                if (auto self = weak.lock()) self->log(line);
            });
    };
    if (command == PowerCommand::lock) {
        mainQueue_.async(perform);
        return;
    }
    // The viewer learns that the host goes away before it does.
    service_.disconnect(ByeReason::powerOff);
    mainQueue_.after(powerDelayNs, perform);
}

void HostDesktop::unlock(const std::string& password) {
    if (!owner_.inputAllowed()) {
        log("✗ unlock refused: control is not allowed");
        return;
    }
    if (!Power::screenLocked()) {
        log("unlock ignored: the screen is not locked");
        return;
    }
    log("🔓 viewer is unlocking the screen");
    std::weak_ptr<HostDesktop> weak = self_;
    // Power types after its delay, only while the screen is still locked, one password after the
    // other; each key goes to the injector on the service's queue, where all input is replayed.
    Power::typePassword(
        password,
        [weak](const InputEvent& event) {
            auto self = weak.lock();
            if (!self) return;
            self->service_.onQueue([weak, event] {
                auto self = weak.lock();
                if (self && self->injector_) self->injector_->inject(event);
            });
        },
        [weak](const std::string& line) {
            if (auto self = weak.lock()) self->log(line);
        });
}

// Clipboard ---------------------------------------------------------------------------------------------------

void HostDesktop::pollClipboard() {
    if (!desktop_ || !desktop_->pasteboard) return;
    Pasteboard& pasteboard = *desktop_->pasteboard;
    // Answers the other programs that asked for text we own since the last firing.
    pasteboard.processEvents();
    if (!service_.active()) return;
    const std::int64_t count = pasteboard.changeCount();
    {
        std::lock_guard guard(lock_);
        if (count == pasteboardCount_) return;
    }
    auto text = pasteboard.text();
    {
        std::lock_guard guard(lock_);
        if (!text) {
            // The owner may have missed the read's wait: the next polls read this change again.
            if (count != unreadCount_) {
                unreadCount_ = count;
                unreadReads_ = 0;
            }
            if (++unreadReads_ < clipboardReads) return;
            pasteboardCount_ = count;
            return;
        }
        pasteboardCount_ = count;
        if (receivedText_ == *text) {
            receivedText_.reset();
            return;
        }
    }
    service_.onQueue([service = weakService_, text = std::move(*text)] {
        if (auto owner = service.lock()) owner->transfers().sendClipboard(text);
    });
}

void HostDesktop::markReceivedText(std::string text) {
    std::lock_guard guard(lock_);
    receivedText_ = std::move(text);
}

void HostDesktop::pushClipboard() {
    if (!settings_.shareClipboard || !desktop_ || !desktop_->pasteboard) return;
    // The X state and the service only: the desktop is never let go on the main queue.
    // Each session starts with the current text, whatever an earlier session was sent, except
    // text marked as received (markReceivedText), which this host never passes on.
    std::optional<std::string> marked;
    {
        std::lock_guard guard(lock_);
        marked = receivedText_;
    }
    mainQueue_.async([desktop = desktop_, service = weakService_, marked = std::move(marked)] {
        auto text = desktop->pasteboard->text();
        if (text && text == marked) text.reset();
        if (auto owner = service.lock())
            owner->onQueue([service, text = std::move(text)] {
                auto owner = service.lock();
                if (!owner) return;
                owner->transfers().forgetClipboard();
                if (text) owner->transfers().sendClipboard(*text);
            });
    });
}

// Lock state ---------------------------------------------------------------------------------------------------

void HostDesktop::pollLock() {
    if (!service_.active()) {
        std::lock_guard guard(lock_);
        lastLocked_.reset();
        return;
    }
    const bool locked = Power::screenLocked();
    {
        std::lock_guard guard(lock_);
        if (lastLocked_ == locked) return;
        lastLocked_ = locked;
    }
    service_.sendToClient(Packet::HostState{locked});
}

} // namespace ov

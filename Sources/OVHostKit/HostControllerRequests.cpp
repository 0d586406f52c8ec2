// What the controlling viewer asks of the host besides the stream: displays and windows, the
// virtual screen, power commands and unlocking, clipboard text and files, and the lock state; and
// what happens around a session. The service raises every request on its queue ("host.net") and
// only for the controller's packets. Work that touches the desktop (the clipboard, the virtual
// screen, the power commands and the screen lock) goes to the controller's main queue, which owns
// the one X connection that work uses.

#include "OVHostKit/HostController.hpp"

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
constexpr std::uint64_t windowFollowIntervalNs = 500'000'000;
constexpr std::uint64_t lockIntervalNs = 1'000'000'000;
constexpr std::uint64_t powerDelayNs = 400'000'000;
constexpr std::uint64_t extendDelayNs = 1'000'000'000;
constexpr std::uint64_t selectVirtualDelayNs = 600'000'000;

} // namespace

// What the main queue works with: its X connection, the clipboard on it and the virtual screen.
struct HostController::Desktop {
    X11Connection connection;
    std::unique_ptr<Pasteboard> pasteboard; // null without XFixes
    std::unique_ptr<OVVirtualDisplay> virtualScreen;
    Timer answering; // the pasteboard's answers to other programs, ended before it goes
};

std::vector<DisplayInfo> HostController::displays() { return ScreenSource::displays(); }

bool HostController::hasVirtualScreen() {
    return mainQueue_.sync([this] { return desktop_ && desktop_->virtualScreen != nullptr; });
}

// Wiring --------------------------------------------------------------------------------------------

void HostController::wireRequests() {
    std::weak_ptr<HostController> weak = weak_from_this();
    HostService& service = *service_;

    // The main queue's X connection, opened here and used only there from now on.
    auto desktop = std::make_shared<Desktop>();
    if (desktop->connection) {
        try {
            desktop->pasteboard = std::make_unique<Pasteboard>(desktop->connection);
            // Other programs that paste what the viewer sent are answered at once, not at the next poll.
            if (config_.shareClipboard) desktop->answering = desktop->pasteboard->answerOn(mainQueue_);
        } catch (const std::exception&) {
        }
        desktop_ = std::move(desktop);
    }

    // The controller's requests; held weakly by the service, like every callback here.
    service.requests = weak;
}

void HostController::startRequests() {
    std::weak_ptr<HostController> weak = weak_from_this();
    // What an earlier run that was killed while receiving left.
    TransferEngine::removePartialFiles(config_.downloadsDirectory);
    const bool shareClipboard = config_.shareClipboard;

    // Only the service is held here: the controller must never be let go on the service's queue.
    service_->onQueue([weak, service = std::weak_ptr<HostService>(service_), shareClipboard] {
        auto owner = service.lock();
        if (!owner) return;
        TransferEngine& transfers = owner->transfers();
        transfers.onClipboardText = [weak, shareClipboard](const std::string& text) {
            auto self = weak.lock();
            if (!self || !shareClipboard || !self->desktop_ || !self->inputAllowed()) return;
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
            if (!self->inputAllowed()) {
                self->log("✗ refused file " + Text::loggable(name) + ": control is not allowed");
                return std::nullopt;
            }
            self->log("⇣ receiving " + Text::loggable(name) + " (" + Text::fileSize(size) + ")");
            return TransferEngine::uniqueURL(self->config_.downloadsDirectory, name);
        };
        transfers.onFileReceived = [weak](const std::filesystem::path& file) {
            auto self = weak.lock();
            if (!self) return;
            self->log("✓ saved " + Text::loggable(file.string()));
            if (self->onFileReceived) self->onFileReceived(file);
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

void HostController::requestsSessionStarted() {
    {
        std::lock_guard guard(lock_);
        lastLocked_.reset();
    }
    pushClipboard();
    // What the viewer keeps to wake this machine later: the Ethernet address and broadcast
    // addresses of the link its traffic leaves by.
    const Power::WakeInfo wake = Power::wakeInfo();
    if (wake.mac.size() == Packet::HostInfo::macLength)
        service_->sendToClient(Packet::HostInfo{wake.mac, wake.broadcasts});
}

// Another viewer took control (a newcomer, a watcher after the controller's silence, or the same
// viewer signing in again): the keys and buttons the old one held were let go, and the shared
// window and the virtual screen stay for the next controller, which is streamed what the old one
// saw.
void HostController::controlEnded() {}

// The session is over: the next one starts from a clean state, without the shared window or the
// virtual screen.
void HostController::requestsSessionEnded() {
    windowTimer_.cancel();
    {
        std::lock_guard guard(lock_);
        sharedWindow_.reset();
    }
    if (injector_) injector_->setArea(std::nullopt);
    // The old viewer's virtual screen goes, and the main display is streamed again.
    if (desktop_) {
        mainQueue_.async([desktop = desktop_, weak = weak_from_this()] {
            if (!desktop->virtualScreen) return;
            if (auto self = weak.lock()) self->removeVirtualScreen();
        });
    }
    bool lockScreen = false;
    {
        std::lock_guard guard(lock_);
        lockScreen = config_.lockWhenSessionEnds;
    }
    if (lockScreen) {
        log("🔒 session ended: locking the screen");
        std::weak_ptr<HostController> weak = weak_from_this();
        mainQueue_.async([weak] {
            if (auto self = weak.lock()) Power::lockScreen([weak](const std::string& line) {
                    if (auto self = weak.lock()) self->log(line);
                });
        });
    }
    // The capture pipelines stop the capture and prepare a warm pipeline for the next viewer
    // (stopCapture, prepare) in sessionEnded after this.
}

void HostController::removeVirtualScreen() {
    if (!desktop_ || !desktop_->virtualScreen) return;
    desktop_->virtualScreen.reset();
    std::lock_guard guard(lock_);
    displayID_.reset();
}

// Displays --------------------------------------------------------------------------------------------------

void HostController::restartCapture() {
    stopCapture();
    std::int64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        generation = ++captureGeneration_;
    }
    // Only the newest start installs its pipeline.
    runTask([this, config = config(), generation] { startCapture(config, generation); });
}

void HostController::selectDisplay(std::uint32_t displayID) {
    if (std::holds_alternative<Synthetic>(config_.source)) return;
    const std::vector<DisplayInfo> list = displays();
    if (std::none_of(list.begin(), list.end(), [&](const DisplayInfo& d) { return d.id == displayID; })) return;
    const std::uint32_t mainID = ScreenSource::mainDisplayID().value_or(0);
    bool changed = false;
    {
        std::lock_guard guard(lock_);
        // Against what is shown: without a primary monitor, a new screen may become the main one.
        if (shownDisplayLocked(mainID) != displayID) {
            displayID_ = displayID;
            changed = true;
        }
    }
    if (changed && service_->active()) {
        log("display " + std::to_string(displayID) + " selected");
        restartCapture();
    }
    std::uint32_t current = 0;
    {
        std::lock_guard guard(lock_);
        current = shownDisplayLocked(mainID);
    }
    service_->sendToClient(Packet::Displays{current, displays()});
}

// Windows ---------------------------------------------------------------------------------------------------

void HostController::listWindows() {
    std::weak_ptr<HostController> weak = weak_from_this();
    tasksQueue_.async([weak] {
        std::vector<WindowInfo> windows = ScreenSource::appWindows();
        if (auto self = weak.lock()) self->service_->sendToClient(Packet::Windows{std::move(windows)});
    });
}

void HostController::selectWindow(std::uint32_t windowID) {
    if (std::holds_alternative<Synthetic>(config_.source)) return;
    {
        std::lock_guard guard(lock_);
        if (windowID == 0 ? !sharedWindow_ : sharedWindow_ == windowID) return;
        if (windowID == 0) sharedWindow_.reset();
        else sharedWindow_ = windowID;
    }
    // Kept for the next capture start of this session; the end of the session clears it.
    if (!service_->active()) return;
    log(windowID == 0 ? std::string("showing the display again") : "showing window " + std::to_string(windowID) + " only");
    windowTimer_.cancel();
    if (windowID != 0) {
        std::weak_ptr<HostController> weak = weak_from_this();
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
                self->service_->onQueue([weak, area = *frame] {
                    auto self = weak.lock();
                    if (self && self->injector_) self->injector_->setArea(area);
                });
            },
            pollFirstNs);
    } else if (injector_) {
        injector_->setArea(std::nullopt);
    }
    // The new capture shows the window or the display, and sets the injector's display and area.
    restartCapture();
}

// The virtual screen ---------------------------------------------------------------------------------------

void HostController::virtualDisplay(std::uint16_t width, std::uint16_t height) {
    if (width != 0 && !inputAllowed()) {
        log("✗ virtual screen refused: control is not allowed");
        return;
    }
    std::weak_ptr<HostController> weak = weak_from_this();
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

void HostController::power(PowerCommand command) {
    if (!inputAllowed()) {
        log("✗ " + std::string(label(command)) + " refused: control is not allowed");
        return;
    }
    log("⏻ viewer asked: " + std::string(label(command)));
    std::weak_ptr<HostController> weak = weak_from_this();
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
    service_->disconnect(ByeReason::powerOff);
    mainQueue_.after(powerDelayNs, perform);
}

void HostController::unlock(const std::string& password) {
    if (!inputAllowed()) {
        log("✗ unlock refused: control is not allowed");
        return;
    }
    if (!Power::screenLocked()) {
        log("unlock ignored: the screen is not locked");
        return;
    }
    log("🔓 viewer is unlocking the screen");
    std::weak_ptr<HostController> weak = weak_from_this();
    // Power types after its delay, only while the screen is still locked, one password after the
    // other; each key goes to the injector on the service's queue, where all input is replayed.
    Power::typePassword(
        password,
        [weak](const InputEvent& event) {
            auto self = weak.lock();
            if (!self) return;
            self->service_->onQueue([weak, event] {
                auto self = weak.lock();
                if (self && self->injector_) self->injector_->inject(event);
            });
        },
        [weak](const std::string& line) {
            if (auto self = weak.lock()) self->log(line);
        });
}

// Clipboard ---------------------------------------------------------------------------------------------------

void HostController::pollClipboard() {
    if (!desktop_ || !desktop_->pasteboard) return;
    Pasteboard& pasteboard = *desktop_->pasteboard;
    // Answers the other programs that asked for text we own since the last firing.
    pasteboard.processEvents();
    if (!service_->active()) return;
    const std::int64_t count = pasteboard.changeCount();
    {
        std::lock_guard guard(lock_);
        if (count == pasteboardCount_) return;
        pasteboardCount_ = count;
    }
    auto text = pasteboard.text();
    if (!text) return;
    {
        std::lock_guard guard(lock_);
        if (receivedText_ == *text) {
            receivedText_.reset();
            return;
        }
    }
    service_->onQueue([service = std::weak_ptr<HostService>(service_), text = std::move(*text)] {
        if (auto owner = service.lock()) owner->transfers().sendClipboard(text);
    });
}

void HostController::markReceivedText(std::string text) {
    std::lock_guard guard(lock_);
    receivedText_ = std::move(text);
}

void HostController::pushClipboard() {
    if (!config_.shareClipboard || !desktop_ || !desktop_->pasteboard) return;
    // The desktop and the service only: the controller is never let go on the main queue.
    // Each session starts with the current text, whatever an earlier session was sent, except
    // text marked as received (markReceivedText), which this host never passes on.
    std::optional<std::string> marked;
    {
        std::lock_guard guard(lock_);
        marked = receivedText_;
    }
    mainQueue_.async([desktop = desktop_, service = std::weak_ptr<HostService>(service_), marked = std::move(marked)] {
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

void HostController::pollLock() {
    if (!service_->active()) {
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
    service_->sendToClient(Packet::HostState{locked});
}

} // namespace ov

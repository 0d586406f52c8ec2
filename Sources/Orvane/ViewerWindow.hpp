#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "OVClientKit/ClientSession.hpp"
#include "OVCore/Packet.hpp"

class QAction;
class QComboBox;
class QToolButton;

namespace ov {

class HostController;
class VideoView;

// The desktop app's viewer: one window per outgoing connection. It owns the connection's
// ClientSession and shows its stream in a VideoView, passes mouse, keys and dropped files to the
// session, keeps the clipboard in step with the host while the window is active, and tells its
// state in the title: name + " — " + status, where status is "Connecting…", then the session's
// last status text, transfer progress or one-second statistics line, whichever came last.
//
// A thin bar at the top right holds the actions menu, a power symbol drawn in code (unlock, one
// app window, the whole screen, a virtual screen, full screen, and the four power commands) and,
// while the host has two displays or more, the display pop-up. Until the first frame the picture
// area shows the status in its middle. The window opens centred and fitted to the screen's free
// area, refits to each new source and keeps the picture's proportions while it is resized (the
// window manager's aspect hint); Super+F takes it into full screen and out again. Questions and failures are window-modal message boxes on this window.
// Closing the window stops the session (no goodbye), prints its summary and calls onClose.
//
// For the app model, one line:
//     ViewerWindow* viewer = ViewerWindow::open(target, pin, title, remember, host, onClose, &error);
// shows the window and deletes it once it has closed (after onClose); on failure it returns null
// and error holds the reason (show "Cannot start: " + error).
//
// Threads: the window and all of its fields belong to the Qt main thread. Session callbacks arrive
// on the session's queue and hop to the main thread with a queued call bound to this window,
// which is dropped once the window is gone (only received clipboard text still reaches the
// clipboard then). Status and statistics lines are printed on the session's queue before the hop.
class ViewerWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr int initialWidth = 1280, initialHeight = 720;
    static constexpr int clipboardPollMs = 500;
    // The window never grows beyond the screen's free area less this margin on each side.
    static constexpr int screenMargin = 40;

    // Creates the session for target (signing in with pin; an empty PIN signs in with this
    // device's remembered key) and starts it; the window is not shown yet. remember asks the host
    // to trust this device after a PIN sign-in. localHost, when given, is this app's own host
    // engine: clipboard text received here is marked there, so that the app's host does not pass
    // it on to its own viewers unless the user copies it again. Throws what ClientSession::make
    // throws (the session's UDP socket could not be opened).
    ViewerWindow(ClientSession::Target target, std::string pin, std::string title, bool remember,
                 std::weak_ptr<HostController> localHost = {});
    ~ViewerWindow() override;

    // Makes a window as above, shows it and deletes it once it has closed (onClose is called
    // first). Null, with the error's text in *error when given, when the session cannot be made.
    static ViewerWindow* open(ClientSession::Target target, std::string pin, std::string title, bool remember,
                              std::weak_ptr<HostController> localHost, std::function<void()> onClose,
                              std::string* error = nullptr);

    // Shows the window, brings it to the front and gives the video the keyboard focus.
    void showWindow();

    // Called once when the window closes, after the session was stopped.
    std::function<void()> onClose;

    const std::string& name() const { return name_; }
    const std::string& status() const { return status_; }
    ClientSession& session() { return *session_; }
    VideoView& view() { return *view_; }
    // The message box shown on the window now, if any.
    QMessageBox* sheet() const { return sheet_; }
    // The display pop-up, once the host reported two displays or more; hidden again when it
    // reports fewer.
    QComboBox* displayPicker() const { return displayPicker_; }
    QToolButton* powerMenu() const { return powerMenu_; }

    // The power menu's actions.
    void askUnlock();
    void pickWindow();
    void wholeScreen();
    void newScreen();
    void removeScreen();
    // Into full screen (the picture alone, its proportions kept on black) and out again; also
    // the full-screen key, WindowHints::fullScreenKey.
    void toggleFullScreen();
    // Lock goes at once; sleep, restart and shut down ask first.
    void powerChosen(PowerCommand command);
    // The display pop-up's choice.
    void pickDisplay(int index);
    // Files dropped onto the video, sent in order.
    void dropFiles(const std::vector<std::filesystem::path>& files);

    // The text of the title: name + " — " + status.
    static std::string titleText(const std::string& name, const std::string& status);
    // "⇣ name 42%" for an incoming file, "⇡ …" for an outgoing one; 100% for an empty file.
    static std::string progressText(const TransferEngine::Progress& progress);
    // A display as the pop-up lists it: "Name (1512×982)".
    static std::string displayTitle(const DisplayInfo& display);
    // The content size that shows a width x height video at most one pixel per point inside
    // available (already less the margins), never enlarged.
    static QSize fittedSize(int width, int height, QSize available);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    // Where session callbacks go: the window while it exists, nothing once it is gone. Lives as
    // long as the longest-lived callback.
    struct Hop;

    void setStatus(std::string status);
    void pushClipboardIfChanged();
    void received(const std::string& text);
    void frame(std::shared_ptr<const DecodedImage> image, ClientSession::Displayed displayed);
    void fitToVideo(int width, int height);
    void showDisplays(const std::vector<DisplayInfo>& displays, std::uint32_t current);
    void chooseWindow(const std::vector<WindowInfo>& windows);
    void fatal(const std::string& message);
    void buildBar();
    // Shows box as this window's sheet; done gets the index of the button that closed it.
    void showSheet(QMessageBox* box, std::function<void(int button)> done);

    std::shared_ptr<ClientSession> session_;
    VideoView* view_ = nullptr;
    std::string name_;
    std::string status_ = "Connecting…";
    bool sizedToVideo_ = false;
    // The clipboard text last sent to or received from the host: only a different text goes.
    std::optional<std::string> clipboardText_;
    // The clipboard changed since it was last read (at first: read it once).
    bool clipboardChanged_ = true;
    QTimer clipboardTimer_;
    QWidget* bar_ = nullptr;
    QComboBox* displayPicker_ = nullptr;
    QToolButton* powerMenu_ = nullptr;
    QAction* fullScreen_ = nullptr;
    std::vector<std::uint32_t> displayIDs_;
    // The user asked for the window list and its answer has not come yet.
    bool windowsAsked_ = false;
    QPointer<QMessageBox> sheet_;
    bool closed_ = false;
    bool deleteOnClose_ = false;
    std::shared_ptr<Hop> hop_;
};

} // namespace ov

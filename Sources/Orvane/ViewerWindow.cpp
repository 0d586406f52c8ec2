#include "Orvane/ViewerWindow.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include "OVViewerUI/FrameMailbox.hpp"
#include "OVViewerUI/PlainText.hpp"
#include "OVViewerUI/VideoView.hpp"
#include "OVViewerUI/WindowHints.hpp"
#include "OVViewerUI/MainThread.hpp"
#include "Orvane/Symbols.hpp"
#include "OVCore/OVClock.hpp"
#include "OVCore/TransferEngine.hpp"
#include "OVHostKit/HostController.hpp"

namespace ov {

namespace {

void print(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Puts widget into the message box's grid below its texts, across the whole width.
void addAccessory(QMessageBox& box, QWidget* widget) {
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        grid->addWidget(widget, grid->rowCount(), 0, 1, grid->columnCount());
    }
}

} // namespace

struct ViewerWindow::Hop : std::enable_shared_from_this<ViewerWindow::Hop> {
    std::mutex lock;
    ViewerWindow* window = nullptr; // under lock; cleared by the window's destructor
    std::weak_ptr<HostController> localHost;

    // Runs work on the main thread with the window, unless the window is gone by then.
    void post(std::function<void(ViewerWindow&)> work) {
        {
            std::lock_guard guard(lock);
            if (!window) return;
        }
        MainThread::post([self = shared_from_this(), work = std::move(work)] {
            if (ViewerWindow* target = self->windowOnMain()) work(*target);
        });
    }
    ViewerWindow* windowOnMain() {
        std::lock_guard guard(lock);
        return window;
    }
};

ViewerWindow::ViewerWindow(ClientSession::Target target, std::string pin, std::string title, bool remember,
                           std::weak_ptr<HostController> localHost)
    : QWidget(nullptr), hop_(std::make_shared<Hop>()) {
    MainThread::prepare();
    session_ = ClientSession::make(std::move(target), std::move(pin), false, 0);
    session_->rememberDevice = remember;
    name_ = std::move(title);
    hop_->window = this;
    hop_->localHost = std::move(localHost);

    setAttribute(Qt::WA_QuitOnClose, false);
    view_ = new VideoView(this);
    view_->setMinimumSize(160, 90);
    view_->setPlaceholder(qt(status_));
    buildBar();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bar_);
    layout->addWidget(view_, 1);
    resize(initialWidth, initialHeight + bar_->sizeHint().height());
    setWindowTitle(qt(titleText(name_, status_)));

    std::weak_ptr<ClientSession> weakSession = session_;
    view_->onInput = [weakSession](const InputEvent& event) {
        if (auto session = weakSession.lock()) session->sendInput(event);
    };
    // Pictures come from the decoder at the size they are painted.
    view_->onPictureSize = [weakSession](int width, int height) {
        if (auto session = weakSession.lock()) session->setPictureSize(width, height);
    };
    view_->setOnDropFiles([this](const std::vector<std::filesystem::path>& files) { dropFiles(files); });
    session_->downloadsDirectory = TransferEngine::downloadsFolder();

    // Every callback runs on the session's queue and holds the window only through the hop.
    auto hop = hop_;
    session_->onClipboardText = [hop](const std::string& text) {
        // Marked before it is on the clipboard: the app's own host sees the change after this.
        if (auto host = hop->localHost.lock()) host->markReceivedText(text);
        MainThread::post([hop, text] {
            QGuiApplication::clipboard()->setText(qt(text));
            if (ViewerWindow* window = hop->windowOnMain()) window->received(text);
        });
    };
    session_->onHostLocked = [hop](bool locked) {
        if (locked) hop->post([](ViewerWindow& window) { window.askUnlock(); });
    };
    session_->onDisplays = [hop](const std::vector<DisplayInfo>& displays, std::uint32_t current) {
        hop->post([displays, current](ViewerWindow& window) { window.showDisplays(displays, current); });
    };
    session_->onWindows = [hop](const std::vector<WindowInfo>& windows) {
        hop->post([windows](ViewerWindow& window) { window.chooseWindow(windows); });
    };
    session_->onTransferProgress = [hop](const TransferEngine::Progress& progress) {
        hop->post([text = progressText(progress)](ViewerWindow& window) { window.setStatus(text); });
    };
    session_->onStatus = [hop](const std::string& status) {
        print("· " + status);
        hop->post([status](ViewerWindow& window) { window.setStatus(status); });
    };
    session_->onStats = [hop](const std::string& line) {
        print(line);
        hop->post([line](ViewerWindow& window) { window.setStatus(line); });
    };
    // Latest first: a slow paint costs frames, never a queue of them.
    auto mailbox = std::make_shared<FrameMailbox>();
    session_->onFrame = [hop, mailbox](std::shared_ptr<const DecodedImage> image, ClientSession::Displayed displayed) {
        if (!mailbox->put({std::move(image), std::move(displayed)})) return;
        hop->post([mailbox](ViewerWindow& window) {
            if (auto frame = mailbox->take()) window.frame(std::move(frame->image), std::move(frame->displayed));
        });
    };
    session_->onFatal = [hop](const std::string& message) {
        hop->post([message](ViewerWindow& window) { window.fatal(message); });
    };
    session_->start();

    // The clipboard is read only after it changed: reading another program's text is a round trip
    // to it.
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard) clipboardChanged_ = true;
    });
    clipboardTimer_.setInterval(clipboardPollMs);
    connect(&clipboardTimer_, &QTimer::timeout, this, [this] { pushClipboardIfChanged(); });
    clipboardTimer_.start();
}

ViewerWindow::~ViewerWindow() {
    {
        std::lock_guard guard(hop_->lock);
        hop_->window = nullptr;
    }
    if (!closed_) session_->stop();
}

ViewerWindow* ViewerWindow::open(ClientSession::Target target, std::string pin, std::string title, bool remember,
                                 std::weak_ptr<HostController> localHost, std::function<void()> onClose,
                                 std::string* error) {
    ViewerWindow* window = nullptr;
    try {
        window = new ViewerWindow(std::move(target), std::move(pin), std::move(title), remember, std::move(localHost));
    } catch (const std::exception& failure) {
        if (error) *error = failure.what();
        return nullptr;
    }
    window->onClose = std::move(onClose);
    window->deleteOnClose_ = true;
    window->showWindow();
    return window;
}

void ViewerWindow::showWindow() {
    // Never partly off the screen: fitted into its free area and centred there.
    WindowHints::centreOnScreen(*this, 0);
    show();
    raise();
    activateWindow();
    view_->setFocus(Qt::ActiveWindowFocusReason);
}

std::string ViewerWindow::titleText(const std::string& name, const std::string& status) {
    return name + " — " + status;
}

std::string ViewerWindow::progressText(const TransferEngine::Progress& progress) {
    const std::uint64_t percent = progress.size == 0 ? 100 : progress.sent * 100 / progress.size;
    return std::string(progress.incoming ? "⇣" : "⇡") + " " + progress.name + " " + std::to_string(percent) + "%";
}

std::string ViewerWindow::displayTitle(const DisplayInfo& display) {
    return display.name + " (" + std::to_string(display.width) + "×" + std::to_string(display.height) + ")";
}

QSize ViewerWindow::fittedSize(int width, int height, QSize available) {
    return WindowHints::fitted(QSize(width, height), available);
}

void ViewerWindow::setStatus(std::string status) {
    status_ = std::move(status);
    view_->setPlaceholder(qt(status_));
    setWindowTitle(qt(titleText(name_, status_)));
}

void ViewerWindow::toggleFullScreen() {
    if (isFullScreen()) {
        bar_->show();
        showNormal();
        // Fitted to the picture again at the next frame.
        sizedToVideo_ = false;
    } else {
        // The picture alone fills the screen, its proportions kept on black.
        WindowHints::keepAspect(*this, {}, 0);
        bar_->hide();
        showFullScreen();
    }
    fullScreen_->setChecked(isFullScreen());
}

void ViewerWindow::buildBar() {
    bar_ = new QWidget(this);
    auto* row = new QHBoxLayout(bar_);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(6);
    row->addStretch(1);

    displayPicker_ = new QComboBox(bar_);
    displayPicker_->setFixedSize(220, 24);
    displayPicker_->setFocusPolicy(Qt::NoFocus);
    displayPicker_->hide();
    connect(displayPicker_, &QComboBox::activated, this, [this](int index) { pickDisplay(index); });
    row->addWidget(displayPicker_);

    powerMenu_ = new QToolButton(bar_);
    // Drawn here: no installed font need have the power sign.
    powerMenu_->setIcon(symbolIcon(Symbol::power, palette().color(QPalette::ButtonText), 16));
    powerMenu_->setToolTip("Unlock, one app window, screens, full screen and power");
    powerMenu_->setFixedSize(44, 24);
    powerMenu_->setFocusPolicy(Qt::NoFocus);
    powerMenu_->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(powerMenu_);
    menu->addAction("Unlock…", this, [this] { askUnlock(); });
    menu->addSeparator();
    menu->addAction("Show One App Window…", this, [this] { pickWindow(); });
    menu->addAction("Show the Whole Screen", this, [this] { wholeScreen(); });
    menu->addAction("New Screen Sized to This Window", this, [this] { newScreen(); });
    menu->addAction("Remove the Extra Screen", this, [this] { removeScreen(); });
    menu->addSeparator();
    fullScreen_ = menu->addAction("Full Screen", this, [this] { toggleFullScreen(); });
    fullScreen_->setCheckable(true);
    fullScreen_->setShortcut(WindowHints::fullScreenKey());
    fullScreen_->setShortcutContext(Qt::WindowShortcut);
    // The window's too, so that the key works while the menu is closed (the view leaves it to us).
    addAction(fullScreen_);
    menu->addSeparator();
    for (PowerCommand command : allPowerCommands) {
        QAction* item = menu->addAction(qt(std::string(label(command))), this, [this, command] { powerChosen(command); });
        item->setData(int(raw(command)));
    }
    powerMenu_->setMenu(menu);
    row->addWidget(powerMenu_);
}

// Clipboard ---------------------------------------------------------------------------------------

void ViewerWindow::pushClipboardIfChanged() {
    // Only while this window is in front and takes the keys.
    if (closed_ || !isActiveWindow() || !clipboardChanged_) return;
    clipboardChanged_ = false;
    const std::string text = QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString();
    // Only text, and only text that differs from what last went either way.
    if (text.empty() || text == clipboardText_) return;
    clipboardText_ = text;
    session_->sendClipboardText(text);
}

void ViewerWindow::received(const std::string& text) {
    clipboardText_ = text;
}

bool ViewerWindow::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // Coming to the front sends the clipboard if it changed meanwhile, not the same text again.
    if (event->type() == QEvent::WindowActivate) pushClipboardIfChanged();
    return handled;
}

// Frames and fitting ------------------------------------------------------------------------------

void ViewerWindow::frame(std::shared_ptr<const DecodedImage> image, ClientSession::Displayed displayed) {
    if (!image || closed_) return;
    const int width = image->videoWidth(), height = image->videoHeight();
    view_->show(std::move(image), [displayed = std::move(displayed)](std::uint64_t displayNs) {
        if (displayed) displayed(displayNs);
    });
    if (!sizedToVideo_) fitToVideo(width, height);
}

void ViewerWindow::fitToVideo(int width, int height) {
    sizedToVideo_ = true;
    if (isFullScreen()) return;
    WindowHints::fitAndCentre(*this, QSize(width, height), bar_->sizeHint().height(), screenMargin);
}

// Displays, windows and screens -------------------------------------------------------------------

void ViewerWindow::showDisplays(const std::vector<DisplayInfo>& displays, std::uint32_t current) {
    // Rebuilt from every list: an ID of a display the host no longer has is never sent.
    if (displays.size() < 2) {
        displayIDs_.clear();
        displayPicker_->clear();
        displayPicker_->hide();
        return;
    }
    displayIDs_.clear();
    const QSignalBlocker quiet(displayPicker_);
    displayPicker_->clear();
    for (const auto& display : displays) {
        displayIDs_.push_back(display.id);
        displayPicker_->addItem(qt(displayTitle(display)));
    }
    for (std::size_t i = 0; i < displays.size(); ++i)
        if (displays[i].id == current) displayPicker_->setCurrentIndex(int(i));
    displayPicker_->show();
    sizedToVideo_ = false;
}

void ViewerWindow::pickDisplay(int index) {
    if (index < 0 || std::size_t(index) >= displayIDs_.size()) return;
    session_->selectDisplay(displayIDs_[std::size_t(index)]);
}

void ViewerWindow::pickWindow() {
    windowsAsked_ = true;
    session_->requestWindows();
}

void ViewerWindow::chooseWindow(const std::vector<WindowInfo>& windows) {
    // The chooser answers the user's request; a list the host sends unasked is dropped.
    if (!std::exchange(windowsAsked_, false) || !isVisible() || sheet_ || windows.empty()) return;
    auto* box = new QMessageBox(this);
    box->setText("Show one app window");
    box->setInformativeText("Only that window is streamed, sized to fit; the pointer stays inside it.");
    auto* list = new QComboBox(box);
    list->setFixedSize(340, 26);
    for (const auto& window : windows)
        list->addItem(qt(window.title.empty() ? window.app : window.app + " — " + window.title));
    addAccessory(*box, list);
    box->addButton("Show", QMessageBox::AcceptRole);
    box->addButton("Cancel", QMessageBox::RejectRole);
    showSheet(box, [this, list, ids = windows](int button) {
        const int index = list->currentIndex();
        if (button == 0 && index >= 0 && std::size_t(index) < ids.size()) session_->selectWindow(ids[std::size_t(index)].id);
    });
    sizedToVideo_ = false;
}

void ViewerWindow::wholeScreen() { session_->selectWindow(0); }

void ViewerWindow::newScreen() {
    const double ratio = view_->devicePixelRatioF();
    session_->requestScreen(int(std::lround(view_->width() * ratio)), int(std::lround(view_->height() * ratio)));
}

void ViewerWindow::removeScreen() { session_->requestScreen(0, 0); }

void ViewerWindow::dropFiles(const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) session_->sendFile(file);
}

// Sheets ------------------------------------------------------------------------------------------

void ViewerWindow::showSheet(QMessageBox* box, std::function<void(int button)> done) {
    box->setWindowTitle(qt(name_));
    WindowHints::widenAlert(*box);
    // Names and reasons in a sheet may come from the host or a server.
    PlainText::apply(*box);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = box;
    connect(box, &QMessageBox::finished, this, [this, box, done = std::move(done)](int) {
        // Closed now, though deleted only later: another sheet may open at once.
        if (sheet_ == box) sheet_ = nullptr;
        const auto buttons = box->buttons();
        QAbstractButton* clicked = box->clickedButton();
        int index = -1;
        // buttons() is in the order added.
        for (int i = 0; i < buttons.size(); ++i)
            if (buttons[i] == clicked) index = i;
        done(index);
    });
    box->open();
}

void ViewerWindow::powerChosen(PowerCommand command) {
    if (command == PowerCommand::lock) {
        session_->sendPower(command);
        return;
    }
    if (!isVisible()) return;
    const std::string title(label(command));
    auto* box = new QMessageBox(this);
    box->setText(qt(title + " " + name_ + "?"));
    box->setInformativeText("Apps with unsaved work on that computer may ask first. The session ends.");
    box->addButton(qt(title), QMessageBox::AcceptRole);
    box->addButton("Cancel", QMessageBox::RejectRole);
    showSheet(box, [this, command](int button) {
        if (button == 0) session_->sendPower(command);
    });
}

void ViewerWindow::askUnlock() {
    if (!isVisible() || sheet_) return;
    auto* box = new QMessageBox(this);
    box->setText(qt("Unlock " + name_));
    box->setInformativeText("Type the password of the remote computer's user. It is sent end-to-end encrypted, typed on "
                            "its lock screen, and not saved.");
    auto* field = new QLineEdit(box);
    field->setEchoMode(QLineEdit::Password);
    field->setFixedSize(260, 24);
    addAccessory(*box, field);
    box->addButton("Unlock", QMessageBox::AcceptRole);
    box->addButton("Cancel", QMessageBox::RejectRole);
    showSheet(box, [this, field](int button) {
        const std::string password = field->text().toStdString();
        field->clear();
        if (button == 0 && !password.empty()) session_->unlock(password);
    });
    field->setFocus();
}

void ViewerWindow::fatal(const std::string& message) {
    auto* box = new QMessageBox(this);
    box->setText(qt("Connection to " + name_ + " failed"));
    box->setInformativeText(qt(message));
    PlainText::apply(*box);
    if (!isVisible()) {
        box->setWindowTitle(qt(name_));
        WindowHints::widenAlert(*box);
        box->exec();
        delete box;
        return;
    }
    box->addButton(QMessageBox::Ok);
    showSheet(box, [this](int) { close(); });
}

void ViewerWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    if (closed_) return;
    closed_ = true;
    clipboardTimer_.stop();
    session_->stop();
    print(session_->summaryReport());
    if (onClose) onClose();
    if (deleteOnClose_) deleteLater();
}

} // namespace ov

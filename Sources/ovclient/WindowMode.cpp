#include "ovclient/WindowMode.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <QApplication>
#include <QKeySequence>
#include <QMessageBox>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>

#include "OVClientKit/ClientSession.hpp"
#include "OVViewerUI/PlainText.hpp"
#include "OVViewerUI/FrameMailbox.hpp"
#include "OVViewerUI/MainThread.hpp"
#include "OVViewerUI/VideoView.hpp"
#include "OVViewerUI/WindowHints.hpp"
#include "OVCore/SerialQueue.hpp"

#include <X11/Xlib.h> // last: its macros clash with Qt's names

namespace ov {

namespace {

constexpr int windowWidth = 1280, windowHeight = 720;

void print(const std::string& text) { ClientRun::print(text); }

// What Qt is given as the command line: the program's name only.
int qtArgc = 1;
char qtName[] = "ovclient";
char* qtArgv[] = {qtName, nullptr};

} // namespace

bool WindowMode::available() {
    if (const char* x = std::getenv("DISPLAY"); x && *x) {
        if (Display* display = XOpenDisplay(nullptr)) {
            XCloseDisplay(display);
            return true;
        }
        return false;
    }
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland && *wayland;
}

int WindowMode::run(ClientRun& run) {
    QApplication app(qtArgc, qtArgv);
    // The session's callbacks reach the window through it, from the session's threads.
    MainThread::prepare();
    ClientSession& session = *run.session();
    std::weak_ptr<ClientSession> weak = run.session();

    // Lives until the process ends (it never returns from here).
    auto* window = new QWidget;
    auto* view = new VideoView(window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    window->resize(windowWidth, windowHeight);
    window->setWindowTitle(QString::fromUtf8("Orvane Remote — connecting…"));
    view->setPlaceholder(QString::fromUtf8("Connecting…"));
    // Never partly off the screen: fitted into its free area and centred there.
    WindowHints::centreOnScreen(*window, 0);

    const auto close = [window] { window->close(); };
    new QShortcut(QKeySequence(Qt::META | Qt::Key_Q), window, close);
    new QShortcut(QKeySequence::Close, window, close);
    new QShortcut(QKeySequence::Quit, window, close);
    // Full screen and back: the picture alone, its proportions kept on black.
    new QShortcut(WindowHints::fullScreenKey(), window, [window] {
        if (window->isFullScreen()) {
            window->showNormal();
        } else {
            window->showFullScreen();
        }
    });

    // Each status in the middle of the picture until the first frame, besides the printed line.
    session.onStatus = [print = session.onStatus, view](const std::string& status) {
        if (print) print(status);
        MainThread::post([view, text = QString::fromStdString(status)] { view->setPlaceholder(text); });
    };

    if (!run.options().noInput) {
        view->onInput = [weak](const InputEvent& event) {
            if (auto s = weak.lock()) s->sendInput(event);
        };
    }
    // Pictures come from the decoder at the size they are painted.
    view->onPictureSize = [weak](int width, int height) {
        if (auto s = weak.lock()) s->setPictureSize(width, height);
    };
    view->setOnDropFiles([weak](const std::vector<std::filesystem::path>& files) {
        if (auto s = weak.lock())
            for (const auto& file : files) s->sendFile(file);
    });

    auto mailbox = std::make_shared<FrameMailbox>();
    session.onFrame = [mailbox, view](std::shared_ptr<const DecodedImage> image, ClientSession::Displayed displayed) {
        if (!mailbox->put({std::move(image), std::move(displayed)})) return;
        MainThread::post([mailbox, view] {
            if (auto frame = mailbox->take()) view->show(std::move(frame->image), std::move(frame->displayed));
        });
    };
    session.onStats = [window](const std::string& line) {
        print(line);
        MainThread::post([window, title = QString::fromStdString("Orvane — " + line)] { window->setWindowTitle(title); });
    };
    session.onFatal = [&run, window](const std::string& message) {
        if (!run.reportFatal(message)) return;
        MainThread::post([window, text = QString::fromStdString(message)] {
            QMessageBox alert(QMessageBox::Critical, QString::fromUtf8("Orvane Remote"),
                              QString::fromUtf8("Connection failed"), QMessageBox::Ok, window);
            alert.setInformativeText(text);
            PlainText::apply(alert); // the reason may carry a server's text
            WindowHints::widenAlert(alert);
            alert.exec();
            ClientRun::exitNow(2);
        });
    };

    window->show();
    window->raise();
    window->activateWindow();
    view->setFocus();

    // Ctrl+C and --duration wait on the main queue; Qt has the main thread.
    std::thread([] { SerialQueue::main().run(); }).detach();

    session.start();
    app.exec(); // until the window is closed
    run.endWithSummary();
}

} // namespace ov

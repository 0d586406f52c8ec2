// OrvaneViewerHarness: one viewer window of the desktop app, as the app model opens it, without
// the rest of the app, for the viewer window's tests.
//
//   OrvaneViewerHarness --host 127.0.0.1:PORT --pin PIN --partner NAME [--remember]
//                       [--local-host PORT --local-pin PIN] [--connect ID --server URL]
//
// --connect finds the host by its ID through the signaling server at URL instead of --host.
// --local-host also runs this app's own host engine (no signaling server, no router, a small
// synthetic picture, control allowed) on that port, as the app does from launch, and passes it
// to the window. The harness prints what a test looks at: every window title ("title: …"), each
// sheet when it opens ("sheet: text | informative", then "sheet format: plain" or "sheet format:
// markup" for how its labels draw their texts), the display pop-up whenever it changes
// ("displays: …"), besides the window's own lines. It takes commands, one a line, from the FIFO
// named by ORVANE_HARNESS_COMMANDS: "power N" (1 lock … 4 shut down), "accept" and "cancel"
// (the sheet's first and second button), "unlock" and "windows" (the power menu's items), "type TEXT" (into the
// sheet's text field), "pick-display I",
// "drop PATH", "snapshot PATH" (the screen as PNG), "deactivate", "activate", "close", "geometry"
// (prints "geometry: frame X Y W H client W H picture W H full|normal"). Until the first frame it
// prints the picture area's text with each title ("placeholder: …"), and at start the actions
// button ("actions: symbol, text \"\", tooltip \"…\"").
// It exits once the window has closed.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QToolButton>

#include "OVViewerUI/VideoView.hpp"

#include "OVCore/PeerPath.hpp"
#include "OVCore/SignalBackend.hpp"
#include "OVHostKit/HostController.hpp"
#include "Orvane/ViewerWindow.hpp"

using namespace ov;

namespace {

void print(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

std::string option(const std::vector<std::string>& arguments, const std::string& name, std::string fallback = {}) {
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == name) return arguments[i + 1];
    return fallback;
}

std::string sheetText(QMessageBox* box) {
    return box->text().toStdString() + " | " + box->informativeText().toStdString();
}

// "markup" when a label of the box would draw its text as rich text, else "plain".
std::string sheetFormat(QMessageBox* box) {
    for (const QLabel* label : box->findChildren<QLabel*>()) {
        const bool markup = label->textFormat() == Qt::RichText ||
                            (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
        if (markup) return "markup";
    }
    return "plain";
}

std::string pickerText(ViewerWindow& window) {
    QComboBox* picker = window.displayPicker();
    if (!picker || !picker->isVisible()) return "none";
    std::string text;
    for (int i = 0; i < picker->count(); ++i)
        text += (i ? " | " : "") + picker->itemText(i).toStdString() + (i == picker->currentIndex() ? " *" : "");
    return text;
}

void command(ViewerWindow& window, QWidget& elsewhere, const std::string& line) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space), rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "power") {
        if (auto command = powerCommand(std::uint8_t(std::atoi(rest.c_str())))) window.powerChosen(*command);
    } else if (verb == "accept" || verb == "cancel") {
        if (QMessageBox* box = window.sheet()) {
            const auto buttons = box->buttons();
            const int index = verb == "accept" ? 0 : 1;
            if (index < buttons.size()) buttons[index]->click();
        }
    } else if (verb == "unlock") {
        window.askUnlock();
    } else if (verb == "windows") {
        window.pickWindow();
    } else if (verb == "type") {
        if (QMessageBox* box = window.sheet())
            if (auto* field = box->findChild<QLineEdit*>()) field->setText(QString::fromStdString(rest));
    } else if (verb == "pick-display") {
        // As the pop-up's choice of item I, also when the pop-up no longer has it.
        const int index = std::atoi(rest.c_str());
        if (QComboBox* picker = window.displayPicker()) picker->setCurrentIndex(index);
        window.pickDisplay(index);
    } else if (verb == "drop") {
        window.dropFiles({std::filesystem::path(rest)});
    } else if (verb == "snapshot") {
        const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0);
        if (picture.save(QString::fromStdString(rest), "PNG")) print("snapshot → " + rest);
    } else if (verb == "deactivate") {
        elsewhere.show();
        elsewhere.raise();
        elsewhere.activateWindow();
    } else if (verb == "activate") {
        elsewhere.hide();
        window.showWindow();
    } else if (verb == "close") {
        window.close();
    } else if (verb == "geometry") {
        // The frame's place and size, the client area's size, and whether it is in full screen.
        const QRect frame = window.frameGeometry();
        print("geometry: frame " + std::to_string(frame.x()) + " " + std::to_string(frame.y()) + " " +
              std::to_string(frame.width()) + " " + std::to_string(frame.height()) + " client " +
              std::to_string(window.width()) + " " + std::to_string(window.height()) + " picture " +
              std::to_string(window.view().width()) + " " + std::to_string(window.view().height()) +
              (window.isFullScreen() ? " full" : " normal"));
    }
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const std::vector<std::string> arguments(argv + 1, argv + argc);

    std::shared_ptr<HostController> localHost;
    if (const std::string port = option(arguments, "--local-host"); !port.empty()) {
        HostController::Config config;
        config.source = HostController::Synthetic{320, 240, false};
        config.mapPort = false;
        config.port = std::uint16_t(std::atoi(port.c_str()));
        config.pin = option(arguments, "--local-pin", "135790");
        config.allowInput = true;
        localHost = HostController::make(config);
        localHost->start();
        print("local host on UDP " + std::to_string(localHost->port()));
    }

    bool remember = false;
    for (const auto& argument : arguments) remember = remember || argument == "--remember";
    const std::string id = option(arguments, "--connect");
    const auto target = id.empty() ? ClientSession::Target::direct(resolveEndpoint(option(arguments, "--host"), 9000))
                                   : ClientSession::Target::byID(SignalBackend::parse(option(arguments, "--server")), id);
    std::string error;
    ViewerWindow* window = ViewerWindow::open(target, option(arguments, "--pin"), option(arguments, "--partner", "Host"),
                                              remember, localHost, [] { QTimer::singleShot(0, [] { QApplication::quit(); }); },
                                              &error);
    if (!window) {
        print("Cannot start: " + error);
        return 1;
    }
    QObject::connect(window, &QWidget::windowTitleChanged, [window](const QString& title) {
        print("title: " + title.toStdString());
        if (!window->view().hasFrame()) print("placeholder: " + window->view().placeholder().toStdString());
    });
    print("title: " + window->windowTitle().toStdString());
    print("placeholder: " + window->view().placeholder().toStdString());
    print(std::string("actions: ") + (window->powerMenu()->icon().isNull() ? "no symbol" : "symbol") + ", text \"" +
          window->powerMenu()->text().toStdString() + "\", tooltip \"" + window->powerMenu()->toolTip().toStdString() +
          "\"");

    // A second window of the same app, to take the focus away from the viewer.
    QWidget elsewhere;
    elsewhere.setWindowTitle("Elsewhere");
    elsewhere.resize(200, 100);

    // What changed on the window since last time.
    QTimer watch;
    QPointer<QMessageBox> lastSheet;
    std::string lastPicker = "none";
    QPointer<ViewerWindow> viewer(window);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!viewer) return;
        if (viewer->sheet() && viewer->sheet() != lastSheet) {
            print("sheet: " + sheetText(viewer->sheet()));
            print("sheet format: " + sheetFormat(viewer->sheet()));
        }
        lastSheet = viewer->sheet();
        if (const std::string picker = pickerText(*viewer); picker != lastPicker) print("displays: " + picker);
        lastPicker = pickerText(*viewer);
    });
    watch.start(50);

    int fifo = -1;
    std::string pending;
    std::unique_ptr<QSocketNotifier> commands;
    if (const char* path = std::getenv("ORVANE_HARNESS_COMMANDS")) {
        fifo = ::open(path, O_RDWR | O_NONBLOCK);
        if (fifo >= 0) {
            commands = std::make_unique<QSocketNotifier>(fifo, QSocketNotifier::Read);
            QObject::connect(commands.get(), &QSocketNotifier::activated, [&] {
                char buffer[4096];
                for (ssize_t n; (n = ::read(fifo, buffer, sizeof buffer)) > 0;) pending.append(buffer, std::size_t(n));
                for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                    const std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    if (viewer) command(*viewer, elsewhere, line);
                }
            });
        }
    }

    const int status = app.exec();
    if (localHost) localHost->shutdown();
    std::fflush(stdout);
    // The engines' threads outlive the event loop, as in the app.
    std::_Exit(status);
}

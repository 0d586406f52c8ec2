// Orvane: the desktop app. It is a host from launch until it quits: the one app model starts the
// host engine as soon as the event loop runs, and closing the window does not quit the app. A
// second launch shows the running app's window instead (AppInstance); so does Open in the tray
// icon, where the desktop has a tray. Quit in the tray, AppInstance's Quit, SIGTERM and SIGINT
// all quit the same way: the session ends with its goodbye and the router mapping goes first.
//
// For unattended runs: ORVANE_SNAPSHOT=path draws the main window into a PNG file there 4 s after
// launch; ORVANE_TEST_CONNECT=partner together with ORVANE_TEST_PIN=pin (empty too) connects to
// the partner 2 s after launch as if they had been typed and Connect pressed.
//
// --help (or -h) prints a short usage and exits 0. Without a graphical session to show a window
// on, the app says so in one line and exits 1: ovhost serves this computer without one.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include "Orvane/AppInstance.hpp"
#include "Orvane/AppModel.hpp"
#include "Orvane/MainWindow.hpp"

#include <X11/Xlib.h> // last: its macros clash with Qt's names

using namespace ov;

namespace {

constexpr int snapshotDelayMs = 4000;
constexpr int testConnectDelayMs = 2000;
constexpr auto quitPause = std::chrono::milliseconds(200);

int quitPipe[2] = {-1, -1};

void requestQuit(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = write(quitPipe[1], &byte, 1);
}

void print(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

constexpr const char* usageText =
    "Orvane — Orvane Remote, the desktop app\n"
    "\n"
    "Usage: Orvane [--help]\n"
    "\n"
    "Serves this computer's screen to viewers from launch until it quits, and shows a window with\n"
    "this computer's ID and PIN, its host settings, and a panel to connect to another computer by\n"
    "ID or address in a viewer window. Closing the window keeps it running; launching it again\n"
    "shows the window. Quit from its tray icon, or end it with SIGTERM or Ctrl+C.\n"
    "It needs a graphical session; ovhost serves a computer without one.\n"
    "\n"
    "Environment:\n"
    "  ORVANE_SERVER=S          signaling service (empty: reachable by address only)\n"
    "  ORVANE_PIN=P             this host's PIN instead of a random one\n"
    "  ORVANE_SNAPSHOT=PATH     draw the main window into a PNG file 4 s after launch\n"
    "  ORVANE_TEST_CONNECT=ID   together with ORVANE_TEST_PIN=P: connect to ID (or an address)\n"
    "                           2 s after launch, as if typed and Connect pressed\n";

bool wantsHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") return true;
    return false;
}

bool isSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

// Whether Qt will find a desktop to show windows on: the X server $DISPLAY names answers, or a
// Wayland compositor is named. Another platform chosen by QT_QPA_PLATFORM is left to Qt.
bool hasGraphicalSession() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string_view chosen = platform ? platform : "";
    if (!chosen.empty() && !chosen.starts_with("xcb") && !chosen.starts_with("wayland")) return true;
    if (!chosen.starts_with("xcb") && isSet("WAYLAND_DISPLAY")) return true;
    if (chosen.starts_with("wayland")) return false;
    if (!isSet("DISPLAY")) return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

// The snapshot's size: ORVANE_SNAPSHOT_SIZE=WxH when it parses, else the window's usual 820 x 640.
QSize snapshotSize() {
    const char* text = std::getenv("ORVANE_SNAPSHOT_SIZE");
    int width = 0, height = 0;
    if (text && std::sscanf(text, "%dx%d", &width, &height) == 2 && width > 0 && height > 0) return {width, height};
    return {820, 640};
}

// Draws a main window, never shown, into a PNG file at path, and names every text in it that is
// drawn narrower than it needs ("snapshot: cut off: Lock when the session ends").
void snapshot(AppModel& model, const std::string& path) {
    MainWindow window(model);
    window.setFixedSize(snapshotSize());
    window.ensurePolished();
    const QPixmap picture = window.grab();
    if (picture.isNull()) return;
    for (const QAbstractButton* button : window.findChildren<QAbstractButton*>())
        if (button->isVisibleTo(&window) && !button->text().isEmpty() && button->width() < button->sizeHint().width())
            print("snapshot: cut off: " + button->text().toStdString());
    for (const QLabel* label : window.findChildren<QLabel*>())
        if (label->isVisibleTo(&window) && !label->wordWrap() && !label->text().isEmpty() &&
            label->width() < label->sizeHint().width())
            print("snapshot: cut off: " + label->text().toStdString());
    picture.save(QString::fromStdString(path), "PNG");
    print("snapshot → " + path);
}

// The installed theme icon "orvane", else the same picture drawn here: a screen on a blue tile.
QIcon appIcon() {
    QPixmap picture(64, 64);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1f, 0x6f, 0xd1));
    painter.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(12, 16, 40, 26), 3, 3);
    painter.drawRect(QRectF(28, 42, 8, 6));
    painter.drawRoundedRect(QRectF(20, 47, 24, 4), 2, 2);
    painter.end();
    return QIcon::fromTheme("orvane", QIcon(picture));
}

void showMainWindow(QWidget& window) {
    window.show();
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.raise();
    window.activateWindow();
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (wantsHelp(argc, argv)) {
        std::fputs(usageText, stdout);
        return 0;
    }
    if (!hasGraphicalSession()) {
        print("Orvane needs a graphical session (no display to show its window on); ovhost serves this computer "
              "without one.");
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("Orvane");
    // No display name: Qt would add " — " and it to the end of every window's title.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setDesktopFileName("orvane");
    QApplication::setWindowIcon(appIcon());

    AppInstance instance;
    switch (instance.claim()) {
    case AppInstance::Claim::run: break;
    case AppInstance::Claim::shown: print("Orvane is already running: showing its window"); return 0;
    case AppInstance::Claim::taken:
        print("Orvane is already running (there is no session bus to ask it to show its window)");
        return 0;
    }

    if (pipe(quitPipe) == 0) {
        std::signal(SIGTERM, requestQuit);
        std::signal(SIGINT, requestQuit);
    }
    QSocketNotifier quitNotifier(quitPipe[0], QSocketNotifier::Read);
    QObject::connect(&quitNotifier, &QSocketNotifier::activated, &app, [] { QApplication::quit(); });

    AppModel& model = AppModel::shared();
    MainWindow window(model);
    window.setWindowTitle("Orvane Remote");
    showMainWindow(window);

    instance.onActivate = [&window] { showMainWindow(window); };
    instance.onQuit = [] { QApplication::quit(); };

    // Where the desktop offers a tray: Open shows the main window, Quit quits the app.
    QMenu trayMenu;
    QSystemTrayIcon tray(QApplication::windowIcon());
    trayMenu.addAction("Open", [&instance] { instance.Activate(); });
    trayMenu.addAction("Quit", [&instance] { instance.Quit(); });
    tray.setContextMenu(&trayMenu);
    tray.setToolTip("Orvane Remote");
    QObject::connect(&tray, &QSystemTrayIcon::activated, [&instance](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) instance.Activate();
    });
    if (QSystemTrayIcon::isSystemTrayAvailable()) tray.show();

    QObject::connect(&app, &QApplication::aboutToQuit, [&model] {
        model.shutdown();
        std::this_thread::sleep_for(quitPause);
        std::fflush(stdout);
    });

    // Once the event loop runs, as when launching has finished.
    QTimer::singleShot(0, &app, [&model, &window] {
        model.startHost();
        if (const char* path = std::getenv("ORVANE_SNAPSHOT")) {
            QTimer::singleShot(snapshotDelayMs, &window, [&model, file = std::string(path)] { snapshot(model, file); });
        }
        const char* partner = std::getenv("ORVANE_TEST_CONNECT");
        const char* partnerPIN = std::getenv("ORVANE_TEST_PIN");
        if (partner && partnerPIN) {
            QTimer::singleShot(testConnectDelayMs, &model,
                               [&model, id = std::string(partner), code = std::string(partnerPIN)] {
                                   model.setPartnerID(id);
                                   model.setPartnerPIN(code);
                                   model.connect();
                               });
        }
    });

    const int status = app.exec();
    // The engines' threads outlive the event loop; leave without running their destructors.
    std::fflush(stdout);
    std::_Exit(status);
}

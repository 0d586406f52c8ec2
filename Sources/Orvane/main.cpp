// Orvane: the desktop app. It is a host from launch until it quits: the one app model starts the
// host engine as soon as the event loop runs, and closing the window does not quit the app.
// SIGTERM and SIGINT quit it like the menu would: the session ends with its goodbye first.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include <QApplication>
#include <QPixmap>
#include <QSocketNotifier>
#include <QTimer>

#include "Orvane/AppModel.hpp"
#include "Orvane/MainWindow.hpp"

using namespace ov;

namespace {

constexpr int snapshotDelayMs = 4000;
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

// Draws a main window of 820 x 640, never shown, into a PNG file at path.
void snapshot(AppModel& model, const std::string& path) {
    MainWindow window(model);
    window.setFixedSize(820, 640);
    window.ensurePolished();
    const QPixmap picture = window.grab();
    if (picture.isNull()) return;
    picture.save(QString::fromStdString(path), "PNG");
    print("snapshot → " + path);
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Orvane");
    QApplication::setApplicationDisplayName("Orvane Remote");
    QApplication::setQuitOnLastWindowClosed(false);

    if (pipe(quitPipe) == 0) {
        std::signal(SIGTERM, requestQuit);
        std::signal(SIGINT, requestQuit);
    }
    QSocketNotifier quitNotifier(quitPipe[0], QSocketNotifier::Read);
    QObject::connect(&quitNotifier, &QSocketNotifier::activated, &app, [] { QApplication::quit(); });

    AppModel& model = AppModel::shared();
    MainWindow window(model);
    window.show();
    window.activateWindow();
    window.raise();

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
    });

    const int status = app.exec();
    // The engines' threads outlive the event loop; leave without running their destructors.
    std::fflush(stdout);
    std::_Exit(status);
}

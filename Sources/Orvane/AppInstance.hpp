#pragma once

#include <functional>

#include <QObject>

namespace ov {

// The app's one running instance, named on the session bus. The first launch takes the name and
// answers on it; a later launch finds the name taken, asks the running instance to show its main
// window and ends. The tray icon's two actions and a second launch end in the same two calls.
//
// On the bus: service "org.orvane.Remote", object "/org/orvane/Remote", interface
// "org.orvane.Remote" with the methods Activate() (show the main window) and Quit() (quit as
// the tray's Quit does). Without a session bus every launch runs on its own.
//
// Threads: the Qt main thread; the bus calls arrive there.
class AppInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.orvane.Remote")

public:
    static constexpr const char* serviceName = "org.orvane.Remote";
    static constexpr const char* objectPath = "/org/orvane/Remote";
    static constexpr const char* interfaceName = "org.orvane.Remote";

    // True when this process is the one to run: it holds the name now, or there is no session
    // bus. False when another instance holds it; that one has been asked to show its window.
    bool claim();

    std::function<void()> onActivate;
    std::function<void()> onQuit;

public Q_SLOTS:
    Q_SCRIPTABLE void Activate();
    Q_SCRIPTABLE void Quit();
};

} // namespace ov

#pragma once

#include <filesystem>
#include <functional>

#include <QObject>

namespace ov {

// The app's one running instance per user. The first launch holds a lock file and takes a name
// on the session bus and answers on it; a later launch finds the lock held, asks the running
// instance on the bus to show its main window and ends. Without a session bus the lock alone
// keeps a second launch from starting a second host (it then cannot show the first one's
// window). The tray icon's two actions and a second launch end in the same two calls.
//
// The lock: "orvane.lock" in $XDG_RUNTIME_DIR, or in the settings folder when that is unset,
// held with flock for as long as the process lives (the system lets go of it when the process
// ends, however it ends).
//
// On the bus: service "org.orvane.Remote", object "/org/orvane/Remote", interface
// "org.orvane.Remote" with the methods Activate() (show the main window) and Quit() (quit as
// the tray's Quit does).
//
// Threads: the Qt main thread; the bus calls arrive there.
class AppInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.orvane.Remote")

public:
    static constexpr const char* serviceName = "org.orvane.Remote";
    static constexpr const char* objectPath = "/org/orvane/Remote";
    static constexpr const char* interfaceName = "org.orvane.Remote";

    enum class Claim {
        run,   // this process is the one to run
        shown, // another instance runs and was asked to show its window
        taken, // another instance runs; there is no bus to ask it on
    };

    ~AppInstance() override;

    Claim claim();

    // Where the lock is kept for this user.
    static std::filesystem::path lockFile();

    std::function<void()> onActivate;
    std::function<void()> onQuit;

public Q_SLOTS:
    Q_SCRIPTABLE void Activate();
    Q_SCRIPTABLE void Quit();

private:
    // False when another process holds it.
    bool lock();

    int lockDescriptor_ = -1;
};

} // namespace ov

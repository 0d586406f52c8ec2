#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OVCore/Packet.hpp"

namespace ov {

// What a child program did. exitStatus is the program's own exit status, or -1 when it did not
// start, was ended by a signal or was stopped at the time-out.
struct ProgramResult {
    bool started = false;
    bool timedOut = false;
    int exitStatus = -1;
    std::string output; // standard output, at most maxOutputBytes (the rest is read and dropped)
    std::string errors; // standard error, likewise
    static constexpr std::size_t maxOutputBytes = 64 * 1024;

    bool succeeded() const { return started && !timedOut && exitStatus == 0; }
};

// Runs the program at argv[0] (an absolute path; no shell, no search of PATH) with the arguments
// that follow, standard input from /dev/null, and waits for it. Both output streams are read as
// they come, so a chatty program never blocks on a full pipe. A program still running after
// timeout is killed with everything it started (it runs in a process group of its own).
ProgramResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// A logind inhibitor lock: logind keeps it while the descriptor is open. Closing it (destroying
// the object) lets go.
class InhibitorLock {
public:
    InhibitorLock() = default;
    explicit InhibitorLock(int fd) : fd_(fd) {}
    InhibitorLock(InhibitorLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InhibitorLock& operator=(InhibitorLock&& other) noexcept;
    ~InhibitorLock();
    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The host's operating-system controls besides capture and input: a viewer's power command, the
// screen lock, typing the unlock password, the session's lock state, the addresses a viewer needs
// to wake the host, and keeping the machine awake. All static, for the whole process.
//
// Everything that changes the machine's power state, locks the session, turns the display off or
// on, reads the real lock state or takes an inhibitor goes through one System, which tests replace
// (replaceSystem); the real one speaks to logind (LogindPower.cpp).
class Power {
public:
    using Log = std::function<void(const std::string&)>;
    using Inject = std::function<void(const InputEvent&)>;

    static constexpr auto loginctl = "/usr/bin/loginctl";
    static constexpr auto systemctl = "/usr/bin/systemctl";
    static constexpr std::chrono::milliseconds commandTimeout{10'000};
    static constexpr std::chrono::milliseconds unlockDelay{800};
    static constexpr std::chrono::milliseconds keyPause{12};
    static constexpr std::uint16_t returnKey = 36; // the Mac's virtual key code, as the wire carries keys
    static constexpr auto inhibitorWho = "Orvane Remote";
    static constexpr auto keepAwakeWhy = "Orvane Remote keeps this computer reachable";
    static constexpr auto lidClosedWhy = "Orvane Remote stays awake with the lid closed";

    class System {
    public:
        virtual ~System() = default;
        // Runs a fixed command: lock-session, suspend, reboot, poweroff.
        virtual ProgramResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) = 0;
        // The ID of the login session whose screen the host shares; empty when there is none.
        virtual std::string session() = 0;
        // logind's LockedHint of that session; none without a session (or without logind).
        virtual std::optional<bool> lockedHint() = 0;
        // Turns the display on (also resetting the screen saver) or off; whether it could.
        virtual bool setDisplayPower(bool on) = 0;
        // A blocking inhibitor lock of the kinds in what ("idle", "handle-lid-switch"); empty when
        // logind refuses it or cannot be reached.
        virtual InhibitorLock inhibit(const std::string& what, const std::string& who, const std::string& why) = 0;
        // Waits between typed characters and before typing.
        virtual void pause(std::chrono::milliseconds duration) = 0;
    };
    // The System in use: the logind one unless a test replaced it. replaceSystem(nullptr) puts the
    // logind one back.
    static std::shared_ptr<System> system();
    static void replaceSystem(std::shared_ptr<System> system);
    static std::shared_ptr<System> logindSystem();

    // Carries out a viewer's power command at once on the calling thread (the main queue): lock
    // as lockScreen; sleep, restart and shut down through systemctl, waiting for it. A refused
    // restart or shut down is logged ("✗ restart refused: " + reason).
    static void perform(PowerCommand command, const Log& log);

    // Locks the host's login session through logind. When that fails, turns the display off instead and
    // logs that the session is not locked.
    static void lockScreen(const Log& log);

    // Types password into the screen locker: turns the display on at once, then on a queue of its
    // own, unlockDelay later and only when the session is still locked, each character as typed
    // text with keyPause after it, then Return (down, up). Returns at once. Calls never interleave:
    // a second password is typed (or not, when the first unlocked the screen) after the first.
    // inject is called on that queue, in order; the owner hands the events to its injector's
    // queue. The password is never logged.
    static void typePassword(std::string password, Inject inject, Log log = {});

    // Whether the login session's screen is locked; false without a session. Any thread.
    static bool screenLocked();

    struct WakeInfo {
        Bytes mac;                             // 6 bytes, or empty when not found
        std::vector<std::uint32_t> broadcasts; // IPv4, first octet in the most significant byte
    };
    // The Ethernet address and IPv4 broadcast addresses of the interface of the default route, in
    // the calling thread's network namespace. Any thread.
    static WakeInfo wakeInfo();

    // Whether the host keeps the machine from idling into sleep: an "idle" inhibitor held while
    // true. Storing the current value does nothing; a refused inhibitor is not reported (keepAwake
    // still reads true). Main thread only.
    static bool keepAwake();
    static void setKeepAwake(bool on);

    // Whether the machine stays awake with the lid closed: a "handle-lid-switch" inhibitor held by
    // this process (it ends with the process). setLidClosedAwake answers false when logind
    // refuses. Any thread.
    static bool lidClosedAwake();
    static bool setLidClosedAwake(bool on);
};

} // namespace ov

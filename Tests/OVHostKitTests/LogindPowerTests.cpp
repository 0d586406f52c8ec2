#include "OVHostKit/Power.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/Wait.hpp"
#include "Fixtures/Xvfb.hpp"

using namespace ov;
using namespace std::chrono_literals;

namespace {

// A bus of the test's own in place of the system bus ($DBUS_SYSTEM_BUS_ADDRESS points at it while
// the object lives), with a stand-in for logind on it: Inhibit hands out one end of a pipe, whose
// other end tells whether the lock is still held; one session, "c7", whose LockedHint the test sets.
class FakeLogind {
public:
    static constexpr auto sessionPath = "/org/freedesktop/login1/session/c7";

    FakeLogind() {
        auto socket = dir_ / "bus";
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><listen>unix:path="
            << socket.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        daemon_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (dir_ / "bus.conf").string()},
            dir_ / "dbus.log");
        address_ = "unix:path=" + socket.string();
        env_ = std::make_unique<test::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", address_);
        daemon_->waitUntilAnswering([&] { return std::filesystem::exists(socket); }, "dbus-daemon");
        std::atomic<int> ready{0};
        loop_ = std::thread([this, &ready] { run(ready); });
        test::waitUntil([&] { return ready.load() != 0; });
        if (ready.load() != 1) throw std::runtime_error("the stand-in for logind did not get onto its bus");
    }
    ~FakeLogind() {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
        for (int fd : heldEnds_) ::close(fd);
    }

    void setLocked(bool locked) { locked_ = locked; }
    std::vector<std::string> inhibitCalls() {
        std::lock_guard guard(lock_);
        return calls_;
    }
    // Whether the inhibitor with this number (0 the first) is still held by someone.
    bool held(std::size_t index) {
        std::lock_guard guard(lock_);
        pollfd p{heldEnds_.at(index), 0, 0};
        return ::poll(&p, 1, 0) == 0; // the write end reports POLLERR once every read end is closed
    }
    // Waits (bounded) until it is let go of: the bus may still hold its copy of the reply a moment.
    bool released(std::size_t index) {
        return test::waitUntil([&] { return !held(index); }, 5s);
    }

private:
    void run(std::atomic<int>& ready) {
        sd_bus* bus = nullptr;
        sd_bus_slot* slot = nullptr;
        bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
                  sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_negotiate_fds(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
                  sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0 &&
                  sd_bus_add_fallback(bus, &slot, "/org/freedesktop/login1", handle, this) >= 0;
        ready = ok ? 1 : 2;
        while (ok && !stop_) {
            int r = sd_bus_process(bus, nullptr);
            if (r < 0) break;
            if (r == 0) sd_bus_wait(bus, 20'000);
        }
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }

    static int handle(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(userdata);
        if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
        std::string interface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
        std::string member = sd_bus_message_get_member(m);
        std::string path = sd_bus_message_get_path(m);
        if (interface == "org.freedesktop.login1.Manager" && member == "Inhibit") {
            const char *what, *who, *why, *mode;
            if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return 0;
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
            {
                std::lock_guard guard(self->lock_);
                self->calls_.push_back(std::string(what) + " / " + who + " / " + why + " / " + mode);
                self->heldEnds_.push_back(fds[1]);
            }
            sd_bus_reply_method_return(m, "h", fds[0]); // the reply carries a copy
            ::close(fds[0]);
            return 1;
        }
        if (interface == "org.freedesktop.login1.Manager" && member == "GetSession") {
            const char* id;
            if (sd_bus_message_read(m, "s", &id) < 0) return 0;
            if (std::string(id) == "c7") return sd_bus_reply_method_return(m, "o", sessionPath), 1;
            return sd_bus_reply_method_errorf(m, "org.freedesktop.login1.NoSuchSession", "No session '%s' known", id), 1;
        }
        if (interface == "org.freedesktop.DBus.Properties" && member == "Get" && path == sessionPath) {
            const char *of, *name;
            if (sd_bus_message_read(m, "ss", &of, &name) < 0) return 0;
            if (std::string(of) != "org.freedesktop.login1.Session" || std::string(name) != "LockedHint") return 0;
            return sd_bus_reply_method_return(m, "v", "b", int(self->locked_.load())), 1;
        }
        return 0;
    }

    test::ScratchDir dir_;
    std::unique_ptr<test::ChildProcess> daemon_;
    std::string address_;
    std::unique_ptr<test::ScopedEnv> env_;
    std::thread loop_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> locked_{false};
    std::mutex lock_;
    std::vector<std::string> calls_;
    std::vector<int> heldEnds_;
};

TEST(LogindPower, AnInhibitorIsHeldAsLongAsItsLockLives) {
    FakeLogind logind;
    auto system = Power::logindSystem();
    {
        auto lock = system->inhibit("idle", "Orvane Remote", "Orvane Remote keeps this computer reachable");
        ASSERT_TRUE(lock);
        EXPECT_EQ(logind.inhibitCalls(),
                  std::vector<std::string>{"idle / Orvane Remote / Orvane Remote keeps this computer reachable / block"});
        EXPECT_TRUE(logind.held(0));
    }
    EXPECT_TRUE(logind.released(0));
}

TEST(LogindPower, KeepAwakeAndLidClosedTakeTheirInhibitorsFromLogind) {
    FakeLogind logind;
    Power::setKeepAwake(true);
    EXPECT_TRUE(Power::setLidClosedAwake(true));
    EXPECT_EQ(logind.inhibitCalls(),
              (std::vector<std::string>{"idle / Orvane Remote / Orvane Remote keeps this computer reachable / block",
                                        "handle-lid-switch / Orvane Remote / Orvane Remote stays awake with the lid closed / block"}));
    EXPECT_TRUE(logind.held(0));
    EXPECT_TRUE(logind.held(1));
    Power::setKeepAwake(false);
    Power::setLidClosedAwake(false);
    EXPECT_TRUE(logind.released(0));
    EXPECT_TRUE(logind.released(1));
}

TEST(LogindPower, TheLockStateIsTheSessionsLockedHint) {
    FakeLogind logind;
    test::ScopedEnv session("XDG_SESSION_ID", std::string("c7"));
    auto system = Power::logindSystem();
    EXPECT_EQ(system->session(), "c7");
    EXPECT_EQ(system->lockedHint(), false);
    logind.setLocked(true);
    EXPECT_EQ(system->lockedHint(), true);
    EXPECT_TRUE(Power::screenLocked());
}

TEST(LogindPower, AnUnknownSessionOrNoBusHasNoLockStateAndNoInhibitor) {
    {
        FakeLogind logind;
        test::ScopedEnv session("XDG_SESSION_ID", std::string("c8"));
        EXPECT_EQ(Power::logindSystem()->lockedHint(), std::nullopt);
        EXPECT_FALSE(Power::screenLocked());
    }
    test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", std::string("unix:path=/nonexistent/bus"));
    test::ScopedEnv session("XDG_SESSION_ID", std::string("c7"));
    EXPECT_EQ(Power::logindSystem()->lockedHint(), std::nullopt);
    EXPECT_FALSE(Power::logindSystem()->inhibit("idle", "Orvane Remote", "test"));
}

TEST(LogindPower, TheDisplayIsBlankedAndWokenOnAServerWithoutDPMS) {
    test::Xvfb xvfb; // Xvfb has the screen saver but no DPMS
    test::ScopedEnv display("DISPLAY", xvfb.display());
    auto system = Power::logindSystem();
    EXPECT_TRUE(system->setDisplayPower(false));
    EXPECT_TRUE(system->setDisplayPower(true));
}

TEST(LogindPower, WithoutADisplayTheDisplayCannotBeTurnedOff) {
    test::ScopedEnv display("DISPLAY", std::string("/nonexistent/socket:0"));
    EXPECT_FALSE(Power::logindSystem()->setDisplayPower(false));
}

} // namespace

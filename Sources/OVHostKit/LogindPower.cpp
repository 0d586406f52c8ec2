// The real Power::System: commands as child programs, the lock state and inhibitors from logind
// over the system bus (sd-bus), the display's power on the host's X display ($DISPLAY).

#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include "OVHostKit/Power.hpp"
#include "OVPlatform/X11Connection.hpp"

namespace ov {

namespace {

constexpr auto login1 = "org.freedesktop.login1";
constexpr auto login1Path = "/org/freedesktop/login1";
constexpr auto managerInterface = "org.freedesktop.login1.Manager";
constexpr auto sessionInterface = "org.freedesktop.login1.Session";

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
};

// A connection to the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set), for one call; null when
// there is none.
Bus systemBus() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    return Bus(bus);
}

// The login session whose screen the host shares: of $XDG_SESSION_ID, the session this process
// belongs to and the user's display session, the first that is graphical (a host started over
// SSH belongs to the SSH session, which has no screen), else the first there is; empty when there
// is none.
std::string graphicalSession() {
    std::vector<std::string> candidates;
    if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) candidates.emplace_back(id);
    for (auto lookUp : {+[](char** s) { return sd_pid_get_session(0, s); }, +[](char** s) { return sd_uid_get_display(::getuid(), s); }}) {
        char* session = nullptr;
        if (lookUp(&session) >= 0 && session) candidates.emplace_back(session);
        std::free(session);
    }
    for (const auto& id : candidates) {
        char* type = nullptr;
        bool graphical = sd_session_get_type(id.c_str(), &type) >= 0 && type &&
                         (std::string_view(type) == "x11" || std::string_view(type) == "wayland");
        std::free(type);
        if (graphical) return id;
    }
    return candidates.empty() ? std::string() : candidates.front();
}

class LogindSystem final : public Power::System {
public:
    ProgramResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override {
        return runProgram(argv, timeout);
    }

    std::string session() override { return graphicalSession(); }

    std::optional<bool> lockedHint() override {
        auto id = graphicalSession();
        if (id.empty()) return std::nullopt;
        auto bus = systemBus();
        if (!bus) return std::nullopt;
        BusError error;
        sd_bus_message* raw = nullptr;
        if (sd_bus_call_method(bus.get(), login1, login1Path, managerInterface, "GetSession", &error.error, &raw, "s",
                               id.c_str()) < 0)
            return std::nullopt;
        Message reply(raw);
        const char* path = nullptr;
        if (sd_bus_message_read(reply.get(), "o", &path) < 0 || !path) return std::nullopt;
        int locked = 0;
        if (sd_bus_get_property_trivial(bus.get(), login1, path, sessionInterface, "LockedHint", &error.error, 'b',
                                        &locked) < 0)
            return std::nullopt;
        return locked != 0;
    }

    // DPMS where the server has it (a real display); otherwise the screen saver, blanking the
    // screen (every server has that, Xvfb too).
    bool setDisplayPower(bool on) override {
        X11Connection x;
        if (!x) return false;
        Display* display = x.get();
        int event = 0, error = 0;
        bool dpms = DPMSQueryExtension(display, &event, &error) && DPMSCapable(display);
        if (on) {
            XForceScreenSaver(display, ScreenSaverReset);
            if (dpms) DPMSForceLevel(display, DPMSModeOn);
        } else if (dpms) {
            DPMSEnable(display);
            DPMSForceLevel(display, DPMSModeOff);
        } else {
            XForceScreenSaver(display, ScreenSaverActive);
        }
        auto errors = x.errorCount();
        XSync(display, False);
        return x && x.errorCount() == errors;
    }

    InhibitorLock inhibit(const std::string& what, const std::string& who, const std::string& why) override {
        auto bus = systemBus();
        if (!bus) return {};
        BusError error;
        sd_bus_message* raw = nullptr;
        if (sd_bus_call_method(bus.get(), login1, login1Path, managerInterface, "Inhibit", &error.error, &raw, "ssss",
                               what.c_str(), who.c_str(), why.c_str(), "block") < 0)
            return {};
        Message reply(raw);
        int fd = -1;
        if (sd_bus_message_read(reply.get(), "h", &fd) < 0 || fd < 0) return {};
        // The message owns the descriptor it carries; the lock lives on in a copy of its own.
        return InhibitorLock(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    }

    void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

} // namespace

std::shared_ptr<Power::System> Power::logindSystem() {
    static auto system = std::make_shared<LogindSystem>();
    return system;
}

} // namespace ov

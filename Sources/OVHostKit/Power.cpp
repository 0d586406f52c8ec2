#include "OVHostKit/Power.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "OVCore/SerialQueue.hpp"

extern char** environ;

namespace ov {

// Child programs ---------------------------------------------------------------------------------

namespace {

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) ::close(std::exchange(read, -1));
    }
    void closeWrite() {
        if (write >= 0) ::close(std::exchange(write, -1));
    }
    bool ok() const { return read >= 0 && write >= 0; }
};

// Reads what is there; false at the end of the stream (or on an error).
bool drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            auto keep = std::min(static_cast<std::size_t>(n), ProgramResult::maxOutputBytes - into.size());
            into.append(buffer, keep);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

} // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    ProgramResult result;
    if (argv.empty()) return result;
    Pipe out, err;
    if (!out.ok() || !err.ok()) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3); // nothing else of the host's goes along
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that the time-out reaches what it started; the host ignores SIGINT
    // and may block signals, which a child must not inherit.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return result;
    result.started = true;
    out.closeWrite();
    err.closeWrite();
    ::fcntl(out.read, F_SETFL, O_NONBLOCK);
    ::fcntl(err.read, F_SETFL, O_NONBLOCK);

    // Read both streams until both end (the program and whatever inherited them are done), and
    // reap the program; stop everything at the deadline.
    auto deadline = Clock::now() + timeout;
    bool reaped = false;
    int status = 0;
    auto reap = [&](int flags) {
        if (reaped) return;
        pid_t r;
        do r = ::waitpid(pid, &status, flags);
        while (r < 0 && errno == EINTR);
        reaped = r == pid;
    };
    while (out.read >= 0 || err.read >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        std::array<pollfd, 2> fds{pollfd{out.read, POLLIN, 0}, pollfd{err.read, POLLIN, 0}};
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 100)));
        if (ready < 0 && errno != EINTR) break;
        if (out.read >= 0 && fds[0].revents && !drain(out.read, result.output)) out.closeRead();
        if (err.read >= 0 && fds[1].revents && !drain(err.read, result.errors)) err.closeRead();
    }
    if (!result.timedOut) {
        // The streams are closed; the program exits now if it has not yet.
        while (!reaped && Clock::now() < deadline) {
            reap(WNOHANG);
            if (!reaped) ::usleep(2000);
        }
        result.timedOut = !reaped;
    }
    // Not reaped yet, so the group still exists and its number is still ours.
    if (result.timedOut) ::kill(-pid, SIGKILL);
    reap(0);
    if (reaped && !result.timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

InhibitorLock& InhibitorLock::operator=(InhibitorLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InhibitorLock::~InhibitorLock() {
    if (fd_ >= 0) ::close(fd_);
}

// The system in use ------------------------------------------------------------------------------

namespace {

std::mutex systemLock;
std::shared_ptr<Power::System>& replaced() {
    static std::shared_ptr<Power::System> system;
    return system;
}

// Why a command failed, for a log line.
std::string failure(const ProgramResult& r, std::chrono::milliseconds timeout) {
    if (!r.started) return "it could not be started";
    if (r.timedOut) return "no answer within " + std::to_string(timeout.count() / 1000) + " s";
    std::string text = r.errors;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (auto lastLine = text.rfind('\n'); lastLine != std::string::npos) text.erase(0, lastLine + 1);
    if (!text.empty()) return text;
    return r.exitStatus >= 0 ? "exit status " + std::to_string(r.exitStatus) : "ended by a signal";
}

} // namespace

std::shared_ptr<Power::System> Power::system() {
    std::lock_guard guard(systemLock);
    if (auto s = replaced()) return s;
    return logindSystem();
}

void Power::replaceSystem(std::shared_ptr<System> system) {
    std::lock_guard guard(systemLock);
    replaced() = std::move(system);
}

// Commands ---------------------------------------------------------------------------------------

void Power::perform(PowerCommand command, const Log& log) {
    auto sys = system();
    auto refusable = [&](const char* verb, const char* action) {
        auto r = sys->run({systemctl, action}, commandTimeout);
        // A tool that cannot be started is like a script that cannot be made: nothing to say.
        if (r.started && !r.succeeded() && log) log(std::string("✗ ") + verb + " refused: " + failure(r, commandTimeout));
    };
    switch (command) {
    case PowerCommand::lock: lockScreen(log); break;
    case PowerCommand::sleep: sys->run({systemctl, "suspend"}, commandTimeout); break; // status not examined
    case PowerCommand::restart: refusable("restart", "reboot"); break;
    case PowerCommand::shutDown: refusable("shut down", "poweroff"); break;
    }
}

void Power::lockScreen(const Log& log) {
    auto sys = system();
    std::vector<std::string> argv{loginctl, "lock-session"};
    if (auto session = sys->session(); !session.empty()) argv.push_back(session);
    auto r = sys->run(argv, commandTimeout);
    if (r.succeeded()) return;
    // Turning the display off hides the screen but locks nothing: whoever is at the machine can
    // wake it and use the session. Say so.
    bool dark = sys->setDisplayPower(false);
    if (!log) return;
    if (dark) log("✗ screen not locked (" + failure(r, commandTimeout) + "): turned the display off instead");
    else log("✗ screen not locked (" + failure(r, commandTimeout) + ") and the display could not be turned off");
}

bool Power::screenLocked() { return system()->lockedHint().value_or(false); }

// Unlock typing ----------------------------------------------------------------------------------

namespace {

SerialQueue& unlockQueue() {
    static SerialQueue queue("unlock");
    return queue;
}

// The characters of valid UTF-8 text (the packet decoder made it so), each as its own text.
std::vector<std::string> characters(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        length = std::min(length, text.size() - i);
        out.push_back(text.substr(i, length));
        i += length;
    }
    return out;
}

} // namespace

void Power::typePassword(std::string password, Inject inject, Log log) {
    auto sys = system();
    sys->setDisplayPower(true); // the locker shows its prompt by the time the characters come
    unlockQueue().async([sys, password = std::move(password), inject = std::move(inject), log = std::move(log)] {
        sys->pause(unlockDelay);
        // The session may have been unlocked in the meantime (at the machine, or by an earlier
        // password): then the characters would go to whatever has the focus.
        if (!sys->lockedHint().value_or(false)) {
            if (log) log("unlock ignored: the screen is not locked");
            return;
        }
        for (const auto& c : characters(password)) {
            inject(InputEvent::Text{c});
            sys->pause(keyPause);
        }
        inject(InputEvent::Key{returnKey, true, 0});
        inject(InputEvent::Key{returnKey, false, 0});
    });
}

// Wake information -------------------------------------------------------------------------------

namespace {

// The interface of the default IPv4 route with the lowest metric, from the routing table of the
// calling thread's network namespace; empty when there is none.
std::string defaultRouteInterface() {
    std::ifstream table("/proc/thread-self/net/route");
    std::string line, best;
    long bestMetric = 0;
    std::getline(table, line); // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, mask;
        unsigned flags = 0;
        long refCount = 0, use = 0, metric = 0;
        if (!(fields >> name >> destination >> gateway >> std::hex >> flags >> std::dec >> refCount >> use >> metric >> mask))
            continue;
        constexpr unsigned up = 0x1;
        if (destination != "00000000" || mask != "00000000" || !(flags & up)) continue;
        if (best.empty() || metric < bestMetric) best = name, bestMetric = metric;
    }
    return best;
}

} // namespace

Power::WakeInfo Power::wakeInfo() {
    WakeInfo info;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0 || !list) return info;
    std::vector<std::pair<std::string, std::uint32_t>> broadcasts; // in list order
    std::map<std::string, Bytes> links;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        if (a->ifa_addr->sa_family == AF_INET) {
            bool usable = (a->ifa_flags & IFF_UP) && !(a->ifa_flags & IFF_LOOPBACK) && (a->ifa_flags & IFF_BROADCAST);
            if (usable && a->ifa_broadaddr && a->ifa_broadaddr->sa_family == AF_INET) {
                auto* b = reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr);
                broadcasts.emplace_back(a->ifa_name, ntohl(b->sin_addr.s_addr));
            }
        } else if (a->ifa_addr->sa_family == AF_PACKET) {
            auto* l = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            if (l->sll_halen == 6) links[a->ifa_name] = Bytes(l->sll_addr, l->sll_addr + 6);
        }
    }
    ::freeifaddrs(list);

    // The interface a viewer's magic packet has to reach is the one the host's traffic leaves by;
    // without a default route, the first interface with a broadcast address and an Ethernet
    // address, and every broadcast address.
    auto route = defaultRouteInterface();
    bool routed = std::any_of(broadcasts.begin(), broadcasts.end(), [&](const auto& b) { return b.first == route; });
    for (const auto& [name, address] : broadcasts) {
        if (routed && name != route) continue;
        if (info.mac.empty())
            if (auto link = links.find(name); link != links.end()) info.mac = link->second;
        info.broadcasts.push_back(address);
    }
    return info;
}

// Staying awake ----------------------------------------------------------------------------------

namespace {

struct Awake {
    bool keepAwake = false;
    InhibitorLock idle; // main thread only, like keepAwake
    std::mutex lidLock; // setLidClosedAwake and lidClosedAwake run on background tasks
    InhibitorLock lid;
};
Awake& awake() {
    static Awake state;
    return state;
}

} // namespace

bool Power::keepAwake() { return awake().keepAwake; }

void Power::setKeepAwake(bool on) {
    auto& state = awake();
    if (on == state.keepAwake) return;
    state.keepAwake = on;
    if (on) state.idle = system()->inhibit("idle", inhibitorWho, keepAwakeWhy);
    else state.idle = InhibitorLock();
}

bool Power::lidClosedAwake() {
    auto& state = awake();
    std::lock_guard guard(state.lidLock);
    return bool(state.lid);
}

bool Power::setLidClosedAwake(bool on) {
    auto& state = awake();
    std::lock_guard guard(state.lidLock);
    if (!on) {
        state.lid = InhibitorLock();
        return true;
    }
    if (!state.lid) state.lid = system()->inhibit("handle-lid-switch", inhibitorWho, lidClosedWhy);
    return bool(state.lid);
}

} // namespace ov

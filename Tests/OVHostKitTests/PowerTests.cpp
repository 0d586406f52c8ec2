#include "OVHostKit/Power.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "Fixtures/NetworkNamespace.hpp"
#include "Fixtures/TestXClient.hpp"
#include "Fixtures/Wait.hpp"
#include "Fixtures/Xvfb.hpp"
#include "OVHostKit/XTestInjector.hpp"

using namespace ov;
using namespace std::chrono_literals;

namespace {

// The operating system as Power sees it, recorded: nothing is locked, suspended or inhibited for
// real. Commands succeed unless a result is set for them.
class FakeSystem final : public Power::System {
public:
    ProgramResult run(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
        std::lock_guard guard(lock_);
        std::string line;
        for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
        calls_.push_back(line);
        if (auto r = results.find(line); r != results.end()) return r->second;
        return {true, false, 0, {}, {}};
    }
    std::string session() override { return sessionID; }
    std::optional<bool> lockedHint() override {
        std::lock_guard guard(lock_);
        calls_.push_back("locked?");
        return locked;
    }
    bool setDisplayPower(bool on) override {
        std::lock_guard guard(lock_);
        calls_.push_back(on ? "display on" : "display off");
        return displayWorks;
    }
    InhibitorLock inhibit(const std::string& what, const std::string& who, const std::string& why) override {
        std::lock_guard guard(lock_);
        calls_.push_back("inhibit " + what + " / " + who + " / " + why);
        if (!inhibitWorks) return {};
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return {};
        heldEnds_.push_back(fds[1]);
        return InhibitorLock(fds[0]);
    }
    void pause(std::chrono::milliseconds duration) override {
        std::lock_guard guard(lock_);
        calls_.push_back("pause " + std::to_string(duration.count()));
    }

    std::vector<std::string> calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }
    void setLocked(std::optional<bool> value) {
        std::lock_guard guard(lock_);
        locked = value;
    }
    // Whether logind would still see the inhibitor with this number (0 the first) held.
    bool held(std::size_t index) {
        pollfd p{heldEnds_.at(index), 0, 0};
        return ::poll(&p, 1, 0) == 0; // the write end reports POLLERR once the lock is closed
    }

    std::map<std::string, ProgramResult> results;
    std::string sessionID = "c2";
    bool displayWorks = true;
    bool inhibitWorks = true;

private:
    std::mutex lock_;
    std::vector<std::string> calls_;
    std::optional<bool> locked = true;
    std::vector<int> heldEnds_;
};

class PowerTest : public ::testing::Test {
protected:
    void SetUp() override { Power::replaceSystem(fake); }
    void TearDown() override {
        Power::setKeepAwake(false);
        Power::setLidClosedAwake(false);
        Power::replaceSystem(nullptr);
    }
    Power::Log log() {
        return [this](const std::string& line) { lines.push_back(line); };
    }

    std::shared_ptr<FakeSystem> fake = std::make_shared<FakeSystem>();
    std::vector<std::string> lines;
};

ProgramResult failed(int status, std::string errors) { return {true, false, status, {}, std::move(errors)}; }

// Commands -------------------------------------------------------------------------------------

struct CommandCase {
    PowerCommand command;
    const char* argv;
};
constexpr CommandCase commandCases[] = {
    {PowerCommand::lock, "/usr/bin/loginctl lock-session c2"},
    {PowerCommand::sleep, "/usr/bin/systemctl suspend"},
    {PowerCommand::restart, "/usr/bin/systemctl reboot"},
    {PowerCommand::shutDown, "/usr/bin/systemctl poweroff"},
};

TEST_F(PowerTest, EachCommandRunsItsFixedProgramOnceAndLogsNothingWhenItSucceeds) {
    for (const auto& c : commandCases) {
        fake = std::make_shared<FakeSystem>();
        Power::replaceSystem(fake);
        Power::perform(c.command, log());
        EXPECT_EQ(fake->calls(), std::vector<std::string>{c.argv}) << label(c.command);
    }
    EXPECT_TRUE(lines.empty());
}

struct RefusalCase {
    PowerCommand command;
    const char* argv;
    ProgramResult result;
    const char* line; // nullptr: nothing is logged
};
const RefusalCase refusalCases[] = {
    {PowerCommand::restart, "/usr/bin/systemctl reboot",
     failed(1, "Call to Reboot failed: Access denied\n"), "✗ restart refused: Call to Reboot failed: Access denied"},
    {PowerCommand::shutDown, "/usr/bin/systemctl poweroff",
     failed(1, "warming up\nFailed to power off system via logind: Access denied\n\n"),
     "✗ shut down refused: Failed to power off system via logind: Access denied"},
    {PowerCommand::restart, "/usr/bin/systemctl reboot", failed(4, ""), "✗ restart refused: exit status 4"},
    {PowerCommand::shutDown, "/usr/bin/systemctl poweroff", {true, true, -1, {}, {}},
     "✗ shut down refused: no answer within 10 s"},
    {PowerCommand::restart, "/usr/bin/systemctl reboot", {false, false, -1, {}, {}}, nullptr},
    {PowerCommand::sleep, "/usr/bin/systemctl suspend", failed(1, "Access denied\n"), nullptr},
};

TEST_F(PowerTest, ARefusedRestartOrShutDownIsLoggedWithTheToolsReason) {
    for (const auto& c : refusalCases) {
        fake = std::make_shared<FakeSystem>();
        fake->results[c.argv] = c.result;
        Power::replaceSystem(fake);
        lines.clear();
        Power::perform(c.command, log());
        EXPECT_EQ(fake->calls(), std::vector<std::string>{c.argv});
        if (c.line) EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.argv;
        else EXPECT_TRUE(lines.empty()) << c.argv << ": " << (lines.empty() ? "" : lines[0]);
    }
}

TEST_F(PowerTest, ALockThatWorksLeavesTheDisplayAlone) {
    Power::lockScreen(log());
    EXPECT_EQ(fake->calls(), std::vector<std::string>{"/usr/bin/loginctl lock-session c2"});
    EXPECT_TRUE(lines.empty());
}

TEST_F(PowerTest, WithoutASessionTheLockIsLeftToLogindsChoice) {
    fake->sessionID.clear();
    Power::lockScreen(log());
    EXPECT_EQ(fake->calls(), std::vector<std::string>{"/usr/bin/loginctl lock-session"});
}

TEST_F(PowerTest, AFailedLockTurnsTheDisplayOffAndSaysTheSessionIsNotLocked) {
    fake->results["/usr/bin/loginctl lock-session c2"] = failed(1, "Could not get session: No session\n");
    Power::lockScreen(log());
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"/usr/bin/loginctl lock-session c2", "display off"}));
    EXPECT_EQ(lines, std::vector<std::string>{
                         "✗ screen not locked (Could not get session: No session): turned the display off instead"});

    lines.clear();
    fake->displayWorks = false;
    fake->results["/usr/bin/loginctl lock-session c2"] = {false, false, -1, {}, {}};
    Power::perform(PowerCommand::lock, log());
    EXPECT_EQ(lines, std::vector<std::string>{
                         "✗ screen not locked (it could not be started) and the display could not be turned off"});
}

TEST_F(PowerTest, ScreenLockedIsLogindsHintAndFalseWithoutASession) {
    fake->setLocked(true);
    EXPECT_TRUE(Power::screenLocked());
    fake->setLocked(false);
    EXPECT_FALSE(Power::screenLocked());
    fake->setLocked(std::nullopt);
    EXPECT_FALSE(Power::screenLocked());
}

// The child-program runner, with tiny real programs ---------------------------------------------

TEST(ProgramRunner, ReturnsOutputErrorsAndExitStatus) {
    auto r = runProgram({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 10s);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.output, "out\n");
    EXPECT_EQ(r.errors, "err\n");
}

TEST(ProgramRunner, TakesItsArgumentsAsTheyAreWithoutAShell) {
    auto r = runProgram({"/bin/echo", "$HOME", "a;b", "*"}, 10s);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.output, "$HOME a;b *\n");
}

TEST(ProgramRunner, TheProgramGetsOnlyTheThreeStandardDescriptors) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0); // inheritable, as a library's careless descriptor would be
    auto r = runProgram({"/bin/ls", "/proc/self/fd"}, 10s);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(r.output, "0\n1\n2\n3\n") << "3 is the listing's own";
}

TEST(ProgramRunner, AProgramThatIsMissingDoesNotStart) {
    auto r = runProgram({"/nonexistent/loginctl", "lock-session"}, 10s);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.succeeded());
}

TEST(ProgramRunner, AChattyProgramOnBothStreamsRunsToItsEnd) {
    // Megabytes on each stream: a runner that read one stream to its end before the other, or
    // neither, would leave the program blocked on a full pipe until the time-out.
    auto r = runProgram({"/bin/sh", "-c", "i=0; while [ $i -lt 40 ]; do head -c 100000 /dev/zero; head -c 100000 "
                                          "/dev/zero >&2; i=$((i+1)); done; exit 7"},
                        60s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 7);
    EXPECT_EQ(r.output.size(), ProgramResult::maxOutputBytes);
    EXPECT_EQ(r.errors.size(), ProgramResult::maxOutputBytes);
}

bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ProgramRunner, AHangingProgramIsKilledAtTheTimeOutWithWhatItStarted) {
    auto r = runProgram({"/bin/sh", "-c", "sleep 60 & echo $!; trap '' TERM; while :; do sleep 1; done"}, 500ms);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitStatus, -1);
    EXPECT_FALSE(r.succeeded());
    ASSERT_FALSE(r.output.empty());
    pid_t sleeper = std::stoi(r.output);
    EXPECT_TRUE(test::waitUntil([&] { return gone(sleeper); }, 5s)) << "the program's child lives on";
}

TEST(ProgramRunner, AProgramThatClosesItsStreamsAndHangsIsStillStopped) {
    auto r = runProgram({"/bin/sh", "-c", "exec >&- 2>&-; sleep 60"}, 300ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitStatus, -1);
}

// Unlock typing --------------------------------------------------------------------------------

struct Typed {
    std::mutex lock;
    std::vector<InputEvent> events;
    Power::Inject inject() {
        return [this](const InputEvent& e) {
            std::lock_guard guard(lock);
            events.push_back(e);
        };
    }
    std::size_t size() {
        std::lock_guard guard(lock);
        return events.size();
    }
};

const InputEvent returnDown = InputEvent::Key{36, true, 0};
const InputEvent returnUp = InputEvent::Key{36, false, 0};

TEST_F(PowerTest, APasswordIsTypedCharacterByCharacterAfterTheDelayThenReturn) {
    Typed typed;
    Power::typePassword("pä😀", typed.inject());
    ASSERT_TRUE(test::waitUntil([&] { return typed.size() == 5; }));
    EXPECT_EQ(typed.events, (std::vector<InputEvent>{InputEvent::Text{"p"}, InputEvent::Text{"ä"},
                                                     InputEvent::Text{"😀"}, returnDown, returnUp}));
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"display on", "pause 800", "locked?", "pause 12", "pause 12",
                                                       "pause 12"}));
}

TEST_F(PowerTest, AnEmptyPasswordStillWakesTheDisplayAndTypesOnlyReturn) {
    Typed typed;
    Power::typePassword("", typed.inject());
    ASSERT_TRUE(test::waitUntil([&] { return typed.size() == 2; }));
    EXPECT_EQ(typed.events, (std::vector<InputEvent>{returnDown, returnUp}));
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"display on", "pause 800", "locked?"}));
}

TEST_F(PowerTest, NothingIsTypedWhenTheScreenWasUnlockedDuringTheDelay) {
    fake->setLocked(false);
    Typed typed;
    std::mutex m;
    bool logged = false;
    Power::typePassword("secret", typed.inject(), [&](const std::string& line) {
        std::lock_guard guard(m);
        EXPECT_EQ(line, "unlock ignored: the screen is not locked");
        logged = true;
    });
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard guard(m);
        return logged;
    }));
    EXPECT_EQ(typed.size(), 0u);
}

TEST_F(PowerTest, TwoPasswordsAreTypedOneAfterTheOtherNeverInterleaved) {
    Typed typed;
    Power::typePassword("ab", typed.inject());
    Power::typePassword("cd", typed.inject());
    ASSERT_TRUE(test::waitUntil([&] { return typed.size() == 8; }));
    EXPECT_EQ(typed.events, (std::vector<InputEvent>{InputEvent::Text{"a"}, InputEvent::Text{"b"}, returnDown,
                                                     returnUp, InputEvent::Text{"c"}, InputEvent::Text{"d"},
                                                     returnDown, returnUp}));
}

TEST_F(PowerTest, ASecondPasswordIsNotTypedOnceTheFirstUnlockedTheScreen) {
    Typed typed;
    auto inject = [&](const InputEvent& e) {
        typed.inject()(e);
        if (e == returnUp) fake->setLocked(false); // the locker took the first password
    };
    Power::typePassword("right", inject);
    std::atomic<bool> ignored{false};
    Power::typePassword("wrong", inject, [&](const std::string&) { ignored = true; });
    ASSERT_TRUE(test::waitUntil([&] { return ignored.load(); }));
    EXPECT_EQ(typed.size(), 7u) << "only the first password and its Return";
}

TEST_F(PowerTest, AnUnlockPasswordReachesTheLockerWindowThroughTheInjector) {
    test::Xvfb xvfb;
    test::TestXClient locker(xvfb.display());
    XTestInjector injector(xvfb.display());
    Power::typePassword("Hunter 2!", [&](const InputEvent& e) { injector.inject(e); });
    ASSERT_TRUE(locker.waitFor([](const auto& events) {
        return !events.empty() && events.back().kind == test::TestXClient::Event::Kind::keyRelease &&
               events.back().keysym == 0xff0d; // Return
    }));
    EXPECT_EQ(locker.typed(), "Hunter 2!\r");
}

// Staying awake --------------------------------------------------------------------------------

TEST_F(PowerTest, KeepAwakeHoldsOneIdleInhibitorUntilSwitchedOff) {
    Power::setKeepAwake(true);
    Power::setKeepAwake(true);
    EXPECT_TRUE(Power::keepAwake());
    EXPECT_EQ(fake->calls(), std::vector<std::string>{
                                 "inhibit idle / Orvane Remote / Orvane Remote keeps this computer reachable"});
    EXPECT_TRUE(fake->held(0));
    Power::setKeepAwake(false);
    EXPECT_FALSE(Power::keepAwake());
    EXPECT_FALSE(fake->held(0));
    Power::setKeepAwake(false);
    EXPECT_EQ(fake->calls().size(), 1u);
}

TEST_F(PowerTest, ARefusedKeepAwakeInhibitorStillReadsAsWanted) {
    fake->inhibitWorks = false;
    Power::setKeepAwake(true);
    EXPECT_TRUE(Power::keepAwake());
    Power::setKeepAwake(false);
    Power::setKeepAwake(true);
    EXPECT_EQ(fake->calls().size(), 2u) << "each switch-on asks again";
}

TEST_F(PowerTest, LidClosedAwakeIsALidSwitchInhibitorHeldByTheHost) {
    EXPECT_FALSE(Power::lidClosedAwake());
    EXPECT_TRUE(Power::setLidClosedAwake(true));
    EXPECT_TRUE(Power::lidClosedAwake());
    EXPECT_EQ(fake->calls(), std::vector<std::string>{
                                 "inhibit handle-lid-switch / Orvane Remote / Orvane Remote stays awake with the lid closed"});
    EXPECT_TRUE(fake->held(0));
    EXPECT_TRUE(Power::setLidClosedAwake(false));
    EXPECT_FALSE(Power::lidClosedAwake());
    EXPECT_FALSE(fake->held(0));

    fake->inhibitWorks = false;
    EXPECT_FALSE(Power::setLidClosedAwake(true));
    EXPECT_FALSE(Power::lidClosedAwake());
}

// Wake information, in a network of the test's own ---------------------------------------------

// Two Ethernet links: "side0" (made first, so listed first) and "wan0", which carries the default
// route once routed() is called.
class WakeNetwork {
public:
    WakeNetwork() : ns_("wake") {
        ns_.ip("link add side0 address 02:00:00:00:10:01 type veth peer name side0p");
        ns_.ip("link add wan0 address 02:00:00:00:20:02 type veth peer name wan0p");
        for (const char* link : {"side0", "side0p", "wan0", "wan0p"}) ns_.ip(std::string("link set ") + link + " up");
        ns_.ip("addr add 10.88.0.2/24 brd + dev side0");
        ns_.ip("addr add 10.77.0.2/24 brd + dev wan0");
    }
    void routed() { ns_.ip("route add default via 10.77.0.1 dev wan0"); }
    const test::NetworkNamespace& ns() const { return ns_; }

private:
    test::NetworkNamespace ns_;
};

TEST(WakeInfo, IsTheEthernetAndBroadcastAddressOfTheDefaultRoutesInterface) {
    WakeNetwork net;
    net.routed();
    auto info = net.ns().inside([] { return Power::wakeInfo(); });
    EXPECT_EQ(info.mac, (Bytes{0x02, 0x00, 0x00, 0x00, 0x20, 0x02}));
    EXPECT_EQ(info.broadcasts, std::vector<std::uint32_t>{0x0A4D00FF}); // 10.77.0.255
}

TEST(WakeInfo, WithoutADefaultRouteTakesTheFirstEthernetLinkAndEveryBroadcastAddress) {
    WakeNetwork net;
    auto info = net.ns().inside([] { return Power::wakeInfo(); });
    EXPECT_EQ(info.mac, (Bytes{0x02, 0x00, 0x00, 0x00, 0x10, 0x01}));
    EXPECT_EQ(info.broadcasts, (std::vector<std::uint32_t>{0x0A5800FF, 0x0A4D00FF}));
}

TEST(WakeInfo, OnlyLoopbackGivesNothing) {
    test::NetworkNamespace ns("wakelo");
    auto info = ns.inside([] { return Power::wakeInfo(); });
    EXPECT_TRUE(info.mac.empty());
    EXPECT_TRUE(info.broadcasts.empty());
}

} // namespace

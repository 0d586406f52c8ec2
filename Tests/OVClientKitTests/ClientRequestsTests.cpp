#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/CallbackRequests.hpp"
#include "Fixtures/Recorder.hpp"
#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/TestHost.hpp"
#include "Fixtures/Wait.hpp"
#include "OVClientKit/ClientSession.hpp"
#include "OVCore/Crypto.hpp"
#include "OVCore/KnownHosts.hpp"
#include "OVCore/OVClock.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;
using State = ClientSession::State;
namespace fs = std::filesystem;

namespace {

Bytes pattern(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    std::uint32_t x = seed | 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

void write(const fs::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

crypto::Sha256Digest digestOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return crypto::sha256(bytes);
}

bool hasPrefix(const std::vector<std::string>& all, const std::string& prefix) {
    return std::any_of(all.begin(), all.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

// A viewer signed in to the real host service, with the host's transfer engine and request
// callbacks recorded.
class ClientRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.service().queue().sync([this] {
            auto& service = host.service();
            service.onInput = [this](const InputEvent& e) { inputs.add(e); };
            service.requests = hostRequests;
            hostRequests->onPower = [this](PowerCommand c) { requests.add("power " + std::to_string(raw(c))); };
            hostRequests->onUnlock = [this](const std::string& p) { requests.add("unlock " + p); };
            hostRequests->onVirtualDisplay = [this](std::uint16_t w, std::uint16_t h) {
                requests.add("screen " + std::to_string(w) + "x" + std::to_string(h));
            };
            hostRequests->onListWindows = [this] { requests.add("windows"); };
            hostRequests->onSelectWindow = [this](std::uint32_t id) { requests.add("window " + std::to_string(id)); };
            hostRequests->onSelectDisplay = [this](std::uint32_t id) { requests.add("display " + std::to_string(id)); };
            auto& engine = service.transfers();
            engine.onClipboardText = [this](const std::string& text) { hostClipboard.add(text); };
            engine.onIncomingFile = [this](const std::string& name, std::uint64_t) {
                return TransferEngine::uniqueURL(dir.path() / "host", name);
            };
            engine.onFileReceived = [this](const fs::path& file) { hostFiles.add(file); };
            engine.onFailed = [this](const std::string& message) { hostFailures.add(message); };
        });
        s = ClientSession::make(ClientSession::Target::direct(host.endpoint(), host.id()), testHostPin, false, 0,
                                [this] { return OVClock::nowNs() + jumpNs.load(); });
        s->playAudio = false;
        s->reconnectWindowSeconds = 60;
        s->knownHostsDefaults = std::make_shared<UserDefaults>("ovclient", dir.path() / "defaults");
        s->onStatus = [this](const std::string& text) { statuses.add(text); };
        s->onClipboardText = [this](const std::string& text) { clipboard.add(text); };
        s->onFileReceived = [this](const fs::path& file) { files.add(file); };
        s->onTransferProgress = [this](const TransferEngine::Progress& p) { progress.add(p); };
    }
    void TearDown() override {
        s->stop();
        s->queue().sync([] {});
        s.reset();
    }
    void startStreaming() {
        s->start();
        ASSERT_TRUE(waitUntil([&] { return s->state() == State::streaming; }, 10s));
    }
    bool sawStatus(const std::string& prefix) {
        return waitUntil([&] { return hasPrefix(statuses.values(), prefix); }, 10s);
    }
    void hostSendsFile(const fs::path& file) {
        host.service().onQueue([this, file] { host.service().transfers().sendFile(file); });
    }

    ScratchDir dir;
    ScopedEnv home{"XDG_DATA_HOME", dir.path().string()};
    TestHost host;
    std::shared_ptr<CallbackRequests> hostRequests = std::make_shared<CallbackRequests>();
    std::shared_ptr<ClientSession> s;
    std::atomic<std::uint64_t> jumpNs{0};
    Recorder<InputEvent> inputs;
    Recorder<std::string> requests, statuses, clipboard, hostClipboard, hostFailures;
    Recorder<fs::path> files, hostFiles;
    Recorder<TransferEngine::Progress> progress;
};

} // namespace

TEST_F(ClientRequestsTest, RequestsReachTheHostInOrderAndOnlyWhileStreaming) {
    s->sendPower(PowerCommand::shutDown); // before the sign-in: dropped, not kept
    s->sendInput(InputEvent::Key{12, true, 0});
    startStreaming();
    s->sendInput(InputEvent::MouseMove{0.25f, 0.75f});
    s->sendInput(InputEvent::Text{"hé"});
    s->sendPower(PowerCommand::lock);
    s->unlock("secret");
    s->requestScreen(70000, -5);
    s->requestScreen(1920, 1080);
    s->requestWindows();
    s->selectWindow(7);
    s->selectWindow(0);
    s->selectDisplay(2);
    const std::vector<std::string> expected = {"power 1",       "unlock secret", "screen 65535x0", "screen 1920x1080",
                                               "windows",       "window 7",      "window 0",       "display 2"};
    EXPECT_EQ(requests.waitFor(expected.size(), 5s), expected);
    ASSERT_TRUE(inputs.waitForCount(2, 5s));
    EXPECT_EQ(inputs.values(), (std::vector<InputEvent>{InputEvent::MouseMove{0.25f, 0.75f}, InputEvent::Text{"hé"}}));
}

TEST_F(ClientRequestsTest, FiftyMegabytesAndAMebibyteOfClipboardTextCrossBothWaysIntact) {
    s->downloadsDirectory = dir.path() / "not yet" / "downloads";
    startStreaming();
    const fs::path outgoing = dir.path() / "viewer.bin", incoming = dir.path() / "host.bin";
    write(outgoing, pattern(50'000'000, 1));
    write(incoming, pattern(50'000'000, 2));
    s->sendFile(outgoing);
    hostSendsFile(incoming);
    ASSERT_TRUE(hostFiles.waitForCount(1, 120s));
    ASSERT_TRUE(files.waitForCount(1, 120s));
    EXPECT_EQ(digestOf(hostFiles.values()[0]), digestOf(outgoing));
    EXPECT_EQ(digestOf(files.values()[0]), digestOf(incoming));
    EXPECT_EQ(files.values()[0], *s->downloadsDirectory / "host.bin");
    EXPECT_TRUE(sawStatus("✓ sent viewer.bin"));
    const auto seen = progress.values();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& p) { return p.incoming && p.sent < p.size; }));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& p) { return !p.incoming && p.sent < p.size; }));

    const Bytes raw = pattern(TransferEngine::maxClipboardBytes / 2, 3);
    std::string text;
    for (auto b : raw) text += "0123456789abcdef"[b & 15], text += "0123456789abcdef"[b >> 4];
    ASSERT_EQ(text.size(), TransferEngine::maxClipboardBytes);
    std::string reversed(text.rbegin(), text.rend());
    s->sendClipboardText(text);
    host.service().onQueue([this, reversed] { host.service().transfers().sendClipboard(reversed); });
    ASSERT_TRUE(hostClipboard.waitForCount(1, 30s));
    ASSERT_TRUE(clipboard.waitForCount(1, 30s));
    EXPECT_EQ(crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(hostClipboard.values()[0].data()),
                                      hostClipboard.values()[0].size())),
              crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    EXPECT_EQ(clipboard.values()[0], reversed);
}

namespace {
struct RefusalCase {
    const char* what;
    bool downloads;
    std::uint64_t cap;
    const char* viewerStatus; // prefix, or empty for none
};
const RefusalCase refusalCases[] = {
    {"no downloads folder", false, std::uint64_t{4} << 30, ""},
    {"over the size cap", true, 4096, "✗ big.bin was refused: 5000 bytes is more than the 4096 allowed"},
};
} // namespace

TEST_F(ClientRequestsTest, AFileTheViewerDoesNotTakeIsRefusedAndTheHostIsToldSo) {
    startStreaming();
    const fs::path file = dir.path() / "big.bin";
    write(file, pattern(5000, 4));
    for (const auto& c : refusalCases) {
        SCOPED_TRACE(c.what);
        const std::size_t failuresBefore = hostFailures.size();
        s->queue().sync([&] {
            s->downloadsDirectory = c.downloads ? std::optional(dir.path() / "downloads") : std::nullopt;
            s->maxIncomingFileBytes = c.cap;
        });
        hostSendsFile(file);
        ASSERT_TRUE(hostFailures.waitForCount(failuresBefore + 1, 10s));
        EXPECT_EQ(hostFailures.values().back(), "big.bin was refused by the other side");
        if (*c.viewerStatus) {
            EXPECT_TRUE(sawStatus(c.viewerStatus));
        }
    }
    EXPECT_EQ(files.size(), 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "downloads" / "big.bin"));
}

TEST_F(ClientRequestsTest, ATransferCutByALostLinkReportsItsFailure) {
    startStreaming();
    const fs::path file = dir.path() / "long.bin";
    write(file, pattern(50'000'000, 5));
    s->sendFile(file);
    ASSERT_TRUE(progress.waitForCount(1, 30s));
    host.stop();
    jumpNs += 4'000'000'000; // past the silence that counts as a lost link
    EXPECT_TRUE(sawStatus("✗ long.bin: the connection was lost after "));
}

TEST_F(ClientRequestsTest, TheHostsWakeDataIsKeptUnderItsProvenFormattedID) {
    startStreaming();
    const Bytes mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    host.service().sendToClient(Packet::HostInfo{mac, {0xC0A801FF, 0x0A0000FF}});
    const std::string id = HostIdentity::format(host.id());
    ASSERT_TRUE(waitUntil([&] { return KnownHosts::wakeInfo(id, *s->knownHostsDefaults).has_value(); }, 5s));
    EXPECT_EQ(*KnownHosts::wakeInfo(id, *s->knownHostsDefaults),
              (KnownHosts::WakeInfo{mac, {0xC0A801FF, 0x0A0000FF}}));
}

// A host may store only so much in the viewer's downloads over one session: each file beyond the
// count or the bytes allowed is refused and said so, and every file taken is shown as received.
TEST_F(ClientRequestsTest, TheHostMayStoreOnlySoManyFilesAndBytesInOneSession) {
    s->downloadsDirectory = dir.path() / "downloads";
    s->maxSessionFiles = 3;
    s->maxSessionBytes = 2500;
    startStreaming();
    for (int i = 0; i < 3; ++i) write(dir.path() / ("f" + std::to_string(i) + ".bin"), pattern(1000, i));
    write(dir.path() / "more.bin", pattern(600, 9));
    write(dir.path() / "tiny.bin", pattern(100, 8));

    auto sends = [&](const char* name) { hostSendsFile(dir.path() / name); };
    sends("f0.bin");
    sends("f1.bin");
    ASSERT_TRUE(files.waitForCount(2, 10s));
    sends("more.bin");
    ASSERT_TRUE(sawStatus("✗ more.bin was refused: 600 bytes would pass the 2500 allowed in this session"));
    sends("tiny.bin");
    ASSERT_TRUE(files.waitForCount(3, 10s));
    sends("f2.bin");
    ASSERT_TRUE(sawStatus("✗ f2.bin was refused: 3 files were already received in this session"));
    ASSERT_TRUE(hostFailures.waitForCount(2, 10s));
    EXPECT_EQ(hostFailures.values(), (std::vector<std::string>{"more.bin was refused by the other side",
                                                               "f2.bin was refused by the other side"}));
    const fs::path downloads = dir.path() / "downloads";
    EXPECT_EQ(files.values(), (std::vector<fs::path>{downloads / "f0.bin", downloads / "f1.bin", downloads / "tiny.bin"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 3);
}

TEST_F(ClientRequestsTest, PartialDownloadsLeftByAKilledViewerAreRemovedAtStart) {
    const fs::path downloads = dir.path() / "downloads";
    fs::create_directories(downloads);
    write(downloads / "big.bin", {});
    write(downloads / ".big.bin.part", pattern(1200, 1));
    write(downloads / "done.bin", pattern(10, 2));
    s->downloadsDirectory = downloads;
    startStreaming();
    EXPECT_FALSE(fs::exists(downloads / "big.bin"));
    EXPECT_FALSE(fs::exists(downloads / ".big.bin.part"));
    EXPECT_TRUE(fs::exists(downloads / "done.bin"));
}

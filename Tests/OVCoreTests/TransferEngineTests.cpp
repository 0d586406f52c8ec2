#include "OVCore/TransferEngine.hpp"

#include <csignal>
#include <deque>
#include <fstream>
#include <random>
#include <set>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "OVCore/Crypto.hpp"
#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/SealedTransferLink.hpp"

using namespace ov;
using namespace ov::test;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t tickNs = 20'000'000;

// Two engines joined by an in-memory link that can lose and reorder packets, on a clock the test
// advances: every step delivers what is in flight (through the packet codec), then ticks both
// engines 20 ms later.
class Link {
public:
    struct Side {
        std::unique_ptr<TransferEngine> engine;
        std::deque<Bytes> inbox;
        std::vector<std::string> failed, sent, clipboard;
        std::vector<fs::path> received;
        std::vector<TransferEngine::Progress> progress;
    };

    explicit Link(double loss = 0, bool reorder = false, std::uint32_t seed = 1) : loss_(loss), reorder_(reorder), random_(seed) {
        make(a, b);
        make(b, a);
    }

    // Drops the next packet that from sends and that matches.
    std::function<bool(const Packet&)> dropOnce;

    void step() {
        for (int round = 0; round < 10'000 && (!a.inbox.empty() || !b.inbox.empty()); ++round) {
            deliver(a);
            deliver(b);
        }
        nowNs += tickNs;
        a.engine->tick();
        b.engine->tick();
    }
    // Steps until done() or simulated seconds pass; whether done() held.
    bool runUntil(const std::function<bool()>& done, double seconds = 120) {
        for (std::uint64_t end = nowNs + static_cast<std::uint64_t>(seconds * 1e9); nowNs < end;) {
            if (done()) return true;
            step();
        }
        return done();
    }

    Side a, b;
    std::uint64_t nowNs = 1'000'000'000;
    std::size_t packets = 0;

private:
    void make(Side& side, Side& peer) {
        side.engine = std::make_unique<TransferEngine>([this, &peer](const Packet& p) {
            ++packets;
            if (dropOnce && dropOnce(p)) {
                dropOnce = nullptr;
                return;
            }
            if (loss_ > 0 && std::uniform_real_distribution<>(0, 1)(random_) < loss_) return;
            auto bytes = p.encode();
            if (reorder_ && !peer.inbox.empty() && random_() % 4 == 0) {
                peer.inbox.insert(peer.inbox.begin() + static_cast<std::ptrdiff_t>(random_() % peer.inbox.size()), std::move(bytes));
            } else {
                peer.inbox.push_back(std::move(bytes));
            }
        });
        auto& e = *side.engine;
        e.clock = [this] { return nowNs; };
        e.onFailed = [&side](const std::string& m) { side.failed.push_back(m); };
        e.onFileSent = [&side](const std::string& n) { side.sent.push_back(n); };
        e.onFileReceived = [&side](const fs::path& f) { side.received.push_back(f); };
        e.onClipboardText = [&side](const std::string& t) { side.clipboard.push_back(t); };
        e.onProgress = [&side](const TransferEngine::Progress& p) { side.progress.push_back(p); };
    }
    void deliver(Side& side) {
        if (side.inbox.empty()) return;
        auto bytes = std::move(side.inbox.front());
        side.inbox.pop_front();
        EXPECT_TRUE(side.engine->handle(Packet::decode(bytes)));
    }

    double loss_;
    bool reorder_;
    std::mt19937 random_;
};

Bytes randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937_64 g(seed);
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; i += 8) {
        auto v = g();
        for (std::size_t k = 0; k < 8 && i + k < n; ++k) bytes[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return bytes;
}

void writeFile(const fs::path& path, ByteView bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The receiving side stores what it is offered in a downloads folder of the test.
void acceptInto(Link::Side& side, const fs::path& folder) {
    side.engine->onIncomingFile = [folder](const std::string& name, std::uint64_t) {
        return TransferEngine::uniqueURL(folder, name);
    };
}

// Where a file being received is written until all of it is in.
fs::path partOf(const fs::path& file) { return file.parent_path() / ("." + file.filename().string() + ".part"); }

std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

std::size_t filesIn(const fs::path& folder) {
    std::error_code ec;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder, ec), fs::directory_iterator()));
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Sets the process's umask for the life of the object.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

// A receiving engine alone, on a clock the test sets, recording what it answers.
struct Receiver {
    std::uint64_t nowNs = 1'000'000'000;
    std::vector<Packet> answers;
    std::vector<std::string> failed, clipboard;
    std::vector<fs::path> received;
    TransferEngine engine{[this](const Packet& p) { answers.push_back(p); }};

    Receiver() {
        engine.clock = [this] { return nowNs; };
        engine.onFailed = [this](const std::string& m) { failed.push_back(m); };
        engine.onClipboardText = [this](const std::string& t) { clipboard.push_back(t); };
        engine.onFileReceived = [this](const fs::path& f) { received.push_back(f); };
    }
    // The status of the answers to id since the last call.
    std::vector<std::uint8_t> statusesFor(std::uint32_t id) {
        std::vector<std::uint8_t> out;
        for (const auto& a : answers)
            if (auto ack = a.as<Packet::TransferAck>(); ack && ack->id == id) out.push_back(ack->status);
        return out;
    }
    void tickFor(std::uint64_t ns) {
        for (std::uint64_t end = nowNs + ns; nowNs < end;) {
            nowNs += tickNs;
            engine.tick();
        }
    }
};

} // namespace

TEST(TransferEngine, ClipboardTextOfExactlyTheLimitCrossesALossyLink) {
    Link link(0.05, true, 7);
    std::string text(TransferEngine::maxClipboardBytes - 2, 'x');
    text += "é"; // two bytes: exactly 1 MiB
    link.a.engine->sendClipboard(text);
    ASSERT_TRUE(link.runUntil([&] { return !link.a.engine->isBusy() && !link.b.clipboard.empty(); }));
    EXPECT_EQ(link.b.clipboard, std::vector<std::string>{text});
    EXPECT_TRUE(link.a.failed.empty());
    EXPECT_TRUE(link.a.progress.empty()); // clipboard text reports no progress
    EXPECT_FALSE(link.b.engine->isBusy());
}

TEST(TransferEngine, ClipboardTextOverTheLimitIsNeitherSentNorAccepted) {
    Link link;
    link.a.engine->sendClipboard(std::string(TransferEngine::maxClipboardBytes + 1, 'x'));
    EXPECT_EQ(link.packets, 0u);
    EXPECT_FALSE(link.a.engine->isBusy());

    // Said once per text, however often the clipboard offers it.
    const std::string big(3'200'000, 'y');
    for (int i = 0; i < 3; ++i) link.a.engine->sendClipboard(big);
    link.a.engine->sendClipboard(std::string(TransferEngine::maxClipboardBytes + 1, 'x'));
    EXPECT_EQ(link.a.failed, (std::vector<std::string>{"clipboard text of 1 MB not sent: over 1 MiB",
                                                       "clipboard text of 3.2 MB not sent: over 1 MiB",
                                                       "clipboard text of 1 MB not sent: over 1 MiB"}));
    EXPECT_EQ(link.packets, 0u);

    // A peer that offers it anyway is refused.
    std::vector<Packet> answers;
    TransferEngine receiver([&](const Packet& p) { answers.push_back(p); });
    receiver.handle(Packet::TransferStart{5, TransferKind::clipboardText, TransferEngine::maxClipboardBytes + 1, ""});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], Packet(Packet::TransferAck{5, 0, TransferEngine::statusRefused}));
    EXPECT_FALSE(receiver.isBusy());
}

TEST(TransferEngine, SendsTheSameTextOnceAndNeverEchoesTextItReceived) {
    Link link;
    link.a.engine->sendClipboard("hello");
    link.a.engine->sendClipboard("hello");
    link.a.engine->sendClipboard("");
    ASSERT_TRUE(link.runUntil([&] { return !link.b.clipboard.empty() && !link.a.engine->isBusy(); }));
    std::size_t before = link.packets;
    link.b.engine->sendClipboard("hello"); // the viewer's clipboard now reports what arrived
    EXPECT_EQ(link.packets, before);
    EXPECT_EQ(link.b.clipboard, std::vector<std::string>{"hello"});
    link.b.engine->reset(); // reset keeps the last text
    link.b.engine->sendClipboard("hello");
    EXPECT_EQ(link.packets, before);
    link.b.engine->forgetClipboard(); // a new session sends what the clipboard holds
    link.b.engine->sendClipboard("hello");
    EXPECT_GT(link.packets, before);
}

TEST(TransferEngine, LargeFileArrivesIntactOverLossAndReordering) {
    ScratchDir dir;
    fs::create_directories(dir / "out");
    auto content = randomBytes(50'000'000, 3);
    writeFile(dir / "video.bin", content);
    auto digest = crypto::sha256(content);
    content.clear();

    Link link(0.01, true, 11);
    acceptInto(link.b, dir / "in");
    link.a.engine->sendFile(dir / "video.bin");
    ASSERT_TRUE(link.runUntil([&] { return !link.a.sent.empty() && !link.b.received.empty(); }, 3600));
    EXPECT_EQ(link.a.sent, std::vector<std::string>{"video.bin"});
    ASSERT_EQ(link.b.received, std::vector<fs::path>{dir / "in" / "video.bin"});
    EXPECT_EQ(crypto::sha256(readFile(link.b.received[0])), digest);
    EXPECT_FALSE(link.a.engine->isBusy());
    EXPECT_FALSE(link.b.engine->isBusy());

    // Progress: each tenth 1 to 9 at most once a side, rising, never 100 %.
    for (auto* side : {&link.a, &link.b}) {
        int last = 0;
        for (const auto& p : side->progress) {
            int tenth = static_cast<int>(p.sent * 10 / p.size);
            EXPECT_GT(tenth, last);
            EXPECT_LE(tenth, 9);
            EXPECT_EQ(p.incoming, side == &link.b);
            EXPECT_EQ(p.name, "video.bin");
            last = tenth;
        }
        EXPECT_GE(side->progress.size(), 5u);
    }
}

TEST(TransferEngine, EmptyFileCompletesOnTheStart) {
    ScratchDir dir;
    writeFile(dir / "empty", {});
    Link link;
    acceptInto(link.b, dir / "in");
    link.a.engine->sendFile(dir / "empty");
    link.step();
    EXPECT_EQ(link.b.received, std::vector<fs::path>{dir / "in" / "empty"});
    EXPECT_EQ(link.a.sent, std::vector<std::string>{"empty"});
    EXPECT_EQ(fs::file_size(dir / "in" / "empty"), 0u);
}

TEST(TransferEngine, SenderFinishesWhenTheFinalAcknowledgementIsLost) {
    ScratchDir dir;
    writeFile(dir / "doc.txt", randomBytes(5000, 1));
    Link link;
    acceptInto(link.b, dir / "in");
    link.dropOnce = [](const Packet& p) {
        auto ack = p.as<Packet::TransferAck>();
        return ack && ack->status == TransferEngine::statusDone;
    };
    link.a.engine->sendFile(dir / "doc.txt");
    ASSERT_TRUE(link.runUntil([&] { return !link.b.received.empty(); }, 1));
    EXPECT_TRUE(link.a.sent.empty()); // its done acknowledgement was lost
    ASSERT_TRUE(link.runUntil([&] { return !link.a.sent.empty(); }, 2)); // rewind, answered from memory
    EXPECT_EQ(link.b.received.size(), 1u);
    EXPECT_FALSE(link.a.engine->isBusy());
}

TEST(TransferEngine, RefusedFilesFailOnTheSenderOnly) {
    ScratchDir dir;
    writeFile(dir / "a.txt", randomBytes(3000, 2));
    struct RefusalCase {
        const char* name;
        std::function<void(TransferEngine&)> receiver;
    };
    const RefusalCase cases[] = {
        {"no callback", [](TransferEngine&) {}},
        {"no place", [](TransferEngine& e) { e.onIncomingFile = [](const std::string&, std::uint64_t) { return std::nullopt; }; }},
        {"place cannot be created", [&](TransferEngine& e) {
             e.onIncomingFile = [&](const std::string&, std::uint64_t) { return std::optional(dir / "missing" / "x"); };
         }},
    };
    for (const auto& c : cases) {
        Link link;
        c.receiver(*link.b.engine);
        link.a.engine->sendFile(dir / "a.txt");
        ASSERT_TRUE(link.runUntil([&] { return !link.a.failed.empty(); }, 1)) << c.name;
        EXPECT_EQ(link.a.failed, std::vector<std::string>{"a.txt was refused by the other side"}) << c.name;
        EXPECT_TRUE(link.b.failed.empty()) << c.name;
        EXPECT_TRUE(link.b.received.empty()) << c.name;
        EXPECT_FALSE(link.a.engine->isBusy()) << c.name;
    }
}

TEST(TransferEngine, AWriteFailureFailsTheTransferAndRemovesTheFile) {
    ScratchDir dir;
    writeFile(dir / "big.bin", randomBytes(1'000'000, 4));
    Link link;
    acceptInto(link.b, dir / "in");

    // A full disk, as this process sees it: writes beyond 64 KiB fail with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    link.a.engine->sendFile(dir / "big.bin");
    bool ended = link.runUntil([&] { return !link.a.failed.empty() && !link.b.failed.empty(); }, 5);
    ::setrlimit(RLIMIT_FSIZE, &saved);

    ASSERT_TRUE(ended);
    EXPECT_EQ(link.b.failed, std::vector<std::string>{"Cannot write big.bin: file too large"});
    EXPECT_EQ(link.a.failed, std::vector<std::string>{"big.bin could not be stored by the other side"});
    EXPECT_TRUE(link.b.received.empty());
    EXPECT_TRUE(link.a.sent.empty());
    EXPECT_EQ(filesIn(dir / "in"), 0u) << "neither the file nor its part is left";
    EXPECT_FALSE(link.b.engine->isBusy());
}

TEST(TransferEngine, AFileThatCannotBeReadFailsTheSender) {
    ScratchDir dir;
    writeFile(dir / "shrinks.bin", randomBytes(600'000, 5));
    Link link;
    acceptInto(link.b, dir / "in");
    link.a.engine->sendFile(dir / "shrinks.bin");
    fs::resize_file(dir / "shrinks.bin", 1000); // cut short after it was offered
    ASSERT_TRUE(link.runUntil([&] { return !link.a.failed.empty(); }, 2));
    EXPECT_EQ(link.a.failed, std::vector<std::string>{"Cannot read shrinks.bin"});
    EXPECT_TRUE(link.b.received.empty());
    EXPECT_TRUE(link.b.engine->isBusy());
    link.b.engine->reset(); // the session ends: the partial file goes
    EXPECT_FALSE(fs::exists(dir / "in" / "shrinks.bin"));

    link.a.engine->sendFile(dir / "nothing-here");
    link.a.engine->sendFile(dir.path()); // a folder
    EXPECT_EQ(link.a.failed.size(), 3u);
    EXPECT_EQ(link.a.failed[1], "Cannot read nothing-here");
}

TEST(TransferEngine, GivesUpAfterThirtySecondsOfSilence) {
    std::vector<std::uint64_t> startsNs;
    std::uint64_t nowNs = 1'000'000'000;
    std::vector<std::string> failed;
    TransferEngine engine([&](const Packet& p) {
        EXPECT_TRUE(p.as<Packet::TransferStart>());
        startsNs.push_back(nowNs);
    });
    engine.clock = [&] { return nowNs; };
    engine.onFailed = [&](const std::string& m) { failed.push_back(m); };
    engine.sendClipboard("nobody listens");
    std::uint64_t startNs = nowNs;
    for (int i = 0; i < 2000 && failed.empty(); ++i) {
        nowNs += tickNs;
        engine.tick();
    }
    EXPECT_EQ(failed, std::vector<std::string>{"Clipboard: the other side stopped answering"});
    EXPECT_GT(nowNs - startNs, TransferEngine::giveUpSilenceNs);
    EXPECT_LE(nowNs - startNs, TransferEngine::giveUpSilenceNs + tickNs);
    // The start is repeated on the first tick after more than 200 ms, all along.
    ASSERT_GE(startsNs.size(), 130u);
    for (std::size_t i = 1; i < startsNs.size(); ++i) {
        EXPECT_GT(startsNs[i] - startsNs[i - 1], TransferEngine::startResendNs);
        EXPECT_LE(startsNs[i] - startsNs[i - 1], TransferEngine::startResendNs + tickNs);
    }
    EXPECT_FALSE(engine.isBusy());
}

TEST(TransferEngine, IgnoresDataOutsideTheAnnouncedSize) {
    std::vector<Packet> answers;
    TransferEngine receiver([&](const Packet& p) { answers.push_back(p); });
    receiver.handle(Packet::TransferStart{9, TransferKind::clipboardText, 100, ""});
    answers.clear();
    const Packet::TransferData hostile[] = {
        {9, 0xFFFF'FFFF'FFFF'FFF0, Bytes(32, 1)}, // offset + count overflows
        {9, 90, Bytes(11, 1)},                    // ends past the size
        {9, 101, Bytes(1, 1)},
        {9, 50, Bytes()},
        {77, 0, Bytes(10, 1)}, // unknown id
    };
    for (const auto& d : hostile) receiver.handle(d);
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(receiver.isBusy());
    EXPECT_FALSE(receiver.handle(Packet::Ping{1}));
}

TEST(TransferEngine, ForgetsFinishedIdsOneAtATimeOldestFirst) {
    std::vector<Packet> answers;
    TransferEngine receiver([&](const Packet& p) { answers.push_back(p); });
    const auto memory = static_cast<std::uint32_t>(TransferEngine::finishedMemory);
    for (std::uint32_t id = 1; id <= memory; ++id) receiver.handle(Packet::TransferStart{id, TransferKind::clipboardText, 0, ""});
    answers.clear();
    receiver.handle(Packet::TransferData{1, 0, Bytes(1, 1)});
    ASSERT_EQ(answers.size(), 1u); // still remembered: answered with its final status
    EXPECT_EQ(answers[0], Packet(Packet::TransferAck{1, 1, TransferEngine::statusDone}));
    receiver.handle(Packet::TransferStart{memory + 1, TransferKind::clipboardText, 0, ""});
    answers.clear();
    receiver.handle(Packet::TransferData{1, 0, Bytes(1, 1)});
    EXPECT_TRUE(answers.empty()) << "the oldest was forgotten";
    // The repeated end of every other finished transfer is still answered.
    for (std::uint32_t id : {2u, memory / 2, memory, memory + 1}) {
        answers.clear();
        receiver.handle(Packet::TransferData{id, 0, Bytes(1, 1)});
        ASSERT_EQ(answers.size(), 1u) << id;
        EXPECT_EQ(answers[0], Packet(Packet::TransferAck{id, 1, TransferEngine::statusDone})) << id;
    }
}

// A thousand small files in one session over a link that loses some packets, final
// acknowledgements among them: every one is saved and confirmed, none reported as failed.
TEST(TransferEngine, ThousandSmallFilesAllFinishOverALossyLink) {
    ScratchDir dir;
    Link link(0.03, false, 7);
    acceptInto(link.b, dir / "in");
    constexpr int files = 1000;
    for (int i = 0; i < files; ++i) {
        auto path = dir / ("f" + std::to_string(i) + ".txt");
        writeFile(path, randomBytes(300, static_cast<std::uint32_t>(i)));
        link.a.engine->sendFile(path);
    }
    ASSERT_TRUE(link.runUntil([&] { return link.a.sent.size() + link.a.failed.size() == files; }, 600));
    EXPECT_EQ(link.a.failed, std::vector<std::string>{});
    EXPECT_EQ(link.b.received.size(), static_cast<std::size_t>(files));
}

TEST(TransferEngine, CleansOfferedNames) {
    struct NameCase {
        std::string offered;
        std::string cleaned;
    };
    const NameCase cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"/abs/path/", "path"},
        {"dir/sub/..", "file.."},
        {"..", "file.."},
        {".", "file."},
        {"/", "_"},
        {"", "file"},
        {".bashrc", "file.bashrc"},
        {"  spaced name.txt \n", "spaced name.txt"},
        {"C:report.txt", "C_report.txt"},
        {std::string("nul\0inside", 10), "nul_inside"},
        {"tab\there\x7f", "tab_here_"},
        {"\u0085line\u2028", "line"},
        {std::string(300, 'a'), std::string(200, 'a')},
        {std::string(199, 'a') + "e\u0301x", std::string(199, 'a') + "e\u0301"}, // a mark stays on its letter
        // Invisible format characters go: nothing reorders the name or hides in it.
        {"invoice\u202Efdp.exe", "invoicefdp.exe"},
        {"a\u202Ab\u202Bc\u202Cd\u202De", "abcde"},
        {"\u2066x\u2067y\u2068z\u2069", "xyz"},
        {"zero\u200Bwidth\u2060joined\uFEFF\u200E\u200F\u061C", "zerowidthjoined"},
        {"soft\u00ADhyphen\U000E0041\U000E007F", "softhyphen"},
        {"\u200E.bashrc", "file.bashrc"},
        {" \u200F name.txt\u2069 ", "name.txt"},
        {"\u202E", "file"},
        // The joiners spell words and emoji, so they stay.
        {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"},
        {"\U0001F469\u200D\U0001F4BB.png", "\U0001F469\u200D\U0001F4BB.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(TransferEngine::cleanName(c.offered), c.cleaned) << c.offered;

    // 200 characters of two bytes each: cut to 255 bytes at a character boundary.
    std::string accented;
    for (int i = 0; i < 300; ++i) accented += "é";
    auto cleaned = TransferEngine::cleanName(accented);
    EXPECT_EQ(cleaned.size(), 254u);
    EXPECT_EQ(cleaned, accented.substr(0, 254));
}

TEST(TransferEngine, HostileNamesLandInsideTheDownloadsFolder) {
    ScratchDir dir;
    for (const char* hostile : {"../escape.txt", "../../../../tmp/escape2", "..", "sub/../../x"}) {
        std::vector<Packet> answers;
        std::vector<fs::path> received;
        TransferEngine receiver([&](const Packet& p) { answers.push_back(p); });
        receiver.onIncomingFile = [&](const std::string& name, std::uint64_t) { return TransferEngine::uniqueURL(dir / "dl", name); };
        receiver.onFileReceived = [&](const fs::path& f) { received.push_back(f); };
        receiver.handle(Packet::TransferStart{1, TransferKind::file, 3, hostile});
        receiver.handle(Packet::TransferData{1, 0, Bytes{'a', 'b', 'c'}});
        ASSERT_EQ(received.size(), 1u) << hostile;
        EXPECT_EQ(received[0].parent_path(), dir / "dl") << hostile;
    }
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 4u);
}

TEST(TransferEngine, UniqueNamesAreCreatedExclusively) {
    ScratchDir dir;
    auto folder = dir / "deep" / "downloads";
    struct UniqueCase {
        const char* name;
        const char* expected;
    };
    const UniqueCase cases[] = {
        {"a.txt", "a.txt"},       {"a.txt", "a (2).txt"}, {"a.txt", "a (3).txt"},
        {"README", "README"},     {"README", "README (2)"}, {"archive.tar.gz", "archive.tar.gz"},
        {"archive.tar.gz", "archive.tar (2).gz"},
    };
    for (const auto& c : cases) {
        auto path = TransferEngine::uniqueURL(folder, c.name);
        ASSERT_TRUE(path) << c.name;
        EXPECT_EQ(*path, folder / c.expected);
        EXPECT_TRUE(fs::exists(*path)); // created, so nobody else gets the same name
    }

    std::string longName = std::string(251, 'n') + ".txt"; // 255 bytes
    ASSERT_TRUE(TransferEngine::uniqueURL(folder, longName));
    auto second = TransferEngine::uniqueURL(folder, longName);
    ASSERT_TRUE(second);
    EXPECT_LE(second->filename().string().size(), 255u);
    EXPECT_EQ(second->filename().string().substr(second->filename().string().size() - 8), " (2).txt");

    writeFile(dir / "plain", {});
    EXPECT_FALSE(TransferEngine::uniqueURL(dir / "plain" / "sub", "x")); // no folder can be made there
    EXPECT_FALSE(TransferEngine::uniqueURL(folder, ".."));
    EXPECT_FALSE(TransferEngine::uniqueURL(folder, "a/b"));
}

TEST(TransferEngine, DownloadsFolderFollowsTheUserDirectories) {
    ScratchDir home;
    std::string homePath = home.path().string();
    ScopedEnv homeVariable("HOME", homePath);
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(TransferEngine::downloadsFolder(), home / "Downloads" / "Orvane");

    fs::create_directories(home / ".config");
    std::ofstream(home / ".config" / "user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                        << "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
    EXPECT_EQ(TransferEngine::downloadsFolder(), home / "Téléchargements" / "Orvane");

    std::string other = (home / "cfg").string();
    ScopedEnv otherConfig("XDG_CONFIG_HOME", other);
    fs::create_directories(home / "cfg");
    std::ofstream(home / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n";
    EXPECT_EQ(TransferEngine::downloadsFolder(), fs::path("/srv/incoming/Orvane"));
}

TEST(TransferEngine, AFloodOfOffersLeavesMemoryAndDescriptorsBounded) {
    ScratchDir dir;
    Receiver r;
    r.engine.onIncomingFile = [&](const std::string& name, std::uint64_t) { return TransferEngine::uniqueURL(dir / "in", name); };
    const std::size_t descriptorsBefore = openDescriptors();

    std::size_t acceptedFiles = 0, acceptedClipboards = 0;
    for (std::uint32_t i = 0; i < 300; ++i) {
        for (auto [id, kind] : {std::pair{1 + i, TransferKind::file}, std::pair{1000 + i, TransferKind::clipboardText}}) {
            r.answers.clear();
            r.engine.handle(Packet::TransferStart{id, kind, TransferEngine::maxClipboardBytes, "flood.bin"});
            r.engine.handle(Packet::TransferData{id, 0, Bytes(TransferEngine::chunk, 7)});
            auto statuses = r.statusesFor(id);
            EXPECT_EQ(std::count(statuses.begin(), statuses.end(), TransferEngine::statusRefused), 0)
                << id << ": an offer beyond the bounds waits, it is not refused";
            if (statuses.empty()) continue;
            (kind == TransferKind::file ? acceptedFiles : acceptedClipboards) += 1;
        }
        ASSERT_LE(r.engine.incomingTransfers(), TransferEngine::maxIncomingTransfers) << i;
        ASSERT_LE(openDescriptors(), descriptorsBefore + TransferEngine::maxIncomingTransfers) << i;
    }
    EXPECT_EQ(acceptedFiles + acceptedClipboards, TransferEngine::maxIncomingTransfers);
    EXPECT_EQ(acceptedClipboards, TransferEngine::maxBufferedBytes / TransferEngine::maxClipboardBytes)
        << "clipboard texts being received hold at most maxBufferedBytes";

    // Their senders went quiet: every transfer times out, its file removed and closed.
    r.tickFor(TransferEngine::receiveSilenceNs + tickNs);
    EXPECT_EQ(r.engine.incomingTransfers(), 0u);
    EXPECT_EQ(r.failed.size(), TransferEngine::maxIncomingTransfers);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    EXPECT_EQ(filesIn(dir / "in"), 0u);
    // An offer that waited is taken once there is room.
    r.answers.clear();
    r.engine.handle(Packet::TransferStart{300, TransferKind::file, 10, "late.bin"});
    EXPECT_EQ(r.statusesFor(300), std::vector<std::uint8_t>{TransferEngine::statusProgress});
}

TEST(TransferEngine, ASilentIncomingTransferTimesOutAndItsFileIsRemoved) {
    ScratchDir dir;
    struct SilenceCase {
        TransferKind kind;
        const char* name;
        const char* failure;
    };
    const SilenceCase cases[] = {
        {TransferKind::file, "report.pdf", "report.pdf: the other side stopped answering"},
        {TransferKind::clipboardText, "", "Clipboard: the other side stopped answering"},
    };
    for (const auto& c : cases) {
        Receiver r;
        r.engine.onIncomingFile = [&](const std::string& name, std::uint64_t) { return TransferEngine::uniqueURL(dir / "in", name); };
        r.engine.handle(Packet::TransferStart{4, c.kind, 100'000, c.name});
        // A slow sender that still makes progress is never dropped.
        for (std::uint64_t offset = 0; offset < 5 * TransferEngine::chunk; offset += TransferEngine::chunk) {
            r.engine.handle(Packet::TransferData{4, offset, Bytes(TransferEngine::chunk, 1)});
            r.tickFor(TransferEngine::receiveSilenceNs - tickNs);
        }
        ASSERT_TRUE(r.failed.empty()) << c.failure;
        EXPECT_EQ(filesIn(dir / "in"), c.kind == TransferKind::file ? 2u : 0u) << "the name held and its part";

        // Duplicates are no progress: the transfer fails once nothing new came for the limit.
        r.engine.handle(Packet::TransferData{4, 0, Bytes(TransferEngine::chunk, 1)});
        r.tickFor(2 * tickNs);
        EXPECT_EQ(r.failed, std::vector<std::string>{c.failure});
        EXPECT_FALSE(r.engine.isBusy());
        EXPECT_EQ(filesIn(dir / "in"), 0u) << c.failure;
        r.answers.clear();
        r.engine.handle(Packet::TransferData{4, 5 * TransferEngine::chunk, Bytes(TransferEngine::chunk, 1)});
        EXPECT_EQ(r.statusesFor(4), std::vector<std::uint8_t>{TransferEngine::statusRefused})
            << "a sender that comes back is told the transfer is over";
    }
}

TEST(TransferEngine, ASenderBeyondItsWindowIsHeldToIt) {
    Receiver r;
    Bytes text = randomBytes(600'000, 9);
    for (auto& b : text) b = static_cast<std::uint8_t>('a' + b % 26); // valid UTF-8
    auto chunkAt = [&](std::size_t k) {
        const std::size_t offset = k * TransferEngine::chunk;
        const std::size_t end = std::min(text.size(), offset + TransferEngine::chunk);
        return Packet::TransferData{2, offset, Bytes(text.begin() + static_cast<std::ptrdiff_t>(offset),
                                                     text.begin() + static_cast<std::ptrdiff_t>(end))};
    };
    const std::size_t chunks = (text.size() + TransferEngine::chunk - 1) / TransferEngine::chunk;
    // The first chunk that ends beyond a window and a chunk past the contiguous point 0.
    const std::size_t far = (TransferEngine::defaultWindow + TransferEngine::chunk) / TransferEngine::chunk;

    r.engine.handle(Packet::TransferStart{2, TransferKind::clipboardText, text.size(), ""});
    r.answers.clear();
    r.engine.handle(chunkAt(far)); // sent far too early: not stored
    for (std::size_t k = 0; k < chunks; ++k)
        if (k != far) r.engine.handle(chunkAt(k));
    EXPECT_TRUE(r.clipboard.empty()) << "the chunk beyond the window must come again";
    for (std::size_t k = far; k < chunks; ++k) r.engine.handle(chunkAt(k)); // go-back-N from the gap
    ASSERT_EQ(r.clipboard.size(), 1u);
    EXPECT_TRUE(r.clipboard[0] == std::string(text.begin(), text.end()));
}

TEST(TransferEngine, RefusalsAreRememberedWithinABound) {
    Receiver r;
    std::vector<std::uint32_t> asked;
    r.engine.onIncomingFile = [&](const std::string&, std::uint64_t) -> std::optional<fs::path> { return std::nullopt; };
    auto offer = [&](std::uint32_t id) {
        r.engine.onIncomingFile = [&asked, id](const std::string&, std::uint64_t) -> std::optional<fs::path> {
            asked.push_back(id);
            return std::nullopt;
        };
        r.engine.handle(Packet::TransferStart{id, TransferKind::file, 10, "x"});
    };
    const std::uint32_t offers = 10 * TransferEngine::maxRememberedRefusals;
    for (std::uint32_t id = 1; id <= offers; ++id) offer(id);
    asked.clear();
    r.answers.clear();
    offer(offers); // a repeated start of a recent refusal is answered from memory
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(r.statusesFor(offers), std::vector<std::uint8_t>{TransferEngine::statusRefused});
    offer(1); // the oldest were forgotten
    EXPECT_EQ(asked, std::vector<std::uint32_t>{1});
}

TEST(TransferEngine, UniqueNameSearchGoesOnWhereTheLastOneEnded) {
    ScratchDir dir;
    for (const char* expected : {"a.txt", "a (2).txt", "a (3).txt"})
        EXPECT_EQ(TransferEngine::uniqueURL(dir.path(), "a.txt"), dir / expected);
    fs::remove(dir / "a (2).txt");
    EXPECT_EQ(TransferEngine::uniqueURL(dir.path(), "a.txt"), dir / "a (4).txt");
    fs::remove(dir / "a.txt");
    EXPECT_EQ(TransferEngine::uniqueURL(dir.path(), "a.txt"), dir / "a.txt") << "the plain name is tried first";
    EXPECT_EQ(TransferEngine::uniqueURL(dir.path(), "a.txt"), dir / "a (5).txt");
}

TEST(TransferEngine, ReceivedFilesAndTheirFoldersAreTheUsersOnlyUnderAnyUmask) {
    ScratchDir dir;
    ScopedUmask open(0);
    Receiver r;
    fs::path target;
    r.engine.onIncomingFile = [&](const std::string& name, std::uint64_t) -> std::optional<fs::path> {
        if (name == "existing.txt") return target = dir / "existing.txt";
        auto path = TransferEngine::uniqueURL(dir / "Downloads" / "Orvane", name);
        if (path) target = *path;
        return path;
    };
    writeFile(dir / "existing.txt", Bytes(3, 'x'));
    ::chmod((dir / "existing.txt").c_str(), 0666);

    std::uint32_t id = 1;
    for (const char* name : {"new.txt", "new.txt", "existing.txt"}) {
        r.engine.handle(Packet::TransferStart{id, TransferKind::file, 2, name});
        EXPECT_EQ(modeOf(partOf(target)), 0600u) << name << " while it arrives";
        r.engine.handle(Packet::TransferData{id, 0, Bytes{'o', 'k'}});
        ASSERT_EQ(r.received.size(), id) << name;
        EXPECT_EQ(modeOf(r.received.back()), 0600u) << name;
        ++id;
    }
    EXPECT_EQ(r.received[1], dir / "Downloads" / "Orvane" / "new (2).txt");
    EXPECT_EQ(modeOf(dir / "Downloads"), 0700u) << "every folder made for downloads";
    EXPECT_EQ(modeOf(dir / "Downloads" / "Orvane"), 0700u);
}

// A quarter of the datagrams held back by 10 ms on a 200 Mbit/s link, each sealed and opened as a
// session does: hundreds of counters late, they still open, and the file goes almost as fast as
// on the clean link.
TEST(TransferEngine, ReorderingOnAFastSealedLinkCostsLittleThroughput) {
    ScratchDir dir;
    writeFile(dir / "big.bin", randomBytes(8 << 20, 26));
    const auto clean = runSealedTransfer(dir / "big.bin", dir / "clean", LinkConditions{});
    const auto reordered = runSealedTransfer(dir / "big.bin", dir / "reordered", LinkConditions{.reorder = 0.25});
    ASSERT_TRUE(clean.completed);
    ASSERT_TRUE(reordered.completed) << "after " << reordered.seconds << " s";
    EXPECT_GT(reordered.megabytesPerSecond, 0.8 * clean.megabytesPerSecond)
        << "clean " << clean.megabytesPerSecond << " MB/s, reordered " << reordered.megabytesPerSecond << " MB/s";
    EXPECT_EQ(reordered.unopened, 0u) << "late datagrams were refused as replays";
}

// The receiver writes into a hidden part file and gives the file its name only once all of it is
// in; what a crash leaves is cleaned at the next start, and a refused or dropped transfer leaves
// nothing.
TEST(TransferEngine, AFileTakesItsNameOnlyWhenAllOfItIsIn) {
    ScratchDir dir;
    Receiver r;
    r.engine.onIncomingFile = [&](const std::string& name, std::uint64_t) { return TransferEngine::uniqueURL(dir / "in", name); };
    r.engine.handle(Packet::TransferStart{1, TransferKind::file, 3 * TransferEngine::chunk, "big.bin"});
    r.engine.handle(Packet::TransferData{1, 0, Bytes(TransferEngine::chunk, 7)});
    r.engine.handle(Packet::TransferData{1, 2 * TransferEngine::chunk, Bytes(TransferEngine::chunk, 9)});
    EXPECT_EQ(fs::file_size(dir / "in" / "big.bin"), 0u) << "the name is held, with nothing in it";
    EXPECT_EQ(fs::file_size(partOf(dir / "in" / "big.bin")), 3 * TransferEngine::chunk);
    EXPECT_EQ(TransferEngine::removePartialFiles(dir / "in"), 0u) << "a part being written is left alone";

    r.engine.handle(Packet::TransferData{1, TransferEngine::chunk, Bytes(TransferEngine::chunk, 8)});
    ASSERT_EQ(r.received, std::vector<fs::path>{dir / "in" / "big.bin"});
    Bytes expected(TransferEngine::chunk, 7);
    for (std::uint8_t fill : {8, 9}) expected.insert(expected.end(), TransferEngine::chunk, fill);
    EXPECT_EQ(readFile(dir / "in" / "big.bin"), expected);
    EXPECT_EQ(filesIn(dir / "in"), 1u);

    // A second one, dropped half way, takes its part and its held name with it.
    r.engine.handle(Packet::TransferStart{2, TransferKind::file, 3 * TransferEngine::chunk, "big.bin"});
    r.engine.handle(Packet::TransferData{2, 0, Bytes(TransferEngine::chunk, 7)});
    EXPECT_EQ(filesIn(dir / "in"), 3u);
    r.engine.reset();
    EXPECT_EQ(filesIn(dir / "in"), 1u);
}

TEST(TransferEngine, PartialFilesLeftByACrashAreRemovedAtTheNextStart) {
    ScratchDir dir;
    fs::create_directories(dir / "in");
    writeFile(dir / "in" / "big.bin", {});                      // the name held
    writeFile(partOf(dir / "in" / "big.bin"), Bytes(1200, 1));  // 1.2 KB of it received
    writeFile(dir / "in" / "kept.bin", {});                     // an empty file received whole
    writeFile(dir / "in" / "notes.part", Bytes(5, 2));          // somebody's own, not hidden
    writeFile(partOf(dir / "in" / "lone.bin"), Bytes(5, 3));     // a part whose name is gone
    writeFile(dir / "in" / "full.bin", Bytes(4, 4));            // a complete file beside its part
    writeFile(partOf(dir / "in" / "full.bin"), Bytes(5, 5));

    EXPECT_EQ(TransferEngine::removePartialFiles(dir / "in"), 3u);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "in")) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"kept.bin", "notes.part", "full.bin"}));
    EXPECT_EQ(TransferEngine::removePartialFiles(dir / "nowhere"), 0u);
}

// An offer larger than the free space is refused with the reason, before anything is written.
TEST(TransferEngine, AFileThatCannotFitIsRefusedWithTheReason) {
    ScratchDir dir;
    Receiver r;
    r.engine.onIncomingFile = [&](const std::string& name, std::uint64_t) { return TransferEngine::uniqueURL(dir / "in", name); };
    constexpr std::uint64_t petabyte = 1'000'000'000'000'000;
    r.engine.handle(Packet::TransferStart{1, TransferKind::file, petabyte, "big.bin"});
    EXPECT_EQ(r.statusesFor(1), std::vector<std::uint8_t>{TransferEngine::statusRefused});
    ASSERT_EQ(r.failed.size(), 1u);
    EXPECT_TRUE(r.failed[0].starts_with("big.bin was refused: 1 PB does not fit in the ")) << r.failed[0];
    EXPECT_TRUE(r.failed[0].ends_with(" free")) << r.failed[0];
    EXPECT_EQ(filesIn(dir / "in"), 0u);
}

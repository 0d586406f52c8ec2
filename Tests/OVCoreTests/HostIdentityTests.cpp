#include "OVCore/HostIdentity.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"

using namespace ov;
using namespace ov::test;
namespace fs = std::filesystem;

namespace {

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

} // namespace

TEST(HostIdentity, IdOfThirtyTwoZeroBytes) {
    EXPECT_EQ(HostIdentity::id(Bytes(32, 0)), "CSM7NBFRCA");
    EXPECT_EQ(HostIdentity::format(HostIdentity::id(Bytes(32, 0))), "CSM7N-BFRCA");
}

TEST(HostIdentity, IdIsTenAlphabetCharactersOfThePublicKey) {
    HostIdentity identity(crypto::Ed25519Key::generate());
    EXPECT_EQ(identity.id(), HostIdentity::id(identity.publicKey()));
    EXPECT_EQ(identity.id().size(), 10u);
    EXPECT_EQ(identity.id().find_first_not_of(HostIdentity::alphabet), std::string::npos);
    EXPECT_EQ(identity.publicKey().size(), 32u);
}

struct TextCase { const char* input; const char* expected; };

TEST(HostIdentity, NormalizeReadsWhatUsersType) {
    const TextCase cases[] = {
        {"csm7n-bfrca", "CSM7NBFRCA"},
        {" o1l-i ", "0111"},
        {"ABCDE FGHJK", "ABCDEFGHJK"},
        {"U", "U"},
        {"", ""},
        {"é", "É"}, // Unicode upper case, not ASCII only
        {"straße", "STRASSE"}, // the full mapping: one letter may become two
        {"ﬁx", "F1X"},         // the ligature is F and I, and I reads as 1
        {"o\u0308-l", "O\u03081"}, // O with a combining diaeresis is not O
    };
    for (const auto& c : cases) EXPECT_EQ(HostIdentity::normalize(c.input), c.expected) << c.input;
}

TEST(HostIdentity, FormatSplitsTenCharactersOnly) {
    const TextCase cases[] = {
        {"CSM7NBFRCA", "CSM7N-BFRCA"},
        {"CSM7N", "CSM7N"},
        {"CSM7NBFRCAX", "CSM7NBFRCAX"},
        {"ÄÖÜÄÖÜÄÖÜÄ", "ÄÖÜÄÖ-ÜÄÖÜÄ"},
        // Ten characters of twenty code points: "e" + U+0301 each; the mark stays on its letter.
        {"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301",
         "e\u0301e\u0301e\u0301e\u0301e\u0301-e\u0301e\u0301e\u0301e\u0301e\u0301"},
        // Five e + U+0301: ten code points, five characters, so no "-".
        {"e\u0301e\u0301e\u0301e\u0301e\u0301", "e\u0301e\u0301e\u0301e\u0301e\u0301"},
        // A lone combining mark opens the second half (a control character before it stands
        // alone): a dash there would take the mark, so the text stays as it is.
        {"ABCD\x01\u0310FGHJ", "ABCD\x01\u0310FGHJ"},
    };
    for (const auto& c : cases) EXPECT_EQ(HostIdentity::format(c.input), c.expected) << c.input;
}

TEST(HostIdentity, LoadsAnExistingKeyFile) {
    ScratchDir folder;
    fs::path path = folder.path() / "host-identity.key";
    auto key = crypto::Ed25519Key::generate();
    writeFile(path, Bytes(key.raw().begin(), key.raw().end()));
    auto identity = HostIdentity::loadOrCreate(path);
    EXPECT_EQ(identity.signingKey().publicKey(), key.publicKey());
    EXPECT_FALSE(fs::exists(folder.path() / "host-identity.key.invalid"));
}

struct BadFileCase { const char* what; std::optional<std::size_t> size; };

TEST(HostIdentity, ReplacesAMissingOrWrongSizedKeyAndKeepsTheOldFileAside) {
    const BadFileCase cases[] = {
        {"missing", std::nullopt}, {"empty", 0}, {"31 bytes", 31}, {"33 bytes", 33}, {"large", 4096},
    };
    for (const auto& c : cases) {
        ScratchDir folder;
        fs::path path = folder.path() / "host-identity.key";
        fs::path aside = folder.path() / "host-identity.key.invalid";
        Bytes old = c.size ? Bytes(*c.size, 0x5A) : Bytes{};
        if (c.size) writeFile(path, old);
        std::vector<std::string> logs;
        auto first = HostIdentity::loadOrCreate(path, [&](const std::string& l) { logs.push_back(l); });

        EXPECT_EQ(readFile(path).size(), 32u) << c.what;
        EXPECT_EQ(modeOf(path), 0600u) << c.what;
        EXPECT_EQ(HostIdentity::loadOrCreate(path).id(), first.id()) << c.what;
        if (c.size) {
            EXPECT_EQ(readFile(aside), old) << c.what << ": the old file is kept";
            ASSERT_EQ(logs.size(), 1u) << c.what;
            EXPECT_NE(logs[0].find(aside.string()), std::string::npos) << logs[0];
        } else {
            EXPECT_FALSE(fs::exists(aside)) << c.what;
            EXPECT_TRUE(logs.empty()) << c.what;
        }
        // Nothing but the key (and the kept file) is left in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator{}),
                  c.size ? 2 : 1)
            << c.what;
    }
}

TEST(HostIdentity, EarlierKeptFilesAreNotOverwritten) {
    ScratchDir folder;
    fs::path path = folder.path() / "host-identity.key";
    writeFile(path, Bytes(5, 1));
    HostIdentity::loadOrCreate(path, [](const std::string&) {});
    writeFile(path, Bytes(6, 2));
    HostIdentity::loadOrCreate(path, [](const std::string&) {});
    EXPECT_EQ(readFile(folder.path() / "host-identity.key.invalid"), Bytes(5, 1));
    EXPECT_EQ(readFile(folder.path() / "host-identity.key.invalid.1"), Bytes(6, 2));
    EXPECT_EQ(readFile(path).size(), 32u);
}

TEST(HostIdentity, NewKeyFileIsPrivateWhateverTheUmask) {
    ScratchDir folder;
    fs::path path = folder.path() / "a" / "b" / "device-identity.key";
    mode_t old = ::umask(0);
    HostIdentity::loadOrCreate(path);
    ::umask(old);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_TRUE(fs::is_directory(folder.path() / "a" / "b"));
}

TEST(HostIdentity, UnreadableKeyFileIsReportedNotReplaced) {
    ScratchDir folder;
    fs::path path = folder.path() / "host-identity.key";
    fs::create_directory(path); // a folder where the key should be: it cannot be read
    EXPECT_THROW(HostIdentity::loadOrCreate(path), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(path));
}

TEST(HostIdentity, FolderThatCannotBeMadeFails) {
    ScratchDir folder;
    writeFile(folder.path() / "file", {1});
    EXPECT_THROW(HostIdentity::loadOrCreate(folder.path() / "file" / "host-identity.key"),
                 fs::filesystem_error);
}

struct DefaultPathCase {
    const char* what;
    std::optional<std::string> xdg;
    const char* expected; // relative to the test's folder; "" when XDG_DATA_HOME holds it
};

TEST(HostIdentity, DefaultFilesLiveInTheXdgDataFolder) {
    ScratchDir folder;
    const DefaultPathCase cases[] = {
        {"XDG_DATA_HOME set", (folder.path() / "data").string(), "data/Orvane"},
        {"XDG_DATA_HOME unset", std::nullopt, "home/.local/share/Orvane"},
        {"XDG_DATA_HOME empty", "", "home/.local/share/Orvane"},
        {"XDG_DATA_HOME relative", "rel", "home/.local/share/Orvane"},
    };
    ScopedEnv home("HOME", (folder.path() / "home").string());
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(HostIdentity::defaultURL(), folder.path() / c.expected / "host-identity.key") << c.what;
        EXPECT_EQ(HostIdentity::defaultDeviceURL(), folder.path() / c.expected / "device-identity.key")
            << c.what;
    }
}

TEST(HostIdentity, RegistrationMessageAndSignature) {
    Bytes message = HostIdentity::registerMessage("ABCDEFGHJK", 1);
    ASSERT_EQ(message.size(), 23u);
    EXPECT_EQ(Bytes(message.begin() + 5, message.begin() + 15), ascii("ABCDEFGHJK"));
    EXPECT_EQ(Bytes(message.begin() + 15, message.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_NE(Bytes(message.begin(), message.begin() + 5), HostIdentity::deviceMessage({}))
        << "the two labels differ";

    HostIdentity identity(crypto::Ed25519Key::generate());
    Bytes signature = identity.signRegistration(1'700'000'000'000);
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_TRUE(crypto::Ed25519Key::verify(identity.publicKey(), signature,
                                           HostIdentity::registerMessage(identity.id(), 1'700'000'000'000)));
}

TEST(HostIdentity, DeviceProofVerifiesOnlyForItsKeyAndTranscript) {
    HostIdentity device(crypto::Ed25519Key::generate());
    Bytes transcript(32, 7);
    Bytes message = HostIdentity::deviceMessage(transcript);
    ASSERT_EQ(message.size(), 48u);
    EXPECT_EQ(Bytes(message.begin() + 16, message.end()), transcript);

    Bytes signature = device.signDevice(transcript);
    Bytes pub = device.publicKey();
    Bytes otherTranscript = transcript;
    otherTranscript[31] ^= 1;
    struct Case { const char* what; Bytes pub, sig, transcript; bool ok; };
    const Case cases[] = {
        {"genuine", pub, signature, transcript, true},
        {"31-byte key", Bytes(pub.begin(), pub.end() - 1), signature, transcript, false},
        {"transcript differs in one byte", pub, signature, otherTranscript, false},
        {"another device's key", HostIdentity(crypto::Ed25519Key::generate()).publicKey(), signature,
         transcript, false},
        {"empty signature", pub, {}, transcript, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostIdentity::verifyDevice(c.pub, c.sig, c.transcript), c.ok) << c.what;
}

TEST(HostIdentity, NoDeviceProofVerifiesUnderTheAllZeroKey) {
    // The all-zero key is a point of small order: libcrypto alone accepts the all-zero signature
    // under it for about one transcript in four.
    for (int i = 0; i < 64; ++i) {
        const Bytes transcript(32, static_cast<std::uint8_t>(i));
        EXPECT_FALSE(HostIdentity::verifyDevice(Bytes(32, 0), Bytes(64, 0), transcript)) << "transcript " << i;
    }
}

namespace {

// Sets the process umask for one scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

} // namespace

TEST(HostIdentity, FoldersAndKeyAreForTheOwnerAloneWhateverTheUmask) {
    ScopedUmask permissive(0);
    ScratchDir folder;
    fs::path home = folder.path() / "home";
    fs::create_directory(home);
    ::chmod(home.c_str(), 0755);
    ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
    fs::path path = HostIdentity::defaultURL();
    HostIdentity::loadOrCreate(path);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(home / "data" / "Orvane"), 0700u);
    EXPECT_EQ(modeOf(home / "data"), 0700u); // a missing parent is made the same way
    EXPECT_EQ(modeOf(home), 0755u) << "a folder that existed is left as it was";
}

struct SpecialFileCase {
    const char* what;
    std::function<void(const fs::path&)> make;
    fs::file_type type;
};

TEST(HostIdentity, SomethingThatIsNotAFileAtTheKeyPathIsMovedAsideWithoutWaiting) {
    const SpecialFileCase cases[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
        {"socket",
         [](const fs::path& p) {
             int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << p;
             ::close(fd);
         },
         fs::file_type::socket},
    };
    for (const auto& c : cases) {
        ScratchDir folder;
        fs::path path = folder.path() / "host-identity.key";
        c.make(path);
        std::vector<std::string> lines;
        auto loading = std::async(std::launch::async, [&] {
            return HostIdentity::loadOrCreate(path, [&](const std::string& line) { lines.push_back(line); });
        });
        if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Give the stuck reader its end of file so that the test can end.
            int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            loading.wait();
            ADD_FAILURE() << c.what << ": loading the key waited on it";
            continue;
        }
        std::optional<HostIdentity> identity;
        ASSERT_NO_THROW(identity.emplace(loading.get())) << c.what;
        EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular) << c.what;
        EXPECT_EQ(readFile(path).size(), 32u) << c.what;
        EXPECT_EQ(modeOf(path), 0600u) << c.what;
        EXPECT_EQ(fs::symlink_status(folder.path() / "host-identity.key.invalid").type(), c.type) << c.what;
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_NE(lines[0].find("is not a regular file"), std::string::npos) << lines[0];
        EXPECT_EQ(HostIdentity::loadOrCreate(path).id(), identity->id()) << c.what;
    }
}

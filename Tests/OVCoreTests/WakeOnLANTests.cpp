#include "OVCore/WakeOnLAN.hpp"

#include <chrono>
#include <map>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Fixtures/NetworkNamespace.hpp"

using namespace ov;
using namespace ov::test;

TEST(WakeOnLAN, MagicPacketIsSixFFsAndSixteenMACs) {
    Bytes mac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    auto packet = WakeOnLAN::magicPacket(mac);
    ASSERT_EQ(packet.size(), 102u);
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 6), Bytes(6, 0xFF));
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(Bytes(packet.begin() + 6 + 6 * i, packet.begin() + 12 + 6 * i), mac) << "repeat " << i;
    }
}

struct PacketCase { Bytes mac; std::size_t size; };
const PacketCase packetCases[] = {
    {{}, 6},                                   // only the 0xFF run
    {{1, 2, 3}, 6 + 3 * 16},                   // a short list repeats what there is
    {{1, 2, 3, 4, 5, 6, 7, 8}, 102},           // only the first six bytes
};

TEST(WakeOnLAN, MagicPacketTakesAtMostSixBytes) {
    for (const auto& c : packetCases) {
        auto packet = WakeOnLAN::magicPacket(c.mac);
        ASSERT_EQ(packet.size(), c.size) << c.mac.size();
        if (c.mac.size() >= 6) {
            EXPECT_EQ(Bytes(packet.end() - 6, packet.end()), Bytes(c.mac.begin(), c.mac.begin() + 6));
        }
    }
}

struct FormatCase { Bytes mac; const char* text; };
const FormatCase formatCases[] = {
    {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "00:1a:2b:3c:4d:5e"},
    {{0xFF}, "ff"},
    {{}, ""},
    {{0xAB, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, "ab:01:02:03:04:05:06"},
};

TEST(WakeOnLAN, FormatsLowerCaseHexPairs) {
    for (const auto& c : formatCases) EXPECT_EQ(WakeOnLAN::format(c.mac), c.text);
}

namespace {
struct ParseCase { const char* text; std::optional<Bytes> bytes; };
const ParseCase parseCases[] = {
    {"00:1a:2b:3c:4d:5e", Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
    {"00:1A:2B:3C:4D:5E", Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
    {"00::1a:2b:3c:4d:5e", Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},   // doubled colon
    {":0:1:2:3:4:5:", Bytes{0, 1, 2, 3, 4, 5}},                           // single digits, edge colons
    {"00:1a:zz:2b:3c:4d:5e", Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}}, // the bad piece is skipped
    {"00:1a:100:2b:3c:4d:5e", Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}}, // out of range is skipped
    {"00:1a:2b:3c:4d", std::nullopt},                                     // five pieces
    {"00:1a:2b:3c:4d:5e:6f", std::nullopt},                               // seven valid pieces
    {"001a2b3c4d5e", std::nullopt},
    {"", std::nullopt},
};
} // namespace

TEST(WakeOnLAN, ParsesSixHexPieces) {
    for (const auto& c : parseCases) EXPECT_EQ(WakeOnLAN::parse(c.text), c.bytes) << c.text;
}

TEST(WakeOnLAN, FormatAndParseRoundTrip) {
    Bytes mac{0xDE, 0xAD, 0x00, 0xBE, 0xEF, 0x09};
    EXPECT_EQ(WakeOnLAN::parse(WakeOnLAN::format(mac)), mac);
}

// The network side runs between two namespaces of the test's own joined by a veth pair: the
// sender's end has two subnets and a default route, so the limited broadcast leaves by it; the
// listener's end holds one address in each subnet and catches the datagrams on ports 9 and 7.
class WakeOnLANNetwork : public ::testing::Test {
protected:
    static constexpr std::uint32_t subnetA = 0x0AC90000; // 10.201.0.0/24
    static constexpr std::uint32_t subnetB = 0x0ACA0000; // 10.202.0.0/24
    static constexpr std::uint32_t broadcastA = subnetA | 0xFF;
    static constexpr std::uint32_t broadcastB = subnetB | 0xFF;

    void SetUp() override {
        sender_.ip("link add wa type veth peer name wb netns " + listener_.name());
        sender_.ip("addr add 10.201.0.1/24 dev wa");
        sender_.ip("addr add 10.202.0.1/24 dev wa");
        sender_.ip("link set wa up");
        sender_.ip("route add default dev wa");
        listener_.ip("addr add 10.201.0.2/24 dev wb");
        listener_.ip("addr add 10.202.0.2/24 dev wb");
        listener_.ip("link set wb up");
        for (auto port : WakeOnLAN::ports) {
            listening_[port] = listener_.inside([port] { return openListener(port); });
        }
    }
    void TearDown() override {
        for (auto& [port, fd] : listening_) ::close(fd);
    }

    struct Datagram { std::uint16_t port; std::uint32_t destination; Bytes bytes; };

    // Collects datagrams until count have come (then a short look for extras), or a deadline.
    std::vector<Datagram> receive(std::size_t count) {
        std::vector<Datagram> got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool extra = false;
        while (true) {
            auto now = std::chrono::steady_clock::now();
            if (got.size() >= count && !extra) {
                extra = true;
                deadline = now + std::chrono::milliseconds(300);
            }
            if (now >= deadline) break;
            std::vector<pollfd> fds;
            for (auto& [port, fd] : listening_) fds.push_back({fd, POLLIN, 0});
            int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
            if (::poll(fds.data(), fds.size(), waitMs) <= 0) continue;
            for (auto& p : fds) {
                if (p.revents & POLLIN) got.push_back(read(p.fd));
            }
        }
        return got;
    }

    static int openListener(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("listener on port " + std::to_string(port));
        }
        return fd;
    }

    Datagram read(int fd) {
        Datagram d{};
        for (auto& [port, f] : listening_) if (f == fd) d.port = port;
        d.bytes.resize(2048);
        iovec io{d.bytes.data(), d.bytes.size()};
        alignas(cmsghdr) char control[256];
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &message, 0);
        d.bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        for (auto* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                d.destination = ntohl(reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_addr.s_addr);
            }
        }
        return d;
    }

    NetworkNamespace sender_{"wols"};
    NetworkNamespace listener_{"woll"};
    std::map<std::uint16_t, int> listening_;
};

struct WakeCase {
    const char* what;
    Bytes mac;
    std::vector<std::uint32_t> broadcasts;
    std::set<std::uint32_t> destinations; // each reached once on port 9 and once on port 7
};

TEST_F(WakeOnLANNetwork, SendsOnePacketPerDistinctDestinationAndPort) {
    const Bytes mac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const WakeCase cases[] = {
        {"no broadcasts", mac, {}, {WakeOnLAN::limitedBroadcast}},
        {"repeats and the limited broadcast", mac,
         {broadcastA, broadcastB, broadcastA, WakeOnLAN::limitedBroadcast},
         {WakeOnLAN::limitedBroadcast, broadcastA, broadcastB}},
        {"all-zero MAC", Bytes(6, 0), {broadcastA}, {}},
        {"five-byte MAC", Bytes{1, 2, 3, 4, 5}, {broadcastA}, {}},
        {"seven-byte MAC", Bytes{1, 2, 3, 4, 5, 6, 7}, {broadcastA}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int sent = sender_.inside([&] { return WakeOnLAN::wake(c.mac, c.broadcasts); });
        EXPECT_EQ(sent, static_cast<int>(2 * c.destinations.size()));

        auto got = receive(2 * c.destinations.size());
        std::multiset<std::pair<std::uint16_t, std::uint32_t>> seen;
        for (const auto& d : got) {
            EXPECT_EQ(d.bytes, WakeOnLAN::magicPacket(c.mac));
            seen.insert({d.port, d.destination});
        }
        std::multiset<std::pair<std::uint16_t, std::uint32_t>> expected;
        for (auto destination : c.destinations) {
            for (auto port : WakeOnLAN::ports) expected.insert({port, destination});
        }
        EXPECT_EQ(seen, expected);
    }
}

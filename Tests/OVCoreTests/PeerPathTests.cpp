#include "OVCore/PeerPath.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

#include "OVCore/UDPSocket.hpp"
#include "OVCore/Wire.hpp"
#include "Fixtures/NetworkNamespace.hpp"
#include "Fixtures/LoopbackPeer.hpp"

using namespace ov;
using namespace ov::test;

namespace {
const Endpoint peerA(0xC0A80114, 9000);   // 192.168.1.20:9000
const Endpoint server(0xC6336407, 21116); // 198.51.100.7:21116
} // namespace

TEST(PeerPath, TextForms) {
    EXPECT_EQ(PeerPath::direct(peerA).description(), "direct 192.168.1.20:9000");
    EXPECT_EQ(PeerPath::relay(server, 42).description(), "relay via 198.51.100.7:21116");
    EXPECT_EQ(PeerPath::turn(Endpoint(0xCB007105, 50000)).description(), "TURN relay \u2192 203.0.113.5:50000");
    EXPECT_FALSE(PeerPath::direct(peerA).isRelay());
    EXPECT_TRUE(PeerPath::relay(server, 1).isRelay());
    EXPECT_TRUE(PeerPath::turn(peerA).isRelay());
}

TEST(PeerPath, EqualityAndHashingCoverTheCaseAndEveryField) {
    const PeerPath paths[] = {
        PeerPath::direct(peerA),           PeerPath::direct(Endpoint(peerA.ip, 9001)),
        PeerPath::turn(peerA),             PeerPath::relay(server, 1),
        PeerPath::relay(server, 2),        PeerPath::relay(Endpoint(server.ip, 1), 1),
        PeerPath::direct(server),
    };
    std::unordered_set<PeerPath> set(std::begin(paths), std::end(paths));
    EXPECT_EQ(set.size(), std::size(paths));
    for (std::size_t i = 0; i < std::size(paths); ++i) {
        for (std::size_t j = 0; j < std::size(paths); ++j) EXPECT_EQ(paths[i] == paths[j], i == j) << i << " " << j;
        EXPECT_TRUE(set.contains(PeerPath(paths[i])));
    }
}

struct ResolveCase {
    const char* text;
    std::optional<Endpoint> expected; // absent: fails with resolve("")
};

TEST(PeerPath, ResolveEndpointTakesAnOptionalPort) {
    const ResolveCase cases[] = {
        {"192.168.1.20", Endpoint(0xC0A80114, 9000)},
        {"192.168.1.20:", Endpoint(0xC0A80114, 9000)},
        {"192.168.1.20:7000", Endpoint(0xC0A80114, 7000)},
        {"192.168.1.20:+7000", Endpoint(0xC0A80114, 7000)},
        {"192.168.1.20:abc", Endpoint(0xC0A80114, 9000)},
        {"192.168.1.20:70000", Endpoint(0xC0A80114, 9000)},
        {"192.168.1.20:-1", Endpoint(0xC0A80114, 9000)},
        {"192.168.1.20:7000:1", Endpoint(0xC0A80114, 9000)}, // "7000:1" is no port
        {"127.0.0.1:0", Endpoint(0x7F000001, 0)},
        {"localhost:3478", Endpoint(0x7F000001, 3478)},
        {"", std::nullopt},
        {":", std::nullopt},
        {"::", std::nullopt},
        {":::", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(resolveEndpoint(c.text, defaultHostPort), *c.expected) << c.text;
        } else {
            try {
                resolveEndpoint(c.text, defaultHostPort);
                ADD_FAILURE() << c.text << " resolved";
            } catch (const SocketError& e) {
                EXPECT_EQ(e, SocketError::resolve("")) << c.text;
            }
        }
    }
}

TEST(PeerPath, ResolveEndpointPassesTheHostOfAFailedLookupOn) {
    std::optional<SocketError> error;
    bool isolated = test::runWithoutNetwork([&] {
        try {
            resolveEndpoint("no-such-host.invalid:7000", defaultRendezvousPort);
        } catch (const SocketError& e) {
            error = e;
        }
    });
    if (!isolated) GTEST_SKIP() << "cannot make a network namespace to keep the lookup on this machine";
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, SocketError::resolve("no-such-host.invalid"));
}

TEST(PeerPath, LocalCandidatesPairEveryLocalAddressWithThePort) {
    auto addresses = localIPv4Addresses();
    auto candidates = localCandidates(4242);
    ASSERT_EQ(candidates.size(), addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) EXPECT_EQ(candidates[i], Endpoint(addresses[i], 4242));
}

TEST(PeerPath, DefaultPorts) {
    EXPECT_EQ(defaultRendezvousPort, 21116);
    EXPECT_EQ(defaultHostPort, 9000);
}

namespace {

Bytes relayed(std::uint64_t nonce, Bytes inner) { return Wire(Wire::Relay{nonce, std::move(inner)}).encode(); }
const Bytes hello = Wire(Wire::ClientHello{Bytes(32, 7)}).encode();
const Endpoint stranger(0x0A000007, 21116); // the server's port on another address

struct ClassifyCase {
    const char* name;
    Bytes datagram;
    Endpoint sender;
    std::optional<Endpoint> rendezvous;
    Bytes payload;
    PeerPath path;
};

} // namespace

TEST(PeerPath, ClassifyUnwrapsRelayDatagramsOnlyFromTheConfiguredServer) {
    const Bytes registered = Wire(Wire::Registered{peerA}).encode();
    const Bytes whole = relayed(42, hello);
    const Bytes cut(whole.begin(), whole.begin() + 8);
    const ClassifyCase cases[] = {
        {"relay from the server", relayed(42, hello), server, server, hello, PeerPath::relay(server, 42)},
        {"empty relay from the server", relayed(7, {}), server, server, {}, PeerPath::relay(server, 7)},
        {"relay from another sender", relayed(42, hello), stranger, server, relayed(42, hello), PeerPath::direct(stranger)},
        {"relay from the server's address, other port", relayed(42, hello), Endpoint(server.ip, 21117), server,
         relayed(42, hello), PeerPath::direct(Endpoint(server.ip, 21117))},
        {"relay without a server", relayed(42, hello), server, std::nullopt, relayed(42, hello), PeerPath::direct(server)},
        {"registered from the server", registered, server, server, registered, PeerPath::direct(server)},
        {"cut relay from the server", cut, server, server, cut, PeerPath::direct(server)},
        {"relay inside relay is unwrapped once", relayed(1, relayed(2, hello)), server, server, relayed(2, hello),
         PeerPath::relay(server, 1)},
        {"hello from a peer", hello, peerA, server, hello, PeerPath::direct(peerA)},
        {"not ours at all", Bytes{1, 2, 3}, peerA, std::nullopt, Bytes{1, 2, 3}, PeerPath::direct(peerA)},
    };
    for (const auto& c : cases) {
        auto [payload, path] = classify(c.datagram, c.sender.sockaddr(), c.rendezvous);
        EXPECT_EQ(payload, c.payload) << c.name;
        EXPECT_EQ(path, c.path) << c.name << ": " << path.description();
    }
}

#include "OVCore/PeerPath.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

#include "OVCore/UDPSocket.hpp"
#include "Support/Net.hpp"

using namespace ov;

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

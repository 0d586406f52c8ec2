#include "OVCore/Endpoint.hpp"

#include <gtest/gtest.h>

using namespace ov;

namespace {
struct ParseCase { const char* text; std::optional<Endpoint> expected; };
const ParseCase parseCases[] = {
    {"10.0.0.7:9000", Endpoint(0x0A000007, 9000)},
    {"192.168.1.20:0", Endpoint(0xC0A80114, 0)},
    {"10..0.0.7:9000", Endpoint(0x0A000007, 9000)}, // empty pieces are dropped
    {"10.0.0.7", std::nullopt},
    {"10.0.0.7:9000:1", std::nullopt},
    {"10.0.0.256:9000", std::nullopt},
    {"10.0.0.7:70000", std::nullopt},
    {"10.0.0:9000", std::nullopt},
    {"host.example:9000", std::nullopt},
    {"", std::nullopt},
};
} // namespace

TEST(Endpoint, ParsesDottedAddressAndPort) {
    for (const auto& c : parseCases) EXPECT_EQ(Endpoint::parse(c.text), c.expected) << c.text;
}

TEST(Endpoint, WritesSixBytesAndReadsThemBack) {
    Endpoint e(0xC0A80114, 9000);
    ByteWriter w;
    e.write(w);
    EXPECT_EQ(w.data(), (Bytes{192, 168, 1, 20, 0x23, 0x28}));
    ByteReader r(w.data());
    EXPECT_EQ(Endpoint::read(r), e);
    Bytes five{1, 2, 3, 4, 5};
    ByteReader shortReader(five);
    EXPECT_THROW(Endpoint::read(shortReader), OVError);
}

TEST(Endpoint, TextAndSocketForms) {
    Endpoint e(0xC0A80114, 9000);
    EXPECT_EQ(e.description(), "192.168.1.20:9000");
    EXPECT_EQ(Endpoint(e.sockaddr()), e);
    EXPECT_EQ(e.sockaddr().sin_family, AF_INET);
}

TEST(Endpoint, LocalAddressesSkipLoopback) {
    for (auto ip : localIPv4Addresses()) EXPECT_NE(ip >> 24, 127u);
}

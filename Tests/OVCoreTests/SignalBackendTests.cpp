#include "OVCore/SignalBackend.hpp"

#include <gtest/gtest.h>

#include "OVCore/OVError.hpp"
#include "OVCore/UDPSocket.hpp"
#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"

using namespace ov;
using namespace ov::test;
using json = nlohmann::json;

namespace {

struct ParseCase {
    const char* text;
    const char* description; // of the parsed backend
    bool web;
};
constexpr ParseCase parseCases[] = {
    {"wss://signal.orvane.example/", "wss://signal.orvane.example", true},
    {"wss://signal.orvane.example", "wss://signal.orvane.example", true},
    {"https://signal.orvane.example/base/path", "wss://signal.orvane.example/base/path", true},
    {"https://signal.orvane.example/base/", "wss://signal.orvane.example/base/", true},
    {"http://127.0.0.1:8080", "ws://127.0.0.1:8080", true},
    {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080", true},
    {"ws://localhost:9/x?y=1", "ws://localhost:9/x?y=1", true},
    {"192.168.1.20", "udp://192.168.1.20:21116", false},
    {"192.168.1.20:4000", "udp://192.168.1.20:4000", false},
    {"192.168.1.20:", "udp://192.168.1.20:21116", false},
    {"192.168.1.20:abc", "udp://192.168.1.20:21116", false},
    {"udp://198.51.100.7:21116", "udp://198.51.100.7:21116", false},
    {"udp://198.51.100.7", "udp://198.51.100.7:21116", false},
};

} // namespace

TEST(SignalBackend, ParsesServerTexts) {
    for (const auto& c : parseCases) {
        SignalBackend backend = SignalBackend::parse(c.text);
        EXPECT_EQ(backend.description(), c.description) << c.text;
        EXPECT_EQ(std::holds_alternative<CloudflareBackend>(backend), c.web) << c.text;
        // What description prints parses back to the same backend.
        EXPECT_EQ(SignalBackend::parse(backend.description()), backend) << c.text;
    }
}

TEST(SignalBackend, ReportsBadTextsWithTheirError) {
    struct BadCase {
        const char* text;
        std::string error;
    };
    const BadCase badCases[] = {
        {"https://bad host/", OVError::invalid("bad server URL https://bad host/").what()},
        {"ws://[::1", OVError::invalid("bad server URL ws://[::1").what()},
        {"", SocketError::resolve("").what()},
        {"::", SocketError::resolve("").what()},
        {"udp://", SocketError::resolve("").what()},
    };
    for (const auto& c : badCases) {
        try {
            SignalBackend::parse(c.text);
            ADD_FAILURE() << c.text << " parsed";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.text;
        }
    }
}

TEST(SignalBackend, DefaultsAreSettingsUnderTheExampleDomain) {
    {
        ScopedEnv server("ORVANE_SERVER", nullptr);
        ScopedEnv turn("ORVANE_TURN_HOST", nullptr);
        EXPECT_EQ(defaultSignalServer(), "https://signal.orvane.example");
        EXPECT_EQ(cloudflareTurnHost(), "turn.orvane.example");
        EXPECT_EQ(cloudflareTurnPort, 3478);
    }
    {
        ScopedEnv server("ORVANE_SERVER", std::string("ws://127.0.0.1:8080"));
        ScopedEnv turn("ORVANE_TURN_HOST", std::string("127.0.0.1"));
        EXPECT_EQ(defaultSignalServer(), "ws://127.0.0.1:8080");
        EXPECT_EQ(cloudflareTurnHost(), "127.0.0.1");
    }
    {
        ScopedEnv server("ORVANE_SERVER", std::string(""));
        ScopedEnv turn("ORVANE_TURN_HOST", std::string(""));
        EXPECT_EQ(defaultSignalServer(), ""); // no server: LAN only
        EXPECT_EQ(cloudflareTurnHost(), "turn.orvane.example");
    }
}

TEST(Candidates, TextsAndBack) {
    std::vector<Endpoint> endpoints{{0xC0A80114, 9000}, {0x0A000005, 1}};
    auto texts = candidateStrings(endpoints);
    EXPECT_EQ(texts, (std::vector<std::string>{"192.168.1.20:9000", "10.0.0.5:1"}));
    EXPECT_EQ(parseCandidates(json(texts)), endpoints);

    struct CandidateCase {
        json value;
        std::vector<Endpoint> endpoints;
    };
    const CandidateCase cases[] = {
        {json::array({"192.168.1.20:9000", "nonsense", "10.0.0.5:1"}), endpoints},
        {json("192.168.1.20:9000"), {}},
        {json(), {}},
        {json::array(), {}},
        {json::array({"192.168.1.20:9000", 7}), {}},
        {json::object({{"a", "192.168.1.20:9000"}}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseCandidates(c.value), c.endpoints) << c.value.dump();
}

TEST(Candidates, KeepsTheFirstSixteenAndDropsTheRest) {
    std::vector<Endpoint> many;
    for (std::uint32_t i = 0; i < 1000; ++i) many.push_back({0x0A000000 + i, 9000});
    const std::vector<Endpoint> first(many.begin(), many.begin() + 16);

    auto texts = candidateStrings(many);
    ASSERT_EQ(texts.size(), 16u);
    EXPECT_EQ(texts.back(), "10.0.0.15:9000");

    json offered = json::array();
    for (const auto& e : many) offered.push_back(e.description());
    EXPECT_EQ(parseCandidates(offered), first);
    // Texts that are not addresses do not count against the sixteen.
    json mixed = json::array({"nonsense"});
    for (const auto& e : many) mixed.push_back(e.description());
    EXPECT_EQ(parseCandidates(mixed), first);
    // A non-text past the sixteenth still makes the list none at all.
    offered.push_back(7);
    EXPECT_TRUE(parseCandidates(offered).empty());
}

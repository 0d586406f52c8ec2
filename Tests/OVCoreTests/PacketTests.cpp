#include "OVCore/Packet.hpp"

#include <string>

#include <gtest/gtest.h>

#include "OVCore/Text.hpp"

using namespace ov;

namespace {

// The four bytes every packet starts with, then the payload.
Bytes packet(std::uint8_t type, std::initializer_list<std::uint8_t> payload = {}) {
    ByteWriter w;
    w.u16(0x4F56);
    w.u8(0x01);
    w.u8(type);
    for (auto byte : payload) w.u8(byte);
    return std::move(w).data();
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

std::string describe(const OVError& e) { return e.what(); }

// The error decode throws, or "decoded" when it does not.
std::string decodeError(const Bytes& bytes) {
    try {
        Packet::decode(bytes);
    } catch (const OVError& e) {
        return describe(e);
    }
    return "decoded";
}

const VideoFragmentHeader sampleHeader{
    0x01020304, 2, 10, VideoCodec::hevc, true, 4, 0x1111111111111111, 0x2222222222222222, 0x3333333333333333};

const Bytes sampleHeaderBytes = {
    0x01, 0x02, 0x03, 0x04, 0x00, 0x02, 0x00, 0x0A, 0x02, 0x01, 0x04,
    0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
    0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
    0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33};

struct LayoutCase {
    const char* name;
    Packet packet;
    Bytes bytes;
};

// One case per packet type (more for the types with choices), in type order.
std::vector<LayoutCase> layoutCases() {
    return {
        {"hello", Packet::Hello{}, packet(1)},
        {"video", Packet::Video{sampleHeader, {0xAA, 0xBB}}, packet(2) + sampleHeaderBytes + Bytes{0xAA, 0xBB}},
        {"video without data", Packet::Video{sampleHeader, {}}, packet(2) + sampleHeaderBytes},
        {"mouseMove", Packet::Input{InputEvent::MouseMove{1.0f, -2.0f}},
         packet(3, {1, 0x3F, 0x80, 0, 0, 0xC0, 0x00, 0, 0})},
        {"mouseButton", Packet::Input{InputEvent::MouseButton{2, true, 0.5f, 0.25f}},
         packet(3, {2, 2, 1, 0x3F, 0x00, 0, 0, 0x3E, 0x80, 0, 0})},
        {"scroll", Packet::Input{InputEvent::Scroll{0.0f, 1.0f}}, packet(3, {3, 0, 0, 0, 0, 0x3F, 0x80, 0, 0})},
        {"key", Packet::Input{InputEvent::Key{0x0031, false, 0x0000000000100000}},
         packet(3, {4, 0x00, 0x31, 0, 0, 0, 0, 0, 0, 0x10, 0, 0})},
        {"text", Packet::Input{InputEvent::Text{"h\xC3\xA9"}}, packet(3, {5, 0x00, 0x03, 'h', 0xC3, 0xA9})},
        {"keyframeRequest", Packet::KeyframeRequest{}, packet(4)},
        {"ping", Packet::Ping{0x0102030405060708}, packet(5, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"pong", Packet::Pong{1, 0xFF00000000000002}, packet(6, {0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0, 0, 0, 0, 0, 0, 2})},
        {"auth with codecs", Packet::Auth{"123456", 0x0B}, packet(7, {6, '1', '2', '3', '4', '5', '6', 0x0B})},
        {"auth without codecs", Packet::Auth{"12", 0}, packet(7, {2, '1', '2'})},
        {"authResult", Packet::AuthResult{false, 300}, packet(8, {0, 0x01, 0x2C})},
        {"nack", Packet::Nack{7, {1, 0x0203}}, packet(9, {0, 0, 0, 7, 0, 2, 0, 1, 2, 3})},
        {"nack for the whole frame", Packet::Nack{7, {}}, packet(9, {0, 0, 0, 7, 0, 0})},
        {"bye", Packet::Bye{ByeReason::powerOff}, packet(10, {2})},
        {"transferStart", Packet::TransferStart{9, TransferKind::clipboardText, 0x100, "a.txt"},
         packet(11, {0, 0, 0, 9, 1, 0, 0, 0, 0, 0, 0, 1, 0, 5, 'a', '.', 't', 'x', 't'})},
        {"transferData", Packet::TransferData{9, 0x10, {0xDE, 0xAD}}, packet(12, {0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0x10, 0xDE, 0xAD})},
        {"transferAck", Packet::TransferAck{9, 2, Packet::TransferAck::refused}, packet(13, {0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 2, 2})},
        {"audio", Packet::Audio{3, 4, {0xFC}}, packet(14, {0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0xFC})},
        {"displays", Packet::Displays{5, {{5, 1920, 1080, "A"}, {6, 800, 600, ""}}},
         packet(15, {0, 0, 0, 5, 2, 0, 0, 0, 5, 0x07, 0x80, 0x04, 0x38, 1, 'A', 0, 0, 0, 6, 0x03, 0x20, 0x02, 0x58, 0})},
        {"selectDisplay", Packet::SelectDisplay{0x01000002}, packet(16, {1, 0, 0, 2})},
        {"power", Packet::Power{PowerCommand::shutDown}, packet(17, {4})},
        {"hostInfo", Packet::HostInfo{{1, 2, 3, 4, 5, 6}, {0xC0A801FF}}, packet(18, {1, 2, 3, 4, 5, 6, 1, 0xC0, 0xA8, 0x01, 0xFF})},
        {"unlock", Packet::Unlock{"pw"}, packet(19, {0, 2, 'p', 'w'})},
        {"hostState locked", Packet::HostState{true}, packet(20, {1})},
        {"hostState unlocked", Packet::HostState{false}, packet(20, {0})},
        {"deviceAuth", Packet::DeviceAuth{filled(32, 0xA1), filled(64, 0xB2), true, "Mac"},
         packet(21) + filled(32, 0xA1) + filled(64, 0xB2) + Bytes{1, 3, 'M', 'a', 'c'}},
        {"virtualDisplay", Packet::VirtualDisplay{2560, 1440}, packet(22, {0x0A, 0x00, 0x05, 0xA0})},
        {"listWindows", Packet::ListWindows{}, packet(23)},
        {"windows", Packet::Windows{{{0x10, "App", "T"}}}, packet(24, {1, 0, 0, 0, 0x10, 3, 'A', 'p', 'p', 1, 'T'})},
        {"selectWindow", Packet::SelectWindow{42}, packet(25, {0, 0, 0, 42})},
    };
}

} // namespace

TEST(Packet, EncodesEachTypeToItsByteLayout) {
    for (const auto& c : layoutCases()) {
        EXPECT_EQ(c.packet.encode(), c.bytes) << c.name;
        EXPECT_EQ(c.bytes[3], raw(c.packet.type())) << c.name;
    }
}

TEST(Packet, DecodesEachLayoutBackToThePacket) {
    for (const auto& c : layoutCases()) {
        EXPECT_EQ(Packet::decode(c.bytes), c.packet) << c.name;
    }
}

TEST(Packet, IgnoresBytesAfterTheLastField) {
    for (const auto& c : layoutCases()) {
        // Types whose last field runs to the end take the extra byte as data instead.
        auto t = c.packet.type();
        if (t == PacketType::video || t == PacketType::transferData || t == PacketType::audio) continue;
        // An auth without codecs would read the extra byte as its codecs.
        if (t == PacketType::auth && c.packet.as<Packet::Auth>()->codecs == 0) continue;
        EXPECT_EQ(Packet::decode(c.bytes + Bytes{0xFF}), c.packet) << c.name;
    }
}

TEST(Packet, EveryShorterPrefixIsTruncated) {
    // A prefix that stops inside a field never decodes into something else, except where the
    // layout makes the missing field optional (auth codecs, bye reason) or data runs to the end.
    for (const auto& c : layoutCases()) {
        auto t = c.packet.type();
        std::size_t minimum = c.bytes.size();
        if (t == PacketType::video) minimum = 4 + VideoFragmentHeader::size;
        if (t == PacketType::transferData || t == PacketType::audio) minimum = 16;
        if (t == PacketType::auth && c.packet.as<Packet::Auth>()->codecs != 0) minimum -= 1;
        if (t == PacketType::bye) minimum = 4;
        for (std::size_t n = 0; n < minimum; ++n) {
            Bytes prefix(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_EQ(decodeError(prefix), "truncated") << c.name << " cut to " << n;
        }
    }
}

struct ErrorCase {
    const char* name;
    Bytes bytes;
    const char* error;
};

const ErrorCase errorCases[] = {
    {"empty", {}, "truncated"},
    {"one byte", {0x4F}, "truncated"},
    {"bad magic", {0x4F, 0x00, 0x01, 0x01}, "badMagic"},
    {"bad version", {0x4F, 0x56, 0x02, 0x01}, "badVersion(2)"},
    {"no type", {0x4F, 0x56, 0x01}, "truncated"},
    {"type 0", {0x4F, 0x56, 0x01, 0x00}, "unknownType(0)"},
    {"type 26", {0x4F, 0x56, 0x01, 0x1A}, "unknownType(26)"},
    {"input kind 0", packet(3, {0}), "invalid(\"input kind 0\")"},
    {"input kind 9", packet(3, {9}), "invalid(\"input kind 9\")"},
    {"input text not UTF-8", packet(3, {5, 0, 2, 'a', 0xC3}), "invalid(\"text input\")"},
    {"input text longer than the packet", packet(3, {5, 0, 3, 'a'}), "truncated"},
    {"power 0", packet(17, {0}), "invalid(\"power command\")"},
    {"power 5", packet(17, {5}), "invalid(\"power command\")"},
    {"transfer kind 3", packet(11, {0, 0, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "invalid(\"transfer kind\")"},
    {"nack count past the data", packet(9, {0, 0, 0, 1, 0, 3, 0, 1, 0, 2}), "truncated"},
    {"displays count past the data", packet(15, {0, 0, 0, 1, 2, 0, 0, 0, 5, 0, 1, 0, 1, 0}), "truncated"},
    {"windows count past the data", packet(24, {2, 0, 0, 0, 1, 0, 0}), "truncated"},
    {"hostInfo short mac", packet(18, {1, 2, 3, 4}), "truncated"},
    {"hostInfo count past the data", packet(18, {1, 2, 3, 4, 5, 6, 2, 0, 0, 0, 1}), "truncated"},
    {"pin longer than the packet", packet(7, {10, '1'}), "truncated"},
};

TEST(Packet, RejectsMalformedPacketsWithTheirError) {
    for (const auto& c : errorCases) {
        EXPECT_EQ(decodeError(c.bytes), c.error) << c.name;
    }
}

struct HeaderCheckCase {
    std::uint16_t fragIndex;
    std::uint16_t fragCount;
    std::uint8_t fecGroup;
    std::uint8_t codec;
    const char* result;
};

const HeaderCheckCase headerCheckCases[] = {
    {0, 10, 4, 2, "decoded"},
    {9, 10, 4, 2, "decoded"},
    {12, 10, 4, 2, "decoded"},  // parityCount 3: parity indices 10, 11, 12
    {13, 10, 4, 2, "invalid(\"fragment index\")"},
    {0, 0, 4, 2, "invalid(\"fragment index\")"},
    {0, 0, 0, 1, "invalid(\"fragment index\")"},
    {9, 10, 0, 1, "decoded"},
    {10, 10, 0, 1, "invalid(\"fragment index\")"},
    {65535, 65535, 1, 1, "decoded"}, // the sum of count and parity does not wrap at 16 bits
    {0, 1, 0, 3, "invalid(\"codec\")"},
    {0, 1, 0, 0, "invalid(\"codec\")"},
};

TEST(Packet, ChecksVideoCodecAndFragmentIndex) {
    for (const auto& c : headerCheckCases) {
        Bytes bytes = packet(2, {0, 0, 0, 1, static_cast<std::uint8_t>(c.fragIndex >> 8),
                                 static_cast<std::uint8_t>(c.fragIndex), static_cast<std::uint8_t>(c.fragCount >> 8),
                                 static_cast<std::uint8_t>(c.fragCount), c.codec, 0, c.fecGroup})
                      + filled(24, 0);
        EXPECT_EQ(decodeError(bytes), c.result) << c.fragIndex << "/" << c.fragCount << " g" << int{c.fecGroup};
    }
}

TEST(Packet, OptionalTrailingFieldsReadAsZero) {
    EXPECT_EQ(Packet::decode(packet(10)), Packet(Packet::Bye{0}));
    EXPECT_EQ(Packet::decode(packet(7, {1, '7'})), Packet(Packet::Auth{"7", 0}));
}

TEST(Packet, ReadsBooleansAsNonzeroAndHostStateFromBitZero) {
    EXPECT_EQ(Packet::decode(packet(20, {0x03})), Packet(Packet::HostState{true}));
    EXPECT_EQ(Packet::decode(packet(20, {0x02})), Packet(Packet::HostState{false}));
    EXPECT_EQ(Packet::decode(packet(8, {0x7F, 0, 0})), Packet(Packet::AuthResult{true, 0}));
    auto button = Packet::decode(packet(3, {2, 1, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(std::get<InputEvent::MouseButton>(button.as<Packet::Input>()->event.value).down);
}

// Each text field carrying the single invalid byte 0xFF, read back as U+FFFD.
struct LenientCase {
    const char* name;
    Bytes bytes;
    Packet packet;
};

TEST(Packet, ReadsNamesLenientlyAsReplacementCharacters) {
    const std::string bad = "\xEF\xBF\xBD";
    const LenientCase cases[] = {
        {"auth pin", packet(7, {1, 0xFF}), Packet::Auth{bad, 0}},
        {"unlock password", packet(19, {0, 1, 0xFF}), Packet::Unlock{bad}},
        {"transfer name", packet(11, {0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF}),
         Packet::TransferStart{1, TransferKind::file, 0, bad}},
        {"display name", packet(15, {0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 1, 0, 1, 1, 0xFF}),
         Packet::Displays{1, {{1, 1, 1, bad}}}},
        {"window app and title", packet(24, {1, 0, 0, 0, 1, 1, 0xFF, 2, 'a', 0xFF}),
         Packet::Windows{{{1, bad, "a" + bad}}}},
        {"device name", packet(21) + filled(96, 0) + Bytes{0, 1, 0xFF},
         Packet::DeviceAuth{filled(32, 0), filled(64, 0), false, bad}},
    };
    for (const auto& c : cases) EXPECT_EQ(Packet::decode(c.bytes), c.packet) << c.name;
}

TEST(Packet, TakesCountsAsWrittenWithoutTheWritersCaps) {
    Bytes nack = packet(9, {0, 0, 0, 1, 0x01, 0xF4}) + filled(1000, 0); // 500 indices
    EXPECT_EQ(Packet::decode(nack).as<Packet::Nack>()->indices.size(), 500u);
    Bytes info = packet(18, {1, 2, 3, 4, 5, 6, 9}) + filled(36, 0); // 9 broadcasts
    EXPECT_EQ(Packet::decode(info).as<Packet::HostInfo>()->broadcasts.size(), 9u);
}

// A text of `repeat` copies of `unit`, sent in a field capped at `cap` bytes.
struct TextCapCase {
    const char* name;
    std::string unit;
    std::size_t repeat;
    std::size_t expectedUnits; // copies that arrive
};

std::string repeated(const std::string& unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

TEST(Packet, CutsPinsAtTheCapWithoutSplittingACharacter) {
    const TextCapCase cases[] = {
        {"70 ASCII", "7", 70, 64},
        {"40 two-byte", "\xC3\xA9", 40, 32},
        {"30 three-byte", "\xE2\x82\xAC", 30, 21},   // 63 bytes: the 22nd would end at byte 66
        {"20 four-byte", "\xF0\x9F\x98\x80", 20, 16},
        {"exactly the cap", "a", 64, 64},
    };
    for (const auto& c : cases) {
        auto back = Packet::decode(Packet(Packet::Auth{repeated(c.unit, c.repeat), 0}).encode());
        EXPECT_EQ(back.as<Packet::Auth>()->pin, repeated(c.unit, c.expectedUnits)) << c.name;
    }
}

TEST(Packet, CutsEveryTextFieldToItsCap) {
    const std::string longText(2000, 'x');
    auto sizes = [](const Packet& p) {
        auto back = Packet::decode(p.encode());
        std::vector<std::size_t> out;
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, Packet::Input>) out.push_back(std::get<InputEvent::Text>(v.event.value).text.size());
                if constexpr (std::is_same_v<V, Packet::TransferStart>) out.push_back(v.name.size());
                if constexpr (std::is_same_v<V, Packet::Displays>) out.push_back(v.list[0].name.size());
                if constexpr (std::is_same_v<V, Packet::Unlock>) out.push_back(v.password.size());
                if constexpr (std::is_same_v<V, Packet::DeviceAuth>) out.push_back(v.name.size());
                if constexpr (std::is_same_v<V, Packet::Windows>) {
                    out.push_back(v.list[0].app.size());
                    out.push_back(v.list[0].title.size());
                }
            },
            back.payload);
        return out;
    };
    using Sizes = std::vector<std::size_t>;
    EXPECT_EQ(sizes(Packet::Input{InputEvent::Text{longText}}), Sizes{1024});
    EXPECT_EQ(sizes(Packet::TransferStart{1, TransferKind::file, 0, longText}), Sizes{255});
    EXPECT_EQ(sizes(Packet::Displays{0, {{1, 1, 1, longText}}}), Sizes{64});
    EXPECT_EQ(sizes(Packet::Unlock{longText}), Sizes{256});
    EXPECT_EQ(sizes(Packet::DeviceAuth{filled(32, 0), filled(64, 0), false, longText}), Sizes{64});
    EXPECT_EQ(sizes(Packet::Windows{{{1, longText, longText}}}), (Sizes{60, 60}));
}

TEST(Packet, TypedTextCutAtTheCapStaysValidInput) {
    // 1023 ASCII bytes and one two-byte character: cutting at byte 1024 would split the character
    // and the receiver would refuse the whole text, so the character is left out instead.
    const std::string text = std::string(1023, 'a') + "\xC3\xA9";
    auto back = Packet::decode(Packet(Packet::Input{InputEvent::Text{text}}).encode());
    EXPECT_EQ(std::get<InputEvent::Text>(back.as<Packet::Input>()->event.value).text, std::string(1023, 'a'));
}

TEST(Packet, CutsListsToTheirCaps) {
    std::vector<DisplayInfo> displays(20);
    std::vector<WindowInfo> windows(50);
    for (std::uint32_t i = 0; i < 50; ++i) {
        if (i < 20) displays[i].id = i;
        windows[i].id = i;
    }
    std::vector<std::uint16_t> indices(500);
    for (std::uint16_t i = 0; i < 500; ++i) indices[i] = i;
    std::vector<std::uint32_t> broadcasts(12, 0xFFFFFFFF);

    auto d = Packet::decode(Packet(Packet::Displays{1, displays}).encode());
    EXPECT_EQ(d.as<Packet::Displays>()->list, std::vector<DisplayInfo>(displays.begin(), displays.begin() + 16));
    auto w = Packet::decode(Packet(Packet::Windows{windows}).encode());
    EXPECT_EQ(w.as<Packet::Windows>()->list, std::vector<WindowInfo>(windows.begin(), windows.begin() + 40));
    auto n = Packet::decode(Packet(Packet::Nack{1, indices}).encode());
    EXPECT_EQ(n.as<Packet::Nack>()->indices, std::vector<std::uint16_t>(indices.begin(), indices.begin() + 400));
    auto h = Packet::decode(Packet(Packet::HostInfo{filled(6, 1), broadcasts}).encode());
    EXPECT_EQ(h.as<Packet::HostInfo>()->broadcasts.size(), 8u);
}

struct FixedFieldCase {
    const char* name;
    Bytes given;
    Bytes written;
};

TEST(Packet, WritesMacAsExactlySixBytes) {
    const FixedFieldCase cases[] = {
        {"short", {1, 2, 3, 4}, {1, 2, 3, 4, 0, 0}},
        {"long", {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6}},
        {"empty", {}, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        Bytes bytes = Packet(Packet::HostInfo{c.given, {}}).encode();
        EXPECT_EQ(bytes, packet(18) + c.written + Bytes{0}) << c.name;
    }
}

TEST(Packet, KeepsDeviceAuthFieldsInPlaceWhateverTheKeyLength) {
    // A short key or signature is padded so that remember and name stay where the reader looks.
    Packet p = Packet::DeviceAuth{filled(31, 7), filled(70, 9), true, "n"};
    Bytes bytes = p.encode();
    ASSERT_EQ(bytes.size(), 4u + 32 + 64 + 1 + 2);
    Packet decoded = Packet::decode(bytes);
    auto back = decoded.as<Packet::DeviceAuth>();
    EXPECT_EQ(back->publicKey, filled(31, 7) + Bytes{0});
    EXPECT_EQ(back->signature, filled(64, 9));
    EXPECT_TRUE(back->remember);
    EXPECT_EQ(back->name, "n");
}

TEST(Packet, KeepsTheBitsOfFloatsInInput) {
    const float nan = std::bit_cast<float>(0x7FC01234u);
    Packet p = Packet::Input{InputEvent::MouseMove{nan, -0.0f}};
    EXPECT_EQ(Packet::decode(p.encode()), p);
    EXPECT_NE(Packet(Packet::Input{InputEvent::MouseMove{0.0f, 0.0f}}),
              Packet(Packet::Input{InputEvent::MouseMove{0.0f, -0.0f}}));
}

TEST(PacketType, KnowsExactlyTheRawValuesOneToTwentyFive) {
    for (int v = 0; v < 256; ++v) {
        auto t = packetType(static_cast<std::uint8_t>(v));
        EXPECT_EQ(t.has_value(), v >= 1 && v <= 25) << v;
        if (t) {
            EXPECT_EQ(raw(*t), v);
        }
    }
}

TEST(PowerCommand, ListsItsCasesWithTheirLabelsInMenuOrder) {
    const char* labels[] = {"Lock Screen", "Sleep", "Restart", "Shut Down"};
    for (std::size_t i = 0; i < allPowerCommands.size(); ++i) {
        EXPECT_EQ(raw(allPowerCommands[i]), i + 1);
        EXPECT_EQ(label(allPowerCommands[i]), labels[i]);
    }
    EXPECT_FALSE(powerCommand(0));
    EXPECT_FALSE(powerCommand(5));
}

TEST(VideoCodec, HasItsDescriptionsAndMaskBits) {
    EXPECT_EQ(description(VideoCodec::h264), "H.264");
    EXPECT_EQ(description(VideoCodec::hevc), "HEVC");
    EXPECT_EQ(maskBit(VideoCodec::h264), 1);
    EXPECT_EQ(maskBit(VideoCodec::hevc), 2);
    EXPECT_EQ(hevc444Bit, 4);
    EXPECT_EQ(opusAudioBit, 8);
    EXPECT_FALSE(videoCodec(0));
    EXPECT_FALSE(videoCodec(3));
    EXPECT_FALSE(transferKind(3));
    EXPECT_EQ(transferKind(1), TransferKind::clipboardText);
}

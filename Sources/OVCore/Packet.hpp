#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "OVCore/ByteCodec.hpp"
#include "OVCore/VideoCodec.hpp"
#include "OVCore/VideoFragmentHeader.hpp"

namespace ov {

// The first bytes of every session packet and of every rendezvous and peer datagram.
constexpr std::uint16_t ovMagic = 0x4F56; // "OV"
constexpr std::uint8_t ovVersion = 1;
// The most frame bytes one video fragment carries.
constexpr int maxVideoChunk = 1100;

enum class PacketType : std::uint8_t {
    hello = 1,
    video = 2,
    input = 3,
    keyframeRequest = 4,
    ping = 5,
    pong = 6,
    auth = 7,
    authResult = 8,
    nack = 9,
    bye = 10,
    transferStart = 11,
    transferData = 12,
    transferAck = 13,
    audio = 14,
    displays = 15,
    selectDisplay = 16,
    power = 17,
    hostInfo = 18,
    unlock = 19,
    hostState = 20,
    deviceAuth = 21,
    virtualDisplay = 22,
    listWindows = 23,
    windows = 24,
    selectWindow = 25,
};

constexpr std::uint8_t raw(PacketType t) { return static_cast<std::uint8_t>(t); }
constexpr std::optional<PacketType> packetType(std::uint8_t raw) {
    if (raw >= 1 && raw <= 25) return static_cast<PacketType>(raw);
    return std::nullopt;
}

enum class PowerCommand : std::uint8_t { lock = 1, sleep = 2, restart = 3, shutDown = 4 };

constexpr std::uint8_t raw(PowerCommand c) { return static_cast<std::uint8_t>(c); }
constexpr std::optional<PowerCommand> powerCommand(std::uint8_t raw) {
    if (raw >= 1 && raw <= 4) return static_cast<PowerCommand>(raw);
    return std::nullopt;
}
// In the order of the viewer's power menu.
constexpr std::array<PowerCommand, 4> allPowerCommands = {
    PowerCommand::lock, PowerCommand::sleep, PowerCommand::restart, PowerCommand::shutDown};
constexpr std::string_view label(PowerCommand c) {
    switch (c) {
    case PowerCommand::lock: return "Lock Screen";
    case PowerCommand::sleep: return "Sleep";
    case PowerCommand::restart: return "Restart";
    case PowerCommand::shutDown: return "Shut Down";
    }
    return "";
}

// Why a host said goodbye; any other byte is carried unchanged.
namespace ByeReason {
constexpr std::uint8_t byUser = 1;   // the host ended the session
constexpr std::uint8_t powerOff = 2; // the host is going to sleep, restart or shut down
} // namespace ByeReason

enum class TransferKind : std::uint8_t { clipboardText = 1, file = 2 };

constexpr std::uint8_t raw(TransferKind k) { return static_cast<std::uint8_t>(k); }
constexpr std::optional<TransferKind> transferKind(std::uint8_t raw) {
    if (raw == 1 || raw == 2) return static_cast<TransferKind>(raw);
    return std::nullopt;
}

// One mouse, scroll or keyboard event from the viewer, carried unchanged to the host's injector.
// Events are equal when their fields are; floats compare by bit pattern, so an event equals
// itself after a round trip through the wire even when it holds a NaN.
struct InputEvent {
    struct MouseMove {
        float x = 0, y = 0;
        friend bool operator==(const MouseMove& a, const MouseMove& b);
    };
    struct MouseButton {
        std::uint8_t button = 0;
        bool down = false;
        float x = 0, y = 0;
        friend bool operator==(const MouseButton& a, const MouseButton& b);
    };
    // Pixels; a positive dy scrolls up and a positive dx to the left, as the Mac's wheels do.
    struct Scroll {
        // What one click of a plain mouse wheel is worth, on both sides.
        static constexpr double pixelsPerClick = 30;
        float dx = 0, dy = 0;
        friend bool operator==(const Scroll& a, const Scroll& b);
    };
    struct Key {
        std::uint16_t code = 0;
        bool down = false;
        std::uint64_t flags = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Text {
        std::string text; // typed text, UTF-8
        friend bool operator==(const Text&, const Text&) = default;
    };

    // In the order of their kind byte, 1 to 5.
    using Kind = std::variant<MouseMove, MouseButton, Scroll, Key, Text>;
    Kind value;

    template <typename E>
        requires std::is_constructible_v<Kind, E&&>
    InputEvent(E&& e) : value(std::forward<E>(e)) {}

    std::uint8_t kind() const { return static_cast<std::uint8_t>(value.index() + 1); }

    friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

struct DisplayInfo {
    std::uint32_t id = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::string name;
    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

struct WindowInfo {
    std::uint32_t id = 0;
    std::string app;
    std::string title;
    friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// Session packet, the plaintext of one sealed datagram:
//   0      2   3      4
//   +------+---+------+------------------------------------------------------------------+
//   | "OV" | 1 | type | payload                                                          |
//   +------+---+------+------------------------------------------------------------------+
//    1 hello            -
//    2 video            VideoFragmentHeader 35 | fragment bytes to the end
//    3 input            kind 1 | 1 mouseMove: x f32, y f32
//                                 2 mouseButton: button 1, down 1, x f32, y f32
//                                 3 scroll: dx f32, dy f32
//                                 4 key: code 2, down 1, flags 8
//                                 5 text: text16 (at most 1024 bytes, valid UTF-8)
//    4 keyframeRequest  -
//    5 ping             clientNs 8
//    6 pong             clientNs 8 | hostNs 8
//    7 auth             pin text8 (64) | codecs 1, only when nonzero
//    8 authResult       ok 1 | retryAfterSeconds 2
//    9 nack             frameId 4 | count 2 (400) | count x index 2; count 0: the whole frame
//   10 bye              reason 1 (read as 0 when missing)
//   11 transferStart    id 4 | kind 1 | size 8 | name text8 (255)
//   12 transferData     id 4 | offset 8 | bytes to the end
//   13 transferAck      id 4 | received 8 | status 1
//   14 audio            seq 4 | captureNs 8 | one Opus packet to the end
//   15 displays         current 4 | count 1 (16) | count x (id 4, width 2, height 2, name text8 (64))
//   16 selectDisplay    id 4
//   17 power            command 1
//   18 hostInfo         mac 6 | count 1 (8) | count x IPv4 broadcast address 4
//   19 unlock           password text16 (256)
//   20 hostState        flags 1, bit 0 = locked
//   21 deviceAuth       publicKey 32 | signature 64 | remember 1 | name text8 (64)
//   22 virtualDisplay   width 2 | height 2
//   23 listWindows      -
//   24 windows          count 1 (40) | count x (id 4, app text8 (60), title text8 (60))
//   25 selectWindow     id 4
// textN is an N-bit byte count and that many UTF-8 bytes. Numbers in parentheses are the caps the
// writer cuts to (texts at a code-point boundary, lists by element); the count holds what was
// written. The reader takes counts as written, reads texts leniently (bad UTF-8 becomes U+FFFD)
// except the typed input text, and ignores bytes after the last field. Integers are big-endian,
// floats their binary32 bit pattern, booleans 0 or 1 (read as nonzero).
struct Packet {
    struct Hello {
        friend bool operator==(const Hello&, const Hello&) = default;
    };
    struct Video {
        VideoFragmentHeader header;
        Bytes data;
        friend bool operator==(const Video&, const Video&) = default;
    };
    struct Input {
        InputEvent event;
        static constexpr std::size_t maxTextBytes = 1024;
        friend bool operator==(const Input&, const Input&) = default;
    };
    struct KeyframeRequest {
        friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
    };
    struct Ping {
        std::uint64_t clientNs = 0;
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    struct Pong {
        std::uint64_t clientNs = 0;
        std::uint64_t hostNs = 0;
        friend bool operator==(const Pong&, const Pong&) = default;
    };
    struct Auth {
        std::string pin; // the host's PIN or a guest code
        std::uint8_t codecs = 0; // maskBit(codec) | hevc444Bit | opusAudioBit
        static constexpr std::size_t maxPinBytes = 64;
        friend bool operator==(const Auth&, const Auth&) = default;
    };
    struct AuthResult {
        bool ok = false;
        std::uint16_t retryAfterSeconds = 0;
        friend bool operator==(const AuthResult&, const AuthResult&) = default;
    };
    struct Nack {
        std::uint32_t frameId = 0;
        std::vector<std::uint16_t> indices; // empty: the whole frame
        static constexpr std::size_t maxIndices = 400;
        friend bool operator==(const Nack&, const Nack&) = default;
    };
    struct Bye {
        std::uint8_t reason = 0; // ByeReason
        friend bool operator==(const Bye&, const Bye&) = default;
    };
    struct TransferStart {
        std::uint32_t id = 0;
        TransferKind kind = TransferKind::file;
        std::uint64_t size = 0;
        std::string name;
        static constexpr std::size_t maxNameBytes = 255;
        friend bool operator==(const TransferStart&, const TransferStart&) = default;
    };
    struct TransferData {
        std::uint32_t id = 0;
        std::uint64_t offset = 0;
        Bytes bytes;
        friend bool operator==(const TransferData&, const TransferData&) = default;
    };
    struct TransferAck {
        std::uint32_t id = 0;
        std::uint64_t received = 0;
        std::uint8_t status = 0;
        static constexpr std::uint8_t progress = 0;
        static constexpr std::uint8_t done = 1;
        static constexpr std::uint8_t refused = 2;
        friend bool operator==(const TransferAck&, const TransferAck&) = default;
    };
    struct Audio {
        std::uint32_t seq = 0;
        std::uint64_t captureNs = 0;
        Bytes opus;
        friend bool operator==(const Audio&, const Audio&) = default;
    };
    struct Displays {
        std::uint32_t current = 0;
        std::vector<DisplayInfo> list;
        static constexpr std::size_t maxDisplays = 16;
        static constexpr std::size_t maxNameBytes = 64;
        friend bool operator==(const Displays&, const Displays&) = default;
    };
    struct SelectDisplay {
        std::uint32_t id = 0;
        friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
    };
    struct Power {
        PowerCommand command = PowerCommand::lock;
        friend bool operator==(const Power&, const Power&) = default;
    };
    struct HostInfo {
        Bytes mac; // Ethernet address; written as exactly 6 bytes (cut or padded with zeros)
        std::vector<std::uint32_t> broadcasts; // IPv4, first octet in the most significant byte
        static constexpr std::size_t macLength = 6;
        static constexpr std::size_t maxBroadcasts = 8;
        friend bool operator==(const HostInfo&, const HostInfo&) = default;
    };
    struct Unlock {
        std::string password;
        static constexpr std::size_t maxPasswordBytes = 256;
        friend bool operator==(const Unlock&, const Unlock&) = default;
    };
    struct HostState {
        bool locked = false;
        friend bool operator==(const HostState&, const HostState&) = default;
    };
    struct DeviceAuth {
        Bytes publicKey; // raw Ed25519; written as exactly 32 bytes (cut or padded with zeros)
        Bytes signature; // Ed25519; written as exactly 64 bytes (cut or padded with zeros)
        bool remember = false;
        std::string name;
        static constexpr std::size_t publicKeyLength = 32;
        static constexpr std::size_t signatureLength = 64;
        static constexpr std::size_t maxNameBytes = 64;
        friend bool operator==(const DeviceAuth&, const DeviceAuth&) = default;
    };
    struct VirtualDisplay {
        std::uint16_t width = 0;
        std::uint16_t height = 0;
        friend bool operator==(const VirtualDisplay&, const VirtualDisplay&) = default;
    };
    struct ListWindows {
        friend bool operator==(const ListWindows&, const ListWindows&) = default;
    };
    struct Windows {
        std::vector<WindowInfo> list;
        static constexpr std::size_t maxWindows = 40;
        static constexpr std::size_t maxTextBytes = 60; // app and title each
        friend bool operator==(const Windows&, const Windows&) = default;
    };
    struct SelectWindow {
        std::uint32_t id = 0;
        friend bool operator==(const SelectWindow&, const SelectWindow&) = default;
    };

    // In the order of PacketType: alternative i has type byte i + 1.
    using Payload = std::variant<Hello, Video, Input, KeyframeRequest, Ping, Pong, Auth, AuthResult,
                                 Nack, Bye, TransferStart, TransferData, TransferAck, Audio, Displays,
                                 SelectDisplay, Power, HostInfo, Unlock, HostState, DeviceAuth,
                                 VirtualDisplay, ListWindows, Windows, SelectWindow>;
    Payload payload;

    template <typename P>
        requires std::is_constructible_v<Payload, P&&>
    Packet(P&& p) : payload(std::forward<P>(p)) {}

    PacketType type() const { return static_cast<PacketType>(payload.index() + 1); }
    template <typename P>
    const P* as() const { return std::get_if<P>(&payload); }

    // Never fails: over-long texts and lists are cut to their caps.
    Bytes encode() const;
    // Throws OVError: truncated, badMagic, badVersion(v), unknownType(t), invalid("codec"),
    // invalid("fragment index"), invalid("input kind N"), invalid("text input"),
    // invalid("transfer kind"), invalid("power command").
    static Packet decode(ByteView bytes);

    // The video packet of one fragment, written straight from the caller's bytes: the same
    // bytes as Packet{Video{header, fragment}}.encode() without copying the fragment first.
    static Bytes encodeVideo(const VideoFragmentHeader& header, ByteView fragment);

    friend bool operator==(const Packet&, const Packet&) = default;
};

} // namespace ov

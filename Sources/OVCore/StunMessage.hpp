#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OVCore/Bytes.hpp"
#include "OVCore/Endpoint.hpp"

namespace ov {

// A STUN message (RFC 5389) with the TURN methods and attributes (RFC 5766), IPv4 only: the subset
// the TURN client speaks.
//
//   0               2               4                               8
//   +---------------+---------------+-------------------------------+
//   | type          | length        | magic cookie 0x2112A442       |
//   +---------------+---------------+-------------------------------+
//   | transaction ID (12 bytes)                                     |
//   +---------------------------------------------------------------+  20
//   | attributes: type 2, length 2 (of the value), value, zero      |
//   | padding to a multiple of 4 (not counted in the length)        |
//   +---------------------------------------------------------------+
//   type: class bits (C1 = bit 8, C0 = bit 4) OR'd into the method bits (0-3, 5-7, 9-13).
//   length: bytes after the header, always a multiple of 4.
//
// MESSAGE-INTEGRITY and FINGERPRINT are written by encode (last, in that order) and are never in
// `attributes` of a message being built; a decoded message keeps them as ordinary attributes.
struct StunMessage {
    enum class Method : std::uint16_t {
        binding = 0x001,
        allocate = 0x003,
        refresh = 0x004,
        send = 0x006,
        data = 0x007,
        createPermission = 0x008,
        channelBind = 0x009,
    };
    enum class Class : std::uint16_t { request = 0x0000, indication = 0x0010, success = 0x0100, error = 0x0110 };
    enum class Attr : std::uint16_t {
        mappedAddress = 0x0001,
        username = 0x0006,
        messageIntegrity = 0x0008,
        errorCode = 0x0009,
        channelNumber = 0x000C,
        lifetime = 0x000D,
        xorPeerAddress = 0x0012,
        data = 0x0013,
        realm = 0x0014,
        nonce = 0x0015,
        xorRelayedAddress = 0x0016,
        requestedTransport = 0x0019,
        xorMappedAddress = 0x0020,
        software = 0x8022,
        fingerprint = 0x8028,
    };
    using TransactionID = std::array<std::uint8_t, 12>;
    struct Attribute {
        std::uint16_t type = 0;
        Bytes value;
        friend bool operator==(const Attribute&, const Attribute&) = default;
    };

    static constexpr std::uint32_t cookie = 0x2112A442;
    static constexpr std::size_t headerSize = 20;
    static constexpr std::uint32_t fingerprintXor = 0x5354554E;
    static constexpr std::size_t integritySize = 20;

    Method method = Method::binding;
    Class cls = Class::request;
    TransactionID transactionID{};
    std::vector<Attribute> attributes; // in wire order; unknown types are kept as they are

    StunMessage() = default;
    StunMessage(Method method, Class cls, TransactionID transactionID, std::vector<Attribute> attributes = {})
        : method(method), cls(cls), transactionID(transactionID), attributes(std::move(attributes)) {}

    // Twelve bytes from the system's secure generator.
    static TransactionID newTransactionID();

    void add(Attr type, Bytes value) { attributes.push_back({static_cast<std::uint16_t>(type), std::move(value)}); }
    void add(Attr type, std::string_view text);
    // Drops every attribute of that type.
    void remove(Attr type);
    // The value of the first attribute of that type.
    std::optional<Bytes> attribute(Attr type) const;
    // That value as text, invalid UTF-8 replaced.
    std::optional<std::string> string(Attr type) const;
    // From the first ERROR-CODE: class (byte 2, low 3 bits) x 100 + number (byte 3); absent when
    // there is none or it is shorter than 4 bytes. The reason phrase is not read.
    std::optional<int> errorCode() const;

    // The 8-byte XOR-address value of an endpoint:
    //   0x00 | family 0x01 | port ^ 0x2112 (2) | address ^ 0x2112A442 (4)
    static Bytes xorAddress(Endpoint endpoint);
    // That value parsed back: absent when shorter than 8 bytes or not IPv4; byte 0 and anything
    // after the eighth byte are ignored.
    static std::optional<Endpoint> parseXorAddress(ByteView value);
    std::optional<Endpoint> xorAddress(Attr type) const;

    // The message on the wire; with a key, MESSAGE-INTEGRITY (HMAC-SHA1) follows the attributes,
    // then, when asked, FINGERPRINT (CRC-32 ^ 0x5354554E). Callers keep values below 64 KiB.
    Bytes encode(std::optional<ByteView> key = std::nullopt, bool fingerprint = false) const;

    // At least a header, the top two bits of the type zero and the magic cookie in place.
    static bool isStun(ByteView datagram);
    // Throws OVError: invalid("not STUN"), invalid("STUN type N") for a method we do not speak,
    // truncated for a length that is no multiple of 4 or runs past the datagram. Bytes after
    // the declared length are ignored; integrity and fingerprint are not checked here.
    static StunMessage decode(ByteView datagram);
    // Whether the first MESSAGE-INTEGRITY of a received message matches the key (HMAC-SHA1 over
    // what precedes it, the length field counting up to its end). Whatever follows it (a
    // FINGERPRINT) plays no part.
    static bool verifyIntegrity(ByteView message, ByteView key);
    // The long-term credential key: MD5 of "username:realm:password" (RFC 5389, 15.4).
    static Bytes longTermKey(std::string_view username, std::string_view realm, std::string_view password);

    // The method's name as error texts use it: "binding", "allocate", "createPermission", ...
    static const char* name(Method method);

    friend bool operator==(const StunMessage&, const StunMessage&) = default;
};

} // namespace ov

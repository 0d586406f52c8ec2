#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "OVCore/ByteCodec.hpp"
#include "OVCore/Endpoint.hpp"

namespace ov {

// The type byte of every datagram our own code puts on the UDP socket (STUN/TURN aside).
enum class WireType : std::uint8_t {
    register_ = 0x10,  // host to rendezvous server
    registered = 0x11, // rendezvous server to host
    connect = 0x12,    // client to rendezvous server
    peer = 0x13,       // rendezvous server to host and to client
    error = 0x14,      // rendezvous server to client
    relay = 0x15,      // through the rendezvous server, either way
    punch = 0x16,      // peer to peer: hole punching and path probes
    clientHello = 0x20,
    hostHello = 0x21,
    sealed = 0x22,     // a sealed session packet
};

enum class RendezvousError : std::uint8_t { hostOffline = 1, badRequest = 2 };

// Rendezvous and peer datagrams:
//   0      2   3      4
//   +------+---+------+----------------------------------------------+
//   | "OV" | 1 | type | body                                         |
//   +------+---+------+----------------------------------------------+
//   register     id 10 | publicKey 32 | timestampMs 8 | signature 64 | locals
//   registered   ip 4 | port 2
//   connect      id 10 | nonce 8 | locals
//   peer         nonce 8 | role 1 (0 = receiver is the host) | ip 4 | port 2 | locals
//   error        code 1
//   relay        nonce 8 | inner datagram to the end
//   punch        nonce 8 | ack 1 | ts 8
//   clientHello  ephemeral 32
//   hostHello    ephemeral 32 | staticKey 32 | signature 64
//   sealed       counter 8 | ciphertext | tag 16 (see SecureChannel)
//   locals       count 1 | count x (ip 4 | port 2); at most 8 written, up to 255 read
// All integers big-endian. Bytes after the last field are ignored.
struct Wire {
    static constexpr std::size_t idLength = 10;
    static constexpr std::size_t maxLocalsWritten = 8;
    static constexpr std::size_t keyLength = 32;
    static constexpr std::size_t signatureLength = 64;

    struct Register {
        std::string id;
        Bytes publicKey;
        std::uint64_t timestampMs = 0; // wall clock, milliseconds since 1970
        Bytes signature;
        std::vector<Endpoint> locals;
        friend bool operator==(const Register&, const Register&) = default;
    };
    struct Registered {
        Endpoint publicEndpoint;
        friend bool operator==(const Registered&, const Registered&) = default;
    };
    struct Connect {
        std::string id;
        std::uint64_t nonce = 0;
        std::vector<Endpoint> locals;
        friend bool operator==(const Connect&, const Connect&) = default;
    };
    struct Peer {
        std::uint64_t nonce = 0;
        bool isHost = false; // the receiver is the host, so the endpoints are the client's
        Endpoint publicEndpoint;
        std::vector<Endpoint> locals;
        friend bool operator==(const Peer&, const Peer&) = default;
    };
    struct Error {
        RendezvousError code = RendezvousError::badRequest;
        friend bool operator==(const Error&, const Error&) = default;
    };
    struct Relay {
        std::uint64_t nonce = 0;
        Bytes inner; // a whole datagram of this set
        friend bool operator==(const Relay&, const Relay&) = default;
    };
    struct Punch {
        std::uint64_t nonce = 0;
        bool ack = false;
        std::uint64_t ts = 0; // the sender's OVClock time in ns; an answer echoes it
        friend bool operator==(const Punch&, const Punch&) = default;
    };
    struct ClientHello {
        Bytes ephemeral; // X25519, raw 32 bytes
        friend bool operator==(const ClientHello&, const ClientHello&) = default;
    };
    struct HostHello {
        Bytes ephemeral; // X25519, raw 32 bytes
        Bytes staticKey; // Ed25519, raw 32 bytes
        Bytes signature; // Ed25519 over the handshake transcript, 64 bytes
        friend bool operator==(const HostHello&, const HostHello&) = default;
    };
    struct Sealed {
        Bytes datagram; // the whole sealed datagram, header included
        friend bool operator==(const Sealed&, const Sealed&) = default;
    };

    using Message = std::variant<Register, Registered, Connect, Peer, Error, Relay, Punch,
                                 ClientHello, HostHello, Sealed>;
    Message message;

    template <typename M>
        requires std::is_constructible_v<Message, M&&>
    Wire(M&& m) : message(std::forward<M>(m)) {}

    WireType type() const;

    // The datagram. Refuses (OVError::invalid naming the field) a host ID that is not exactly
    // idLength bytes and a key or signature not of its fixed width: either would shift every
    // later field. A Sealed value comes back unchanged.
    Bytes encode() const;
    // Throws OVError: truncated, badMagic, badVersion, unknownType; never reads past the end.
    static Wire decode(ByteView datagram);
    // The type byte of a datagram with our magic and version, unchecked against WireType;
    // nothing for anything else. Receivers route sealed datagrams with it without decoding.
    static std::optional<std::uint8_t> peekType(ByteView datagram);

    static void writeLocals(ByteWriter& writer, const std::vector<Endpoint>& locals);
    static std::vector<Endpoint> readLocals(ByteReader& reader);

    friend bool operator==(const Wire&, const Wire&) = default;
};

} // namespace ov

#include "OVCore/Wire.hpp"

#include <algorithm>

#include "OVCore/Packet.hpp"
#include "OVCore/Text.hpp"

namespace ov {

namespace {

constexpr std::size_t headerLength = 4;
constexpr std::size_t encodeCapacity = 128;
constexpr std::uint8_t roleReceiverIsHost = 0;
constexpr std::uint8_t roleReceiverIsClient = 1;

bool isWireType(std::uint8_t byte) {
    return (byte >= 0x10 && byte <= 0x16) || (byte >= 0x20 && byte <= 0x22);
}

void writeId(ByteWriter& w, const std::string& id) {
    if (id.size() != Wire::idLength) throw OVError::invalid("id");
    w.bytes(Text::bytes(id));
}

void writeFixed(ByteWriter& w, const Bytes& field, std::size_t length, const char* name) {
    if (field.size() != length) throw OVError::invalid(name);
    w.bytes(field);
}

std::string readId(ByteReader& r) { return Text::decodeLenient(r.view(Wire::idLength)); }

} // namespace

WireType Wire::type() const {
    static constexpr WireType types[] = {
        WireType::register_, WireType::registered, WireType::connect, WireType::peer,
        WireType::error,     WireType::relay,      WireType::punch,   WireType::clientHello,
        WireType::hostHello, WireType::sealed,
    };
    static_assert(std::size(types) == std::variant_size_v<Message>);
    return types[message.index()];
}

void Wire::writeLocals(ByteWriter& w, const std::vector<Endpoint>& locals) {
    std::size_t count = std::min(locals.size(), maxLocalsWritten);
    w.u8(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) locals[i].write(w);
}

std::vector<Endpoint> Wire::readLocals(ByteReader& r) {
    std::size_t count = r.u8();
    // The count is checked against what is there before anything is reserved for it.
    if (r.remaining() < static_cast<std::ptrdiff_t>(count * 6)) throw OVError::truncated();
    std::vector<Endpoint> locals;
    locals.reserve(count);
    for (std::size_t i = 0; i < count; ++i) locals.push_back(Endpoint::read(r));
    return locals;
}

Bytes Wire::encode() const {
    if (auto* sealed = std::get_if<Sealed>(&message)) return sealed->datagram;
    ByteWriter w(encodeCapacity);
    w.u16(ovMagic);
    w.u8(ovVersion);
    w.u8(static_cast<std::uint8_t>(type()));
    std::visit(
        [&w](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Register>) {
                writeId(w, m.id);
                writeFixed(w, m.publicKey, keyLength, "publicKey");
                w.u64(m.timestampMs);
                writeFixed(w, m.signature, signatureLength, "signature");
                writeLocals(w, m.locals);
            } else if constexpr (std::is_same_v<M, Registered>) {
                m.publicEndpoint.write(w);
            } else if constexpr (std::is_same_v<M, Connect>) {
                writeId(w, m.id);
                w.u64(m.nonce);
                writeLocals(w, m.locals);
            } else if constexpr (std::is_same_v<M, Peer>) {
                w.u64(m.nonce);
                w.u8(m.isHost ? roleReceiverIsHost : roleReceiverIsClient);
                m.publicEndpoint.write(w);
                writeLocals(w, m.locals);
            } else if constexpr (std::is_same_v<M, Error>) {
                w.u8(static_cast<std::uint8_t>(m.code));
            } else if constexpr (std::is_same_v<M, Relay>) {
                w.u64(m.nonce);
                w.bytes(m.inner);
            } else if constexpr (std::is_same_v<M, Punch>) {
                w.u64(m.nonce);
                w.u8(m.ack ? 1 : 0);
                w.u64(m.ts);
            } else if constexpr (std::is_same_v<M, ClientHello>) {
                writeFixed(w, m.ephemeral, keyLength, "ephemeral");
            } else if constexpr (std::is_same_v<M, HostHello>) {
                writeFixed(w, m.ephemeral, keyLength, "ephemeral");
                writeFixed(w, m.staticKey, keyLength, "staticKey");
                writeFixed(w, m.signature, signatureLength, "signature");
            }
        },
        message);
    return std::move(w).data();
}

std::optional<std::uint8_t> Wire::peekType(ByteView d) {
    if (d.size() < headerLength || d[0] != (ovMagic >> 8) || d[1] != (ovMagic & 0xFF) || d[2] != ovVersion)
        return std::nullopt;
    return d[3];
}

Wire Wire::decode(ByteView datagram) {
    ByteReader r(datagram);
    if (r.remaining() < 2) throw OVError::truncated();
    if (r.u16() != ovMagic) throw OVError::badMagic();
    std::uint8_t version = r.u8();
    if (version != ovVersion) throw OVError::badVersion(version);
    std::uint8_t typeByte = r.u8();
    if (!isWireType(typeByte)) throw OVError::unknownType(typeByte);

    switch (static_cast<WireType>(typeByte)) {
    case WireType::register_: {
        Register m;
        m.id = readId(r);
        m.publicKey = r.bytes(keyLength);
        m.timestampMs = r.u64();
        m.signature = r.bytes(signatureLength);
        m.locals = readLocals(r);
        return m;
    }
    case WireType::registered:
        return Registered{Endpoint::read(r)};
    case WireType::connect: {
        Connect m;
        m.id = readId(r);
        m.nonce = r.u64();
        m.locals = readLocals(r);
        return m;
    }
    case WireType::peer: {
        Peer m;
        m.nonce = r.u64();
        m.isHost = r.u8() == roleReceiverIsHost;
        m.publicEndpoint = Endpoint::read(r);
        m.locals = readLocals(r);
        return m;
    }
    case WireType::error:
        return Error{r.u8() == 1 ? RendezvousError::hostOffline : RendezvousError::badRequest};
    case WireType::relay: {
        Relay m;
        m.nonce = r.u64();
        m.inner = r.rest();
        return m;
    }
    case WireType::punch: {
        Punch m;
        m.nonce = r.u64();
        m.ack = r.u8() != 0;
        m.ts = r.u64();
        return m;
    }
    case WireType::clientHello:
        return ClientHello{r.bytes(keyLength)};
    case WireType::hostHello: {
        HostHello m;
        m.ephemeral = r.bytes(keyLength);
        m.staticKey = r.bytes(keyLength);
        m.signature = r.bytes(signatureLength);
        return m;
    }
    case WireType::sealed:
        return Sealed{Bytes(datagram.begin(), datagram.end())};
    }
    throw OVError::unknownType(typeByte); // not reached: isWireType covers every case
}

} // namespace ov

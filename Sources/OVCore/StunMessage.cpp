#include "OVCore/StunMessage.hpp"

#include <algorithm>

#include "OVCore/ByteCodec.hpp"
#include "OVCore/Crypto.hpp"
#include "OVCore/Text.hpp"

namespace ov {

namespace {

constexpr std::uint16_t classMask = 0x0110;
constexpr std::uint8_t familyIPv4 = 0x01;
constexpr std::size_t integrityAttributeSize = 4 + StunMessage::integritySize; // 24
constexpr std::size_t fingerprintAttributeSize = 8;

constexpr StunMessage::Method methods[] = {
    StunMessage::Method::binding,          StunMessage::Method::allocate, StunMessage::Method::refresh,
    StunMessage::Method::send,             StunMessage::Method::data,     StunMessage::Method::createPermission,
    StunMessage::Method::channelBind,
};

// RFC 5389, section 6: the method's 12 bits are spread around the two class bits.
std::uint16_t messageType(StunMessage::Method method, StunMessage::Class cls) {
    auto m = static_cast<std::uint16_t>(method);
    auto bits = static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2));
    return static_cast<std::uint16_t>(bits | static_cast<std::uint16_t>(cls));
}

std::uint16_t methodBits(std::uint16_t type) {
    return static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
}

std::size_t padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

void putLength(Bytes& message, std::size_t length) {
    message[2] = static_cast<std::uint8_t>(length >> 8);
    message[3] = static_cast<std::uint8_t>(length);
}

} // namespace

StunMessage::TransactionID StunMessage::newTransactionID() {
    TransactionID id;
    crypto::randomBytes(id);
    return id;
}

void StunMessage::add(Attr type, std::string_view text) {
    auto bytes = Text::bytes(text);
    add(type, Bytes(bytes.begin(), bytes.end()));
}

void StunMessage::remove(Attr type) {
    std::erase_if(attributes, [&](const Attribute& a) { return a.type == static_cast<std::uint16_t>(type); });
}

std::optional<Bytes> StunMessage::attribute(Attr type) const {
    auto found = std::ranges::find(attributes, static_cast<std::uint16_t>(type), &Attribute::type);
    if (found == attributes.end()) return std::nullopt;
    return found->value;
}

std::optional<std::string> StunMessage::string(Attr type) const {
    auto value = attribute(type);
    if (!value) return std::nullopt;
    return Text::decodeLenient(*value);
}

std::optional<int> StunMessage::errorCode() const {
    auto value = attribute(Attr::errorCode);
    if (!value || value->size() < 4) return std::nullopt;
    return ((*value)[2] & 0x07) * 100 + (*value)[3];
}

Bytes StunMessage::xorAddress(Endpoint endpoint) {
    ByteWriter w(8);
    w.u8(0);
    w.u8(familyIPv4);
    w.u16(static_cast<std::uint16_t>(endpoint.port ^ (cookie >> 16)));
    w.u32(endpoint.ip ^ cookie);
    return std::move(w).data();
}

std::optional<Endpoint> StunMessage::parseXorAddress(ByteView value) {
    if (value.size() < 8 || value[1] != familyIPv4) return std::nullopt;
    ByteReader r(value.subspan(2, 6));
    auto port = static_cast<std::uint16_t>(r.u16() ^ (cookie >> 16));
    auto ip = r.u32() ^ cookie;
    return Endpoint(ip, port);
}

std::optional<Endpoint> StunMessage::xorAddress(Attr type) const {
    auto value = attribute(type);
    if (!value) return std::nullopt;
    return parseXorAddress(*value);
}

Bytes StunMessage::encode(std::optional<ByteView> key, bool fingerprint) const {
    ByteWriter w(64);
    w.u16(messageType(method, cls));
    w.u16(0); // set below, once the attributes are known
    w.u32(cookie);
    w.bytes(transactionID);
    for (const auto& a : attributes) {
        w.u16(a.type);
        w.u16(static_cast<std::uint16_t>(a.value.size()));
        w.bytes(a.value);
        for (auto i = a.value.size(); i < padded(a.value.size()); ++i) w.u8(0);
    }
    Bytes message = std::move(w).data();

    // Each check covers the header whose length already counts the check's own attribute.
    if (key) {
        putLength(message, message.size() - headerSize + integrityAttributeSize);
        auto mac = crypto::hmacSha1(*key, message);
        ByteWriter tail(integrityAttributeSize);
        tail.u16(static_cast<std::uint16_t>(Attr::messageIntegrity));
        tail.u16(integritySize);
        tail.bytes(mac);
        message.insert(message.end(), tail.data().begin(), tail.data().end());
    }
    if (fingerprint) {
        putLength(message, message.size() - headerSize + fingerprintAttributeSize);
        ByteWriter tail(fingerprintAttributeSize);
        tail.u16(static_cast<std::uint16_t>(Attr::fingerprint));
        tail.u16(4);
        tail.u32(crypto::crc32(message) ^ fingerprintXor);
        message.insert(message.end(), tail.data().begin(), tail.data().end());
    }
    putLength(message, message.size() - headerSize);
    return message;
}

bool StunMessage::isStun(ByteView datagram) {
    if (datagram.size() < headerSize || datagram[0] >= 0x40) return false;
    ByteReader r(datagram.subspan(4, 4));
    return r.u32() == cookie;
}

StunMessage StunMessage::decode(ByteView datagram) {
    if (!isStun(datagram)) throw OVError::invalid("not STUN");
    ByteReader r(datagram);
    auto type = r.u16();
    std::size_t length = r.u16();
    r.u32(); // the cookie, checked by isStun
    StunMessage message;
    auto id = r.view(12);
    std::ranges::copy(id, message.transactionID.begin());

    if (length % 4 != 0 || static_cast<std::size_t>(r.remaining()) < length) throw OVError::truncated();
    auto method = methodBits(type);
    if (std::ranges::find(methods, static_cast<Method>(method)) == std::end(methods)) {
        throw OVError::invalid("STUN type " + std::to_string(type));
    }
    message.method = static_cast<Method>(method);
    message.cls = static_cast<Class>(type & classMask);

    auto end = static_cast<std::ptrdiff_t>(headerSize + length);
    while (end - r.offset() >= 4) {
        Attribute a;
        a.type = r.u16();
        std::size_t valueLength = r.u16();
        a.value = r.bytes(static_cast<std::ptrdiff_t>(valueLength));
        r.view(static_cast<std::ptrdiff_t>(padded(valueLength) - valueLength));
        message.attributes.push_back(std::move(a));
    }
    return message;
}

bool StunMessage::verifyIntegrity(ByteView message, ByteView key) {
    if (message.size() < headerSize + integrityAttributeSize) return false;
    std::size_t at = headerSize;
    while (message.size() - at >= 4) {
        std::uint16_t type = static_cast<std::uint16_t>(message[at] << 8 | message[at + 1]);
        std::size_t length = static_cast<std::size_t>(message[at + 2] << 8 | message[at + 3]);
        if (type == static_cast<std::uint16_t>(Attr::messageIntegrity) && length == integritySize) {
            if (message.size() - at < integrityAttributeSize) return false;
            Bytes covered(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(at));
            putLength(covered, at - headerSize + integrityAttributeSize);
            auto mac = crypto::hmacSha1(key, covered);
            auto given = message.subspan(at + 4, integritySize);
            std::uint8_t difference = 0; // in constant time, as for any MAC
            for (std::size_t i = 0; i < integritySize; ++i) difference |= static_cast<std::uint8_t>(mac[i] ^ given[i]);
            return difference == 0;
        }
        at += 4 + padded(length);
        if (at > message.size()) return false;
    }
    return false;
}

Bytes StunMessage::longTermKey(std::string_view username, std::string_view realm, std::string_view password) {
    std::string joined;
    joined.reserve(username.size() + realm.size() + password.size() + 2);
    joined.append(username).append(":").append(realm).append(":").append(password);
    auto digest = crypto::md5(Text::bytes(joined));
    return Bytes(digest.begin(), digest.end());
}

const char* StunMessage::name(Method method) {
    switch (method) {
    case Method::binding: return "binding";
    case Method::allocate: return "allocate";
    case Method::refresh: return "refresh";
    case Method::send: return "send";
    case Method::data: return "data";
    case Method::createPermission: return "createPermission";
    case Method::channelBind: return "channelBind";
    }
    return "unknown";
}

} // namespace ov

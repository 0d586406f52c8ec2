#include "OVCore/Packet.hpp"

#include <algorithm>
#include <bit>

#include "OVCore/Text.hpp"

namespace ov {

namespace {

constexpr std::size_t headerLength = 4;  // magic, version, type
constexpr std::size_t encodeCapacity = 64;

constexpr std::uint8_t inputMouseMove = 1;
constexpr std::uint8_t inputMouseButton = 2;
constexpr std::uint8_t inputScroll = 3;
constexpr std::uint8_t inputKey = 4;
constexpr std::uint8_t inputText = 5;

constexpr std::uint8_t hostStateLocked = 0x01;

static_assert(std::variant_size_v<Packet::Payload> == 25);
static_assert(std::variant_size_v<InputEvent::Kind> == inputText);

bool sameBits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

void writeHeader(ByteWriter& w, PacketType type) {
    w.u16(ovMagic);
    w.u8(ovVersion);
    w.u8(raw(type));
}

// The text cut to maxBytes at a code-point boundary, so that a valid text stays valid.
void writeText8(ByteWriter& w, const std::string& text, std::size_t maxBytes) {
    auto cut = Text::cut(text, std::min<std::size_t>(maxBytes, 0xFF));
    w.u8(static_cast<std::uint8_t>(cut.size()));
    w.bytes(Text::bytes(cut));
}

void writeText16(ByteWriter& w, const std::string& text, std::size_t maxBytes) {
    auto cut = Text::cut(text, std::min<std::size_t>(maxBytes, 0xFFFF));
    w.u16(static_cast<std::uint16_t>(cut.size()));
    w.bytes(Text::bytes(cut));
}

// Exactly length bytes: the first ones of field, then zeros. A short field keeps every later
// field where the reader looks for it.
void writeFixed(ByteWriter& w, const Bytes& field, std::size_t length) {
    std::size_t n = std::min(field.size(), length);
    w.bytes(ByteView(field).first(n));
    for (std::size_t i = n; i < length; ++i) w.u8(0);
}

std::string readText8(ByteReader& r) {
    std::size_t n = r.u8();
    return Text::decodeLenient(r.view(static_cast<std::ptrdiff_t>(n)));
}

std::string readText16(ByteReader& r) {
    std::size_t n = r.u16();
    return Text::decodeLenient(r.view(static_cast<std::ptrdiff_t>(n)));
}

void writeInput(ByteWriter& w, const InputEvent& event) {
    w.u8(event.kind());
    std::visit(
        [&w](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, InputEvent::MouseMove>) {
                w.f32(e.x);
                w.f32(e.y);
            } else if constexpr (std::is_same_v<E, InputEvent::MouseButton>) {
                w.u8(e.button);
                w.u8(e.down ? 1 : 0);
                w.f32(e.x);
                w.f32(e.y);
            } else if constexpr (std::is_same_v<E, InputEvent::Scroll>) {
                w.f32(e.dx);
                w.f32(e.dy);
            } else if constexpr (std::is_same_v<E, InputEvent::Key>) {
                w.u16(e.code);
                w.u8(e.down ? 1 : 0);
                w.u64(e.flags);
            } else {
                static_assert(std::is_same_v<E, InputEvent::Text>);
                writeText16(w, e.text, Packet::Input::maxTextBytes);
            }
        },
        event.value);
}

InputEvent readInput(ByteReader& r) {
    const std::uint8_t kind = r.u8();
    switch (kind) {
    case inputMouseMove: {
        float x = r.f32();
        return InputEvent::MouseMove{x, r.f32()};
    }
    case inputMouseButton: {
        InputEvent::MouseButton e;
        e.button = r.u8();
        e.down = r.u8() != 0;
        e.x = r.f32();
        e.y = r.f32();
        return e;
    }
    case inputScroll: {
        float dx = r.f32();
        return InputEvent::Scroll{dx, r.f32()};
    }
    case inputKey: {
        InputEvent::Key e;
        e.code = r.u16();
        e.down = r.u8() != 0;
        e.flags = r.u64();
        return e;
    }
    case inputText: {
        std::size_t n = r.u16();
        ByteView text = r.view(static_cast<std::ptrdiff_t>(n));
        if (!Text::isValidUtf8(text)) throw OVError::invalid("text input");
        return InputEvent::Text{std::string(text.begin(), text.end())};
    }
    default:
        throw OVError::invalid("input kind " + std::to_string(kind));
    }
}

// Bytes a packet of this payload will need, so that large ones are written without regrowing.
std::size_t capacityFor(const Packet::Payload& payload) {
    if (auto* v = std::get_if<Packet::Video>(&payload)) return headerLength + VideoFragmentHeader::size + v->data.size();
    if (auto* d = std::get_if<Packet::TransferData>(&payload)) return headerLength + 12 + d->bytes.size();
    if (auto* a = std::get_if<Packet::Audio>(&payload)) return headerLength + 12 + a->opus.size();
    return encodeCapacity;
}

} // namespace

bool operator==(const InputEvent::MouseMove& a, const InputEvent::MouseMove& b) {
    return sameBits(a.x, b.x) && sameBits(a.y, b.y);
}

bool operator==(const InputEvent::MouseButton& a, const InputEvent::MouseButton& b) {
    return a.button == b.button && a.down == b.down && sameBits(a.x, b.x) && sameBits(a.y, b.y);
}

bool operator==(const InputEvent::Scroll& a, const InputEvent::Scroll& b) {
    return sameBits(a.dx, b.dx) && sameBits(a.dy, b.dy);
}

Bytes Packet::encodeVideo(const VideoFragmentHeader& header, ByteView fragment) {
    ByteWriter w(headerLength + VideoFragmentHeader::size + fragment.size());
    writeHeader(w, PacketType::video);
    header.encode(w);
    w.bytes(fragment);
    return std::move(w).data();
}

Bytes Packet::encode() const {
    ByteWriter w(capacityFor(payload));
    writeHeader(w, type());
    std::visit(
        [&w](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, Hello> || std::is_same_v<P, KeyframeRequest> ||
                          std::is_same_v<P, ListWindows>) {
                // no payload
            } else if constexpr (std::is_same_v<P, Video>) {
                p.header.encode(w);
                w.bytes(p.data);
            } else if constexpr (std::is_same_v<P, Input>) {
                writeInput(w, p.event);
            } else if constexpr (std::is_same_v<P, Ping>) {
                w.u64(p.clientNs);
            } else if constexpr (std::is_same_v<P, Pong>) {
                w.u64(p.clientNs);
                w.u64(p.hostNs);
            } else if constexpr (std::is_same_v<P, Auth>) {
                writeText8(w, p.pin, Auth::maxPinBytes);
                if (p.codecs != 0) w.u8(p.codecs);
            } else if constexpr (std::is_same_v<P, AuthResult>) {
                w.u8(p.ok ? 1 : 0);
                w.u16(p.retryAfterSeconds);
            } else if constexpr (std::is_same_v<P, Nack>) {
                std::size_t count = std::min(p.indices.size(), Nack::maxIndices);
                w.u32(p.frameId);
                w.u16(static_cast<std::uint16_t>(count));
                for (std::size_t i = 0; i < count; ++i) w.u16(p.indices[i]);
            } else if constexpr (std::is_same_v<P, Bye>) {
                w.u8(p.reason);
            } else if constexpr (std::is_same_v<P, TransferStart>) {
                w.u32(p.id);
                w.u8(raw(p.kind));
                w.u64(p.size);
                writeText8(w, p.name, TransferStart::maxNameBytes);
            } else if constexpr (std::is_same_v<P, TransferData>) {
                w.u32(p.id);
                w.u64(p.offset);
                w.bytes(p.bytes);
            } else if constexpr (std::is_same_v<P, TransferAck>) {
                w.u32(p.id);
                w.u64(p.received);
                w.u8(p.status);
            } else if constexpr (std::is_same_v<P, Audio>) {
                w.u32(p.seq);
                w.u64(p.captureNs);
                w.bytes(p.opus);
            } else if constexpr (std::is_same_v<P, Displays>) {
                std::size_t count = std::min(p.list.size(), Displays::maxDisplays);
                w.u32(p.current);
                w.u8(static_cast<std::uint8_t>(count));
                for (std::size_t i = 0; i < count; ++i) {
                    const auto& d = p.list[i];
                    w.u32(d.id);
                    w.u16(d.width);
                    w.u16(d.height);
                    writeText8(w, d.name, Displays::maxNameBytes);
                }
            } else if constexpr (std::is_same_v<P, SelectDisplay> || std::is_same_v<P, SelectWindow>) {
                w.u32(p.id);
            } else if constexpr (std::is_same_v<P, Power>) {
                w.u8(raw(p.command));
            } else if constexpr (std::is_same_v<P, HostInfo>) {
                std::size_t count = std::min(p.broadcasts.size(), HostInfo::maxBroadcasts);
                writeFixed(w, p.mac, HostInfo::macLength);
                w.u8(static_cast<std::uint8_t>(count));
                for (std::size_t i = 0; i < count; ++i) w.u32(p.broadcasts[i]);
            } else if constexpr (std::is_same_v<P, Unlock>) {
                writeText16(w, p.password, Unlock::maxPasswordBytes);
            } else if constexpr (std::is_same_v<P, HostState>) {
                w.u8(p.locked ? hostStateLocked : 0);
            } else if constexpr (std::is_same_v<P, DeviceAuth>) {
                writeFixed(w, p.publicKey, DeviceAuth::publicKeyLength);
                writeFixed(w, p.signature, DeviceAuth::signatureLength);
                w.u8(p.remember ? 1 : 0);
                writeText8(w, p.name, DeviceAuth::maxNameBytes);
            } else if constexpr (std::is_same_v<P, VirtualDisplay>) {
                w.u16(p.width);
                w.u16(p.height);
            } else {
                static_assert(std::is_same_v<P, Windows>);
                std::size_t count = std::min(p.list.size(), Windows::maxWindows);
                w.u8(static_cast<std::uint8_t>(count));
                for (std::size_t i = 0; i < count; ++i) {
                    const auto& win = p.list[i];
                    w.u32(win.id);
                    writeText8(w, win.app, Windows::maxTextBytes);
                    writeText8(w, win.title, Windows::maxTextBytes);
                }
            }
        },
        payload);
    return std::move(w).data();
}

Packet Packet::decode(ByteView bytes) {
    ByteReader r(bytes);
    if (r.u16() != ovMagic) throw OVError::badMagic();
    if (auto version = r.u8(); version != ovVersion) throw OVError::badVersion(version);
    const std::uint8_t typeByte = r.u8();
    auto type = packetType(typeByte);
    if (!type) throw OVError::unknownType(typeByte);

    switch (*type) {
    case PacketType::hello: return Hello{};
    case PacketType::video: {
        auto header = VideoFragmentHeader::decode(r);
        return Video{header, r.rest()};
    }
    case PacketType::input: return Input{readInput(r)};
    case PacketType::keyframeRequest: return KeyframeRequest{};
    case PacketType::ping: return Ping{r.u64()};
    case PacketType::pong: {
        std::uint64_t clientNs = r.u64();
        return Pong{clientNs, r.u64()};
    }
    case PacketType::auth: {
        Auth a;
        a.pin = readText8(r);
        a.codecs = r.remaining() > 0 ? r.u8() : 0;
        return a;
    }
    case PacketType::authResult: {
        bool ok = r.u8() != 0;
        return AuthResult{ok, r.u16()};
    }
    case PacketType::nack: {
        Nack n;
        n.frameId = r.u32();
        std::size_t count = r.u16();
        // Checked against what is there before anything is reserved for it.
        if (r.remaining() < static_cast<std::ptrdiff_t>(count * 2)) throw OVError::truncated();
        n.indices.reserve(count);
        for (std::size_t i = 0; i < count; ++i) n.indices.push_back(r.u16());
        return n;
    }
    case PacketType::bye: return Bye{r.remaining() > 0 ? r.u8() : std::uint8_t{0}};
    case PacketType::transferStart: {
        TransferStart t;
        t.id = r.u32();
        auto kind = transferKind(r.u8());
        if (!kind) throw OVError::invalid("transfer kind");
        t.kind = *kind;
        t.size = r.u64();
        t.name = readText8(r);
        return t;
    }
    case PacketType::transferData: {
        TransferData d;
        d.id = r.u32();
        d.offset = r.u64();
        d.bytes = r.rest();
        return d;
    }
    case PacketType::transferAck: {
        TransferAck a;
        a.id = r.u32();
        a.received = r.u64();
        a.status = r.u8();
        return a;
    }
    case PacketType::audio: {
        Audio a;
        a.seq = r.u32();
        a.captureNs = r.u64();
        a.opus = r.rest();
        return a;
    }
    case PacketType::displays: {
        Displays d;
        d.current = r.u32();
        std::size_t count = r.u8();
        for (std::size_t i = 0; i < count; ++i) {
            DisplayInfo info;
            info.id = r.u32();
            info.width = r.u16();
            info.height = r.u16();
            info.name = readText8(r);
            d.list.push_back(std::move(info));
        }
        return d;
    }
    case PacketType::selectDisplay: return SelectDisplay{r.u32()};
    case PacketType::power: {
        auto command = powerCommand(r.u8());
        if (!command) throw OVError::invalid("power command");
        return Power{*command};
    }
    case PacketType::hostInfo: {
        HostInfo h;
        h.mac = r.bytes(HostInfo::macLength);
        std::size_t count = r.u8();
        if (r.remaining() < static_cast<std::ptrdiff_t>(count * 4)) throw OVError::truncated();
        h.broadcasts.reserve(count);
        for (std::size_t i = 0; i < count; ++i) h.broadcasts.push_back(r.u32());
        return h;
    }
    case PacketType::unlock: return Unlock{readText16(r)};
    case PacketType::hostState: return HostState{(r.u8() & hostStateLocked) != 0};
    case PacketType::deviceAuth: {
        DeviceAuth a;
        a.publicKey = r.bytes(DeviceAuth::publicKeyLength);
        a.signature = r.bytes(DeviceAuth::signatureLength);
        a.remember = r.u8() != 0;
        a.name = readText8(r);
        return a;
    }
    case PacketType::virtualDisplay: {
        std::uint16_t width = r.u16();
        return VirtualDisplay{width, r.u16()};
    }
    case PacketType::listWindows: return ListWindows{};
    case PacketType::windows: {
        Windows w;
        std::size_t count = r.u8();
        for (std::size_t i = 0; i < count; ++i) {
            WindowInfo info;
            info.id = r.u32();
            info.app = readText8(r);
            info.title = readText8(r);
            w.list.push_back(std::move(info));
        }
        return w;
    }
    case PacketType::selectWindow: return SelectWindow{r.u32()};
    }
    throw OVError::unknownType(typeByte); // not reached: every type is handled above
}

} // namespace ov

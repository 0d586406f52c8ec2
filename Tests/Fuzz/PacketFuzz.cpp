// Packet::decode on arbitrary bytes: it throws nothing but OVError, and what it returns encodes
// to bytes that decode again. A packet within the writer's caps comes back equal; one past them
// (a long list, or a text that grew by replacement characters) comes back cut, and equal from
// then on.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "OVCore/Packet.hpp"

using namespace ov;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "PacketFuzz: %s\n", what);
    std::abort();
}

Packet decodeOrFail(const Bytes& bytes) {
    try {
        return Packet::decode(bytes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "PacketFuzz: an encoded packet does not decode: %s\n", e.what());
        std::abort();
    }
}

bool fitsCaps(const Packet& packet) {
    return std::visit(
        [](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, Packet::Input>) {
                auto* text = std::get_if<InputEvent::Text>(&p.event.value);
                return !text || text->text.size() <= Packet::Input::maxTextBytes;
            } else if constexpr (std::is_same_v<P, Packet::Auth>) {
                return p.pin.size() <= Packet::Auth::maxPinBytes;
            } else if constexpr (std::is_same_v<P, Packet::Nack>) {
                return p.indices.size() <= Packet::Nack::maxIndices;
            } else if constexpr (std::is_same_v<P, Packet::TransferStart>) {
                return p.name.size() <= Packet::TransferStart::maxNameBytes;
            } else if constexpr (std::is_same_v<P, Packet::Displays>) {
                if (p.list.size() > Packet::Displays::maxDisplays) return false;
                for (const auto& d : p.list) {
                    if (d.name.size() > Packet::Displays::maxNameBytes) return false;
                }
                return true;
            } else if constexpr (std::is_same_v<P, Packet::HostInfo>) {
                return p.broadcasts.size() <= Packet::HostInfo::maxBroadcasts;
            } else if constexpr (std::is_same_v<P, Packet::Unlock>) {
                return p.password.size() <= Packet::Unlock::maxPasswordBytes;
            } else if constexpr (std::is_same_v<P, Packet::DeviceAuth>) {
                return p.name.size() <= Packet::DeviceAuth::maxNameBytes;
            } else if constexpr (std::is_same_v<P, Packet::Windows>) {
                if (p.list.size() > Packet::Windows::maxWindows) return false;
                for (const auto& w : p.list) {
                    if (w.app.size() > Packet::Windows::maxTextBytes || w.title.size() > Packet::Windows::maxTextBytes) {
                        return false;
                    }
                }
                return true;
            } else {
                return true;
            }
        },
        packet.payload);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<Packet> first;
    try {
        first = Packet::decode(ByteView(data, size));
    } catch (const OVError&) {
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "PacketFuzz: decode threw %s\n", e.what());
        std::abort();
    }
    if (size < 4 || data[3] != raw(first->type())) fail("decoded a packet of another type");

    Packet second = decodeOrFail(first->encode());
    if (fitsCaps(*first) && !(second == *first)) fail("a packet within its caps changed in a round trip");
    if (!fitsCaps(second)) fail("the encoder wrote past a cap");
    Packet third = decodeOrFail(second.encode());
    if (!(third == second)) fail("a cut packet changed in a second round trip");
    return 0;
}

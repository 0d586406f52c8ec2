#include "OVCore/WakeOnLAN.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace ov::WakeOnLAN {

namespace asio = boost::asio;
using udp = asio::ip::udp;

Bytes magicPacket(ByteView mac) {
    Bytes packet(6, 0xFF);
    auto address = mac.first(std::min(mac.size(), macLength));
    packet.reserve(6 + address.size() * macRepeats);
    for (std::size_t i = 0; i < macRepeats; ++i) packet.insert(packet.end(), address.begin(), address.end());
    return packet;
}

int wake(ByteView mac, const std::vector<std::uint32_t>& broadcasts) {
    if (mac.size() != macLength || std::ranges::all_of(mac, [](std::uint8_t b) { return b == 0; })) return 0;

    asio::io_context io;
    udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (ec) return 0;
    socket.set_option(asio::socket_base::broadcast(true), ec);

    auto packet = magicPacket(mac);
    std::vector<std::uint32_t> destinations{limitedBroadcast};
    for (auto b : broadcasts) {
        if (std::ranges::find(destinations, b) == destinations.end()) destinations.push_back(b);
    }
    int sent = 0;
    for (auto destination : destinations) {
        for (auto port : ports) {
            udp::endpoint to(asio::ip::address_v4(destination), port);
            if (socket.send_to(asio::buffer(packet), to, 0, ec) == packet.size() && !ec) ++sent;
        }
    }
    return sent;
}

std::string format(ByteView mac) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i) text += ':';
        text += digits[mac[i] >> 4];
        text += digits[mac[i] & 0xF];
    }
    return text;
}

std::optional<Bytes> parse(std::string_view text) {
    Bytes bytes;
    while (!text.empty()) {
        auto end = std::min(text.find(':'), text.size());
        auto piece = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        unsigned value = 0;
        auto [last, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value, 16);
        if (piece.empty() || error != std::errc{} || last != piece.data() + piece.size() || value > 255) continue;
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    if (bytes.size() != macLength) return std::nullopt;
    return bytes;
}

} // namespace ov::WakeOnLAN

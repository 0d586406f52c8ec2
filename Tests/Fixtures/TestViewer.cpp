#include "Fixtures/TestViewer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "OVCore/ChannelData.hpp"
#include "OVCore/StunMessage.hpp"
#include "OVCore/Wire.hpp"

namespace ov::test {

namespace {

constexpr std::uint32_t loopbackAddress = 0x7F000001;
constexpr std::chrono::milliseconds helloRepeat{300};

} // namespace

TestViewer::TestViewer(Endpoint host, Route route, std::uint64_t relayNonce)
    : host_(host), route_(route), relayNonce_(relayNonce), initiator_(std::make_unique<Handshake::Initiator>()) {
    bindTo(loopbackAddress);
}

std::unique_ptr<TestViewer> TestViewer::from(std::uint32_t ownAddress, Endpoint host) {
    auto viewer = std::make_unique<TestViewer>(host);
    viewer->bindTo(ownAddress);
    return viewer;
}

void TestViewer::bindTo(std::uint32_t ownAddress) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Endpoint(ownAddress, 0).sockaddr();
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

TestViewer::~TestViewer() { ::close(fd_); }

Endpoint TestViewer::endpoint() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return Endpoint(address);
}

PeerPath TestViewer::pathAtHost() const {
    switch (route_) {
    case Route::direct: return PeerPath::direct(endpoint());
    case Route::relay: return PeerPath::relay(endpoint(), relayNonce_);
    case Route::turn: return PeerPath::turn(turnPeer());
    }
    return PeerPath::direct(endpoint());
}

Bytes TestViewer::helloDatagram() const { return initiator_->hello().encode(); }

void TestViewer::newHandshake() {
    initiator_ = std::make_unique<Handshake::Initiator>();
    channel_.reset();
}

Bytes TestViewer::wrap(ByteView datagram) const {
    switch (route_) {
    case Route::direct: return Bytes(datagram.begin(), datagram.end());
    case Route::relay: return Wire(Wire::Relay{relayNonce_, Bytes(datagram.begin(), datagram.end())}).encode();
    case Route::turn: {
        StunMessage indication(StunMessage::Method::data, StunMessage::Class::indication, StunMessage::newTransactionID());
        indication.add(StunMessage::Attr::xorPeerAddress, StunMessage::xorAddress(turnPeer()));
        indication.add(StunMessage::Attr::data, Bytes(datagram.begin(), datagram.end()));
        return indication.encode();
    }
    }
    return {};
}

std::optional<Bytes> TestViewer::unwrap(const Bytes& datagram) const {
    switch (route_) {
    case Route::direct: return datagram;
    case Route::relay: {
        try {
            auto wire = Wire::decode(datagram);
            const auto* relay = std::get_if<Wire::Relay>(&wire.message);
            if (relay && relay->nonce == relayNonce_) return relay->inner;
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }
    case Route::turn: {
        if (ChannelData::isChannelData(datagram)) {
            if (auto frame = ChannelData::decode(datagram)) return frame->second;
            return std::nullopt;
        }
        try {
            auto message = StunMessage::decode(datagram);
            if (message.method == StunMessage::Method::send && message.cls == StunMessage::Class::indication &&
                message.xorAddress(StunMessage::Attr::xorPeerAddress) == turnPeer())
                return message.attribute(StunMessage::Attr::data);
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }
    }
    return std::nullopt;
}

void TestViewer::sendRaw(ByteView datagram) {
    Bytes wrapped = wrap(datagram);
    sockaddr_in to = host_.sockaddr();
    ::sendto(fd_, wrapped.data(), wrapped.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::optional<Bytes> TestViewer::receiveRaw(Wait wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    Bytes buffer(65536);
    while (true) {
        auto left = std::chrono::duration_cast<Wait>(until - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        auto got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0 || Endpoint(from) != host_) continue;
        if (auto inner = unwrap(Bytes(buffer.begin(), buffer.begin() + got))) return inner;
    }
}

bool TestViewer::handshake(Wait wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        sendRaw(helloDatagram());
        auto repeatAt = std::chrono::steady_clock::now() + helloRepeat;
        while (auto datagram = receiveRaw(std::chrono::duration_cast<Wait>(repeatAt - std::chrono::steady_clock::now()))) {
            try {
                auto wire = Wire::decode(*datagram);
                const auto* hello = std::get_if<Wire::HostHello>(&wire.message);
                if (!hello) continue;
                auto finished = initiator_->finish(hello->ephemeral, hello->staticKey, hello->signature);
                channel_ = finished.channel;
                lastHostHello_ = *datagram;
                return true;
            } catch (const std::exception&) {
            }
        }
    }
    return false;
}

void TestViewer::send(const Packet& packet) {
    if (!channel_) return;
    sendRaw(channel_->seal(packet.encode()));
}

std::optional<Packet> TestViewer::receive(Wait wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
        auto left = std::chrono::duration_cast<Wait>(until - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        auto datagram = receiveRaw(left);
        if (!datagram) return std::nullopt;
        if (!channel_) continue;
        auto plaintext = channel_->open(*datagram);
        if (!plaintext) continue;
        try {
            return Packet::decode(*plaintext);
        } catch (const std::exception&) {
        }
    }
}

std::vector<Packet> TestViewer::collect(Wait wait) {
    std::vector<Packet> packets;
    auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
        auto left = std::chrono::duration_cast<Wait>(until - std::chrono::steady_clock::now());
        if (left.count() < 0) break;
        auto packet = receive(left);
        if (!packet) break;
        packets.push_back(std::move(*packet));
    }
    return packets;
}

std::optional<Packet::AuthResult> TestViewer::signIn(const std::string& pin, std::uint8_t codecs, Wait wait) {
    send(Packet::Auth{pin, codecs});
    return receiveOf<Packet::AuthResult>(wait);
}

void TestViewer::sendDeviceAuth(const HostIdentity& device, bool remember, const std::string& name) {
    if (!channel_) return;
    send(Packet::DeviceAuth{device.publicKey(), device.signDevice(channel_->transcript()), remember, name});
}

std::optional<Packet::AuthResult> TestViewer::signInWithDevice(const HostIdentity& device, const std::string& name,
                                                               std::uint8_t codecs, Wait wait) {
    send(Packet::Auth{"", codecs});
    sendDeviceAuth(device, false, name);
    return receiveOf<Packet::AuthResult>(wait);
}

} // namespace ov::test

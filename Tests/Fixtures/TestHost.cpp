#include "Fixtures/TestHost.hpp"

#include <exception>

#include "OVCore/Handshake.hpp"
#include "OVCore/OVClock.hpp"
#include "OVCore/VideoPacketizer.hpp"
#include "OVCore/Wire.hpp"

namespace ov::test {

TestHost::TestHost(std::uint16_t port)
    : identity_(crypto::Ed25519Key::generate()),
      access_(std::make_shared<AccessList>(dir_ / AccessList::fileName, [](const std::string&) {})),
      port_(port) {
    startService();
}

TestHost::~TestHost() { stop(); }

void TestHost::startService() {
    auto socket = std::make_shared<UDPSocket>(port_);
    port_ = socket->boundPort();
    service_ = HostService::make(socket, identity_, std::nullopt, testHostPin);
    service_->access = access_;
    service_->log = [this](const std::string& line) { lines.add(line); };
    service_->onActivated = [this](std::uint8_t codecs) { activations.add(codecs); };
    service_->start();
}

void TestHost::sendFrame(std::uint32_t frameId, VideoCodec codec, bool isKeyframe, int fecGroup, const Bytes& payload) {
    const std::uint64_t nowNs = OVClock::nowNs();
    service_->sendFrame(frameId, packetizeVideoFrame(frameId, codec, isKeyframe, fecGroup, nowNs, nowNs, nowNs, payload),
                        [](std::int64_t) {});
}

void TestHost::stop() {
    if (!service_) return;
    service_->stop();
    service_.reset();
}

void TestHost::restart() {
    stop();
    startService();
}

ScriptedHost::ScriptedHost(std::uint16_t port, std::string pin)
    : pin_(std::move(pin)),
      identity_(crypto::Ed25519Key::generate()),
      queue_(std::make_unique<SerialQueue>("scripted.host")),
      socket_(std::make_shared<UDPSocket>(port)) {
    socket_->startReceiving(*queue_, [this](Bytes datagram, const sockaddr_in& sender) { receive(std::move(datagram), sender); });
}

ScriptedHost::~ScriptedHost() {
    queue_->stop();
    socket_.reset();
}

bool ScriptedHost::signedIn() {
    return queue_->sync([this] { return signedIn_; });
}

std::uint64_t ScriptedHost::hostNow() const {
    return OVClock::nowNs() + static_cast<std::uint64_t>(clockSkewNs.load());
}

void ScriptedHost::send(const Packet& packet) {
    if (!channel_ || !viewer_) return;
    socket_->send(channel_->seal(packet.encode()), viewer_->sockaddr());
}

void ScriptedHost::receive(Bytes datagram, const sockaddr_in& sender) {
    const Endpoint from(sender);
    try {
        auto wire = Wire::decode(datagram);
        if (const auto* hello = std::get_if<Wire::ClientHello>(&wire.message)) {
            if (!(viewer_ == from && hello->ephemeral == viewerEphemeral_)) {
                auto response = Handshake::respond(identity_, hello->ephemeral);
                viewer_ = from;
                viewerEphemeral_ = hello->ephemeral;
                reply_ = response.reply.encode();
                channel_ = response.channel;
                signedIn_ = false;
                sent_.clear();
            }
            socket_->send(reply_, sender);
            return;
        }
        if (!std::get_if<Wire::Sealed>(&wire.message) || viewer_ != from || !channel_) return;
        auto plaintext = channel_->open(datagram);
        if (!plaintext) return;
        auto packet = Packet::decode(*plaintext);
        if (const auto* auth = packet.as<Packet::Auth>()) {
            if (!answerSignIn || auth->pin.empty()) return;
            const bool ok = auth->pin == pin_;
            if (ok && !signedIn_) ++signIns;
            signedIn_ = signedIn_ || ok;
            send(Packet::AuthResult{ok, 0});
        } else if (const auto* ping = packet.as<Packet::Ping>()) {
            ++pings;
            send(Packet::Pong{ping->clientNs, hostNow()});
        } else if (packet.as<Packet::ListWindows>()) {
            ++windowListRequests;
        } else if (packet.as<Packet::KeyframeRequest>()) {
            ++keyframeRequests;
            keyframeRequestTimes.add(OVClock::nowNs());
        } else if (const auto* nack = packet.as<Packet::Nack>()) {
            ++nacks;
            auto found = sent_.find(nack->frameId);
            if (found == sent_.end()) return;
            const auto& fragments = found->second;
            if (nack->indices.empty()) {
                for (const auto& p : fragments) socket_->send(channel_->seal(p), viewer_->sockaddr());
                resentFragments += static_cast<int>(fragments.size());
                return;
            }
            for (auto index : nack->indices) {
                if (index >= fragments.size()) continue;
                socket_->send(channel_->seal(fragments[index]), viewer_->sockaddr());
                ++resentFragments;
            }
        }
    } catch (const std::exception&) {
    }
}

bool ScriptedHost::sendFrame(std::uint32_t frameId, VideoCodec codec, bool isKeyframe, int fecGroup,
                             const Bytes& payload, std::uint64_t captureNs) {
    return queue_->sync([&] {
        if (!signedIn_) return false;
        const std::uint64_t nowNs = hostNow();
        auto fragments = packetizeVideoFrame(frameId, codec, isKeyframe, fecGroup, captureNs, nowNs, nowNs, payload);
        std::vector<Bytes> data;
        for (const auto& fragment : fragments) {
            socket_->send(channel_->seal(fragment.packet), viewer_->sockaddr());
            if (!Packet::decode(fragment.packet).as<Packet::Video>()->header.isParity()) data.push_back(fragment.packet);
        }
        sent_[frameId] = std::move(data);
        while (sent_.size() > 256) sent_.erase(sent_.begin());
        return true;
    });
}

void ScriptedHost::sendBye(std::uint8_t reason) {
    queue_->sync([&] {
        for (int i = 0; i < HostService::byeRepeats; ++i) send(Packet::Bye{reason});
    });
}

bool ScriptedHost::sendPacket(const Packet& packet) {
    return queue_->sync([&] {
        if (!signedIn_) return false;
        send(packet);
        return true;
    });
}

} // namespace ov::test

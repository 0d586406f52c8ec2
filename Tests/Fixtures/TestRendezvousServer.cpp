#include "Fixtures/TestRendezvousServer.hpp"

#include <exception>

#include "OVCore/Crypto.hpp"
#include "OVCore/HostIdentity.hpp"

namespace ov::test {

std::optional<TestRendezvousServer::Registration> TestRendezvousServer::nextRegistration(
    std::chrono::milliseconds wait) const {
    auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        auto datagram = socket_.receive(left);
        if (!datagram) return std::nullopt;
        try {
            auto wire = Wire::decode(datagram->first);
            const auto* r = std::get_if<Wire::Register>(&wire.message);
            if (!r) continue;
            bool good = HostIdentity::id(r->publicKey) == r->id &&
                        crypto::Ed25519Key::verify(r->publicKey, r->signature,
                                                   HostIdentity::registerMessage(r->id, r->timestampMs));
            return Registration{*r, datagram->second, good};
        } catch (const std::exception&) {
        }
    }
}

} // namespace ov::test

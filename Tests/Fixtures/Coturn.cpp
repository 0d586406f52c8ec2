#include "Fixtures/Coturn.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "Fixtures/LoopbackPeer.hpp"
#include "Fixtures/NetworkNamespace.hpp"

namespace ov::test {

Coturn::Coturn() {
    // A port that was free a moment ago may be taken by the time the server binds it: try a few.
    for (int attempt = 0; attempt < 5 && !endpoint_; ++attempt) launch();
}

Coturn::Coturn(const NetworkNamespace& ns, std::uint32_t address) : ns_(&ns), address_(address) {
    for (int attempt = 0; attempt < 5 && !endpoint_; ++attempt) launch();
}

Coturn::~Coturn() { server_.reset(); }

std::string Coturn::log() const {
    std::ifstream in(dir_ / "turn.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int Coturn::allocations() const {
    // With --verbose the server logs "session <id>: new, realm=..." for each allocation it makes
    // and "session <id>: delete: realm=..." once it has let one go.
    const std::string text = log();
    int count = 0;
    for (std::size_t at = 0; (at = text.find(": new, realm=", at)) != std::string::npos; ++at) ++count;
    for (std::size_t at = 0; (at = text.find(": delete: realm=", at)) != std::string::npos; ++at) --count;
    return count;
}

void Coturn::launch() {
    // Sockets made inside the namespace stay in it, whichever thread uses them.
    auto socket = [&] {
        return ns_ ? ns_->inside([&] { return std::make_unique<LoopbackPeer>(address_); })
                   : std::make_unique<LoopbackPeer>(address_);
    };
    std::uint16_t port = socket()->endpoint().port;
    const std::string ip = Endpoint(address_, 0).ipString();
    std::vector<std::string> args = {
        "turnserver", "-n",
        "--listening-ip", ip, "--relay-ip", ip,
        "--listening-port", std::to_string(port),
        "--lt-cred-mech", "--user", std::string(user) + ":" + password, "--realm", realm,
        "--allow-loopback-peers", "--no-multicast-peers",
        "--verbose", "--no-tls", "--no-dtls", "--no-tcp", "--no-tcp-relay", "--no-cli", "--no-rfc5780",
        "--log-file", (dir_ / "turn.log").string(), "--simple-log", "--no-stdout-log",
        "--pidfile", (dir_ / "turnserver.pid").string(),
        "--userdb", (dir_ / "turndb").string(),
    };
    if (ns_) args.insert(args.begin(), {"ip", "netns", "exec", ns_->name()});
    Endpoint candidate(address_, port);
    auto probeSocket = socket();
    const LoopbackPeer& probe = *probeSocket;
    // A Binding request; any STUN success answer from the server means it is up.
    const Bytes request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    try {
        server_ = std::make_unique<ChildProcess>(args, dir_ / "turn.log");
        server_->waitUntilAnswering(
            [&] {
                probe.sendTo(request, candidate);
                auto answer = probe.receive(std::chrono::milliseconds(50));
                return answer && answer->second == candidate && answer->first.size() >= 20 && answer->first[0] == 0x01;
            },
            "turnserver on port " + std::to_string(port), std::chrono::seconds(10));
        endpoint_ = candidate;
    } catch (const std::exception& e) {
        error_ = e.what();
        server_.reset();
    }
}

} // namespace ov::test

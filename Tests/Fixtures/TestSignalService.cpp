#include "Fixtures/TestSignalService.hpp"

#include <random>

#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "Fixtures/TestCertificates.hpp"
#include "OVCore/Crypto.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/Text.hpp"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace ov::test {

namespace {

std::string randomNonce() {
    static std::mt19937_64 generator{std::random_device{}()};
    return std::to_string(generator());
}

} // namespace

TestSignalService::TestSignalService(const TestCertificates* tls, std::uint32_t address) : address_(address) {
    if (tls) {
        tls_.emplace(asio::ssl::context::tls_server);
        tls_->use_certificate_chain_file(tls->certificateFile());
        tls_->use_private_key_file(tls->keyFile(), asio::ssl::context::pem);
    }
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4(address_), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
}

TestSignalService::~TestSignalService() {
    asio::post(io_, [this] {
        boost::system::error_code ec;
        acceptor_.close(ec);
    });
    io_.stop();
    thread_.join();
    std::lock_guard lock(mutex_);
    hosts_.clear();
    offers_.clear();
    peers_.clear();
}

std::string TestSignalService::url() const {
    if (tls_) return "wss://localhost:" + std::to_string(port_);
    return "ws://" + asio::ip::address_v4(address_).to_string() + ":" + std::to_string(port_);
}

void TestSignalService::setTurnCredentials(const std::string& username, const std::string& credential) {
    std::lock_guard lock(mutex_);
    turn_ = json{{"username", username}, {"credential", credential}};
}

bool TestSignalService::sendToHost(const std::string& id, const json& message) {
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(id);
    if (it == hosts_.end()) return false;
    it->second->text(message.dump());
    return true;
}

int TestSignalService::upgrades() const {
    std::lock_guard lock(mutex_);
    return upgrades_;
}
int TestSignalService::pings() const {
    std::lock_guard lock(mutex_);
    return pings_;
}
int TestSignalService::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}
std::vector<json> TestSignalService::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}
std::vector<int> TestSignalService::closeCodes() const {
    std::lock_guard lock(mutex_);
    return closeCodes_;
}
bool TestSignalService::hostOnline(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return hosts_.contains(id);
}

void TestSignalService::accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec) return;
        if (tls_) serveTls(std::move(socket));
        else servePlain(std::move(socket));
        accept();
    });
}

void TestSignalService::opened(const std::shared_ptr<Peer>& peer) {
    std::lock_guard lock(mutex_);
    switch (peer->role) {
    case Peer::Role::host:
        peer->nonce = randomNonce();
        peer->text(json{{"type", "challenge"}, {"nonce", peer->nonce}}.dump());
        break;
    case Peer::Role::client:
        if (!hosts_.contains(peer->id)) {
            peer->text(json{{"type", "error"}, {"code", "offline"}}.dump());
            peer->close(websocket::close_code::normal, "");
        } else {
            json ready{{"type", "ready"}};
            if (turn_) ready["turn"] = *turn_;
            peer->text(ready.dump());
        }
        break;
    case Peer::Role::junk:
        peer->text("[1,2,3]");
        peer->text("not json {");
        peer->binary(R"({"type":"binary"})");
        peer->text(R"({"type":"surrogate","s":"\udc00"})");
        peer->text("42");
        peer->text(R"({"type":"last"})");
        break;
    case Peer::Role::echo:
    case Peer::Role::other:
        break;
    }
}

void TestSignalService::message(const std::shared_ptr<Peer>& peer, const std::string& text) {
    auto value = json::parse(text, nullptr, false);
    std::lock_guard lock(mutex_);
    if (peer->role == Peer::Role::echo) {
        peer->text(text);
    }
    if (value.is_discarded()) return;
    received_.push_back(value);
    if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) return;
    std::string type = value["type"];

    if (peer->role == Peer::Role::host) {
        if (type == "auth" && value.contains("pub") && value["pub"].is_string() && value.contains("sig") &&
            value["sig"].is_string() && !peer->signedIn) {
            auto pub = crypto::base64Decode(value["pub"].get<std::string>());
            auto sig = crypto::base64Decode(value["sig"].get<std::string>());
            if (!pub || !sig || HostIdentity::id(*pub) != peer->id ||
                !crypto::Ed25519Key::verify(*pub, *sig, Text::bytes(HostIdentity::signInMessage(peer->id, peer->nonce)))) {
                ++badSignatures_;
                peer->close(websocket::close_code::policy_error, "bad signature");
                return;
            }
            if (refuseSignIns_) {
                peer->close(websocket::close_code::policy_error, "refused");
                return;
            }
            peer->signedIn = true;
            hosts_[peer->id] = peer;
            peer->text(json{{"type", "ready"}}.dump());
        } else if (type == "answer" && peer->signedIn && value.contains("sid") && value["sid"].is_string()) {
            auto it = offers_.find(value["sid"].get<std::string>());
            if (it != offers_.end()) {
                it->second->text(json{{"type", "answer"}, {"candidates", value.value("candidates", json::array())}}.dump());
            }
        }
    } else if (peer->role == Peer::Role::client && type == "offer") {
        auto host = hosts_.find(peer->id);
        if (host == hosts_.end()) return;
        peer->sid = "s" + std::to_string(nextSid_++);
        offers_[peer->sid] = peer;
        json offer{{"type", "offer"}, {"sid", peer->sid}};
        if (value.contains("nonce")) offer["nonce"] = value["nonce"];
        if (value.contains("candidates")) offer["candidates"] = value["candidates"];
        host->second->text(offer.dump());
    }
}

void TestSignalService::refuseSignIns(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseSignIns_ = refuse;
}

bool TestSignalService::closeHost(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(id);
    if (it == hosts_.end()) return false;
    it->second->close(websocket::close_code::going_away, "going away");
    return true;
}

int TestSignalService::badSignatures() const {
    std::lock_guard lock(mutex_);
    return badSignatures_;
}

void TestSignalService::ended(const std::shared_ptr<Peer>& peer) {
    std::lock_guard lock(mutex_);
    ++closed_;
    std::erase(peers_, peer);
    if (!peer->sid.empty()) offers_.erase(peer->sid);
    if (peer->role == Peer::Role::host && peer->signedIn) {
        auto it = hosts_.find(peer->id);
        if (it != hosts_.end() && it->second == peer) {
            hosts_.erase(it);
            for (auto& [sid, viewer] : offers_) {
                if (viewer->id == peer->id) viewer->text(json{{"type", "error"}, {"code", "host-gone"}}.dump());
            }
        }
    }
}

} // namespace ov::test

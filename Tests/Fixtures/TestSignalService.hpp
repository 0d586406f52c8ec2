#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

namespace ov::test {

class TestCertificates;
namespace signalservice {
class AnyStream;
}

// A web-socket signaling service for tests, on 127.0.0.1 with a port the system picks, plain or
// (given certificates) TLS. It speaks the service's side of the dialogue:
//   "/v1/host/ID"    sends {"type":"challenge","nonce":…}; an "auth" whose "pub" is the Base64
//                    key that ID names and whose "sig" is its Base64 signature over the sign-in
//                    text (HostIdentity::signInMessage of ID and the nonce) gets {"type":"ready"}
//                    and signs the host in under ID; any other auth is closed with 1008 "bad
//                    signature"; an "answer" with a known "sid" goes to that viewer as
//                    {"type":"answer","candidates":…}.
//   "/v1/client/ID"  with ID signed in: {"type":"ready"} (with "turn" credentials when set);
//                    an "offer" goes to the host with a fresh "sid". Without the host:
//                    {"type":"error","code":"offline"}. A host that leaves: "host-gone".
// and a few paths that exercise a carrier:
//   "/test/echo"                  every text frame comes back unchanged
//   "/test/junk"                  sends a JSON list, non-JSON text, a binary frame, an escaped
//                                 lone surrogate, a number, then {"type":"last"}
//   "/test/close/CODE/REASON"     closes at once with that code and (possibly empty) reason
//   "/test/drop"                  drops the TCP connection without a close frame
//   "/test/silent"                accepts TCP (and TLS) and never answers the upgrade
// Everything runs on one thread of its own; the accessors are safe from any thread.
class TestSignalService {
public:
    // On address (host byte order): another than 127.0.0.1 belongs to a network namespace of the
    // test's own, in which the service is made.
    explicit TestSignalService(const TestCertificates* tls = nullptr, std::uint32_t address = 0x7F000001);
    ~TestSignalService();
    TestSignalService(const TestSignalService&) = delete;
    TestSignalService& operator=(const TestSignalService&) = delete;

    std::uint16_t port() const { return port_; }
    // "ws://127.0.0.1:PORT" (or the address given), or "wss://localhost:PORT" with TLS (the
    // certificate names both).
    std::string url() const;

    // {"username":…, "credential":…} sent with a viewer's "ready" from now on.
    void setTurnCredentials(const std::string& username, const std::string& credential);
    // Sends a text frame to the host signed in under id; false when there is none.
    bool sendToHost(const std::string& id, const nlohmann::json& message);
    // While set, a host's good auth is closed with 1008 "refused" instead of signing it in.
    void refuseSignIns(bool refuse);
    // Closes the connection of the host signed in under id (1001 "going away"); false when none.
    bool closeHost(const std::string& id);
    int badSignatures() const; // auths refused for their key or signature

    int upgrades() const;         // web-socket handshakes accepted
    int pings() const;            // ping frames received, all connections
    int closed() const;           // connections ended, for whatever reason
    std::vector<nlohmann::json> received() const; // every JSON text frame received, in order
    std::vector<int> closeCodes() const;          // codes of the close frames clients sent
    bool hostOnline(const std::string& id) const;

    // One connection, as the service's logic sees it.
    struct Peer {
        enum class Role { host, client, echo, junk, other };
        Role role = Role::other;
        std::string id;    // the host ID of the path
        std::string nonce; // the challenge sent to a host
        bool signedIn = false;
        std::string sid;   // a viewer's session id, once it offered

        virtual ~Peer() = default;
        virtual void text(std::string text) = 0;
        virtual void binary(std::string bytes) = 0;
        virtual void close(std::uint16_t code, std::string reason) = 0;
        virtual void drop() = 0;
    };

private:
    // One connection from its TCP socket on: TLS first does its handshake (TestSignalServiceTls.cpp);
    // then either kind, behind one stream type, is served as a web socket
    // (TestSignalServiceWebSocket.cpp), so that Beast's templates are built once.
    void servePlain(boost::asio::ip::tcp::socket socket);
    void serveTls(boost::asio::ip::tcp::socket socket);
    void serve(signalservice::AnyStream stream);
    void accept();
    void opened(const std::shared_ptr<Peer>& peer);
    void message(const std::shared_ptr<Peer>& peer, const std::string& text);
    void ended(const std::shared_ptr<Peer>& peer);

    const std::uint32_t address_;
    boost::asio::io_context io_;
    std::optional<boost::asio::ssl::context> tls_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Peer>> hosts_;  // signed in, by ID
    std::map<std::string, std::shared_ptr<Peer>> offers_; // viewer by sid
    std::vector<std::shared_ptr<Peer>> peers_;             // every open connection
    std::vector<nlohmann::json> received_;
    std::optional<nlohmann::json> turn_;
    int upgrades_ = 0;
    int pings_ = 0;
    int closed_ = 0;
    std::vector<int> closeCodes_;
    int nextSid_ = 1;
    bool refuseSignIns_ = false;
    int badSignatures_ = 0;

    std::thread thread_;
};

} // namespace ov::test

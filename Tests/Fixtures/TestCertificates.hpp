#pragma once

#include <string>

#include "Fixtures/ScratchDir.hpp"

namespace ov::test {

// A private certificate authority and one server certificate signed by it, made with the openssl
// command in a scratch folder: ca.pem (what a client trusts, e.g. through SSL_CERT_FILE),
// server.pem and server.key (what a test server presents). names is the subjectAltName list,
// e.g. "DNS:localhost,IP:127.0.0.1".
class TestCertificates {
public:
    explicit TestCertificates(const std::string& names = "DNS:localhost,IP:127.0.0.1");

    std::string caFile() const { return (dir_ / "ca.pem").string(); }
    std::string certificateFile() const { return (dir_ / "server.pem").string(); }
    std::string keyFile() const { return (dir_ / "server.key").string(); }

private:
    ScratchDir dir_;
};

} // namespace ov::test

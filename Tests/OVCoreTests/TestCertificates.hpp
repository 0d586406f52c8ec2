#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "OVCoreTests/ScratchDir.hpp"

// A private certificate authority and one server certificate signed by it, made with the openssl
// command in a scratch folder: ca.pem (what a client trusts, e.g. through SSL_CERT_FILE),
// server.pem and server.key (what a test server presents). names is the subjectAltName list,
// e.g. "DNS:localhost,IP:127.0.0.1".
class TestCertificates {
public:
    explicit TestCertificates(const std::string& names = "DNS:localhost,IP:127.0.0.1") {
        auto d = dir_.path().string();
        std::ofstream(dir_ / "server.ext") << "subjectAltName=" << names << "\n"
                                           << "basicConstraints=CA:FALSE\n"
                                           << "keyUsage=critical,digitalSignature\n"
                                           << "extendedKeyUsage=serverAuth\n";
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj '/CN=Orvane Test CA' -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign -keyout '" + d + "/ca.key' -out '" + d + "/ca.pem'");
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=orvane test server'"
            " -keyout '" + d + "/server.key' -out '" + d + "/server.csr'");
        run("openssl x509 -req -days 2 -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
            "/ca.key' -CAcreateserial -extfile '" + d + "/server.ext' -out '" + d + "/server.pem'");
    }

    std::string caFile() const { return (dir_ / "ca.pem").string(); }
    std::string certificateFile() const { return (dir_ / "server.pem").string(); }
    std::string keyFile() const { return (dir_ / "server.key").string(); }

private:
    static void run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
            throw std::runtime_error("failed: " + command);
        }
    }

    ScratchDir dir_;
};

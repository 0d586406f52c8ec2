#include "Fixtures/TestCertificates.hpp"

#include <fstream>

#include "Fixtures/ChildProcess.hpp"

namespace ov::test {

TestCertificates::TestCertificates(const std::string& names) {
    auto d = dir_.path().string();
    std::ofstream(dir_ / "server.ext") << "subjectAltName=" << names << "\n"
                                       << "basicConstraints=CA:FALSE\n"
                                       << "keyUsage=critical,digitalSignature\n"
                                       << "extendedKeyUsage=serverAuth\n";
    runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj '/CN=Orvane Test CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign -keyout '" + d + "/ca.key' -out '" + d + "/ca.pem'");
    runCommand("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=orvane test server'"
        " -keyout '" + d + "/server.key' -out '" + d + "/server.csr'");
    runCommand("openssl x509 -req -days 2 -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
        "/ca.key' -CAcreateserial -extfile '" + d + "/server.ext' -out '" + d + "/server.pem'");
}

} // namespace ov::test

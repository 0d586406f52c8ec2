#include "OVCore/TlsContext.hpp"

#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace ov::TlsContext {

namespace ssl = boost::asio::ssl;

namespace {

[[noreturn]] void fail(const char* what) {
    boost::system::error_code ec(static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category());
    throw boost::system::system_error(ec, what);
}

} // namespace

std::shared_ptr<ssl::context> client() {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (::SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) fail("tls minimum version");
    context->set_default_verify_paths();
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

void prepare(ssl_st* connection, std::string_view host) {
    std::string name(host);
    // A bracketed IPv6 literal, as it appears in a URL, is checked without its brackets.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

    boost::system::error_code ec;
    boost::asio::ip::make_address(name, ec);
    bool isAddress = !ec;

    X509_VERIFY_PARAM* param = ::SSL_get0_param(connection);
    if (isAddress) {
        if (::X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) fail("tls peer address");
    } else {
        ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (::X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) fail("tls peer name");
        if (::SSL_set_tlsext_host_name(connection, name.c_str()) != 1) fail("tls server name");
    }
    ::SSL_set_verify(connection, SSL_VERIFY_PEER, nullptr);
}

} // namespace ov::TlsContext

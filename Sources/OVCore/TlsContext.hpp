#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

struct ssl_st;

namespace ov {

// The TLS client side of every HTTPS and wss connection of the system. The peer is always
// verified: its chain against the system trust store (OpenSSL's default paths, so SSL_CERT_FILE
// and SSL_CERT_DIR are honoured), and its certificate against the host name that was dialled.
//
// Usage, for any asio::ssl or Beast ssl_stream:
//     auto context = TlsContext::client();
//     beast::ssl_stream<beast::tcp_stream> stream(executor, *context);
//     TlsContext::prepare(stream.native_handle(), host);   // before the handshake
// The context must outlive the stream.
namespace TlsContext {

// A fresh client context: TLS 1.2 or later, verify_peer, the default trust store loaded now.
// Throws boost::system::system_error when OpenSSL cannot set it up.
std::shared_ptr<boost::asio::ssl::context> client();

// Sets the name the certificate must carry and the SNI name for a connection to host: a DNS name
// is checked against the certificate's DNS names and sent as SNI; an IPv4 or IPv6 literal is
// checked against its IP addresses and sends no SNI. Throws boost::system::system_error.
void prepare(ssl_st* connection, std::string_view host);

} // namespace TlsContext
} // namespace ov

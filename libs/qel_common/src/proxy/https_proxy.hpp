// The HTTPS proxy: the HTTP CONNECT exchange inside a TLS session with the proxy, over the
// linked TLS library (with its own fallback chain: certificate checks off, then the system TLS
// client) or over the system TLS client alone. Includes Asio: only transport code includes this.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/handshake.hpp"
#include "proxy/proxy.hpp"

namespace qel::proxy {

// The record texts of the fallback chain.
inline constexpr std::string_view kHttpsProxyFallbackNoChecks =
    "HTTPS proxy connection failed, falling back to the linked TLS library with certificate checks off";
inline constexpr std::string_view kHttpsProxyFallbackSystemTls =
    "HTTPS proxy connection failed, falling back to the system TLS client";
inline constexpr std::string_view kHttpsProxyFailed = "Failed to connect to the HTTPS proxy server: ";
inline constexpr std::string_view kInvalidDnsName = "invalid dns name";

// The system TLS client reports its failures as texts; they carry this status, its general
// protocol-failure code.
inline constexpr std::int32_t kSystemTlsFailureStatus = -9800;

// True for a name the TLS library takes as server name: an IPv4 or IPv6 address literal, or a
// DNS name of letters, digits, '-' and '_' in labels of 1 to 63 characters, at most 253 in all.
bool valid_tls_server_name(std::string_view name);

// Where an HTTPS proxy attempt goes: the proxy, its URL ("https://" and the proxy's target with
// its port, the key of the TLS caches), the local end of every connection the attempt opens, the
// proxy's socket address, and the far end of the tunnel.
struct HttpsProxyRoute {
    ProxyEndpoint endpoint;
    std::string url;
    tcp::Endpoint bind;
    tcp::Endpoint proxy_addr;
    ProxyTarget destination;
};

// One attempt over the linked TLS library.
struct LibraryTlsAttempt {
    HttpsProxyRoute route;
    // An open connection to the proxy; none: the attempt opens one.
    std::optional<boost::asio::ip::tcp::socket> connection;
    // The TLS choice came from the cache: a failure with the certificate choice decided ends the
    // chain with an error record, without the system TLS client.
    bool tls_type_cached = false;
    // true: certificate checks off; false: on; none: on, and not decided yet.
    std::optional<bool> accept_invalid_cert;
    // The certificate choice of the chain's first attempt, for the system TLS client's attempt.
    std::optional<bool> first_accept_invalid_cert;
};

// One attempt over the linked TLS library. On a ProxyError it retries without certificate
// checks on a new connection while `accept_invalid_cert` is undecided, ends with an error record
// when the TLS choice came from the cache, and otherwise tries the system TLS client with
// `first_accept_invalid_cert`. Time-outs and failed connects end the chain at once. A success is
// remembered for the route's URL.
boost::asio::awaitable<TunnelResult> https_proxy_connect_library_tls(LibraryTlsAttempt attempt);

// One attempt over the system TLS client on a connection of its own; no fallback and no record.
// A success is remembered for the route's URL.
boost::asio::awaitable<TunnelResult> https_proxy_connect_system_tls(HttpsProxyRoute route,
                                                                    std::optional<bool> accept_invalid_cert);

}  // namespace qel::proxy

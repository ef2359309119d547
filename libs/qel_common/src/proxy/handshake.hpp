// The steps that turn a parsed proxy setting into a tunnel: the proxy's socket address, the
// TCP connection to it under a deadline, and the HTTP CONNECT and SOCKS5 handshakes over that
// connection. Includes Asio: only transport code should include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/async.hpp"
#include "lib/result.hpp"
#include "proxy/proxy.hpp"
#include "tcp/byte_stream.hpp"
#include "tcp/framed_tcp_stream.hpp"

namespace qel::proxy {

// The operations that complete later take their inputs by value: their frames outlive the call.

// Size of the tunnel stream's read buffer and capacity of its write buffer.
inline constexpr std::size_t kTunnelBufferSize = 8192;
// The longest response header a proxy may send before its empty line.
inline constexpr std::size_t kMaxResponseHeaderLength = 4096;
// Header lines the response parser has room for.
inline constexpr std::size_t kMaxResponseHeaders = 16;
// Default ports of the two HTTP proxy kinds.
inline constexpr std::uint16_t kHttpProxyPort = 80;
inline constexpr std::uint16_t kHttpsProxyPort = 443;

inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kInvalidAddressFormat = "invalid address format";
inline constexpr std::string_view kOverlongDomain = "overlong domain";

// The socket address for an IpSocketAddress.
tcp::Endpoint to_endpoint(const IpSocketAddress& addr);

// The proxy's socket address: the stored one of a SOCKS5 proxy, else `proxy_target` resolved
// with the scheme's default port. The lookup blocks the calling thread.
ProxyResult<tcp::Endpoint> resolve_proxy_address(const ProxyEndpoint& endpoint);

// "host", "host:port", "[v6]" or "[v6]:port" as a socket address; a missing or unreadable port
// is `default_port`. Literal addresses are taken as they are, names looked up (blocking).
ProxyResult<tcp::Endpoint> resolve_host_port(std::string_view text, std::uint16_t default_port);

// A TCP connection to `proxy` from a socket bound to `bind`, with TCP_NODELAY, bounded by the
// endpoint's timeout ("deadline has elapsed"). A connection already made wins over the deadline.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_to_proxy(tcp::Endpoint proxy,
                                                                              tcp::Endpoint bind,
                                                                              ProxyEndpoint endpoint);

// A tunnel stream, or the error of the handshake that should have opened it.
using TunnelResult = Result<std::unique_ptr<tcp::ByteStream>>;

// The HTTP CONNECT exchange over `connection`: on status 200 the buffered tunnel stream, whose
// read buffer holds what the proxy sent after its header. Writes to it go out on flush.
boost::asio::awaitable<ProxyResult<std::unique_ptr<tcp::ByteStream>>> http_proxy_connect(
    std::unique_ptr<tcp::ByteStream> connection, ProxyEndpoint endpoint, ProxyTarget destination);

// The RFC 1928 negotiation over `connection`, with RFC 1929 user name and password
// authentication when `auth` is given, and a CONNECT to `destination` (names resolved by the
// proxy). Reads exactly the reply, so the tunnel's bytes follow untouched.
boost::asio::awaitable<TunnelResult> socks5_connect(std::unique_ptr<tcp::ByteStream> connection,
                                                    ProxyTarget destination,
                                                    std::optional<ProxyAuth> auth);

// A tunnel target text ("a.b.c.d:port", "[v6]:port" or "host:port") as a ProxyTarget, or
// "invalid address format" / "overlong domain".
Result<ProxyTarget> parse_target_text(std::string_view text);

// Parses a complete HTTP/1.x response header; returns the status code, none when the text held
// no status line, or the parser's fault.
struct ParsedStatus {
    std::optional<std::uint16_t> code;
};
ProxyResult<ParsedStatus> parse_response_header(std::string_view text);

}  // namespace qel::proxy

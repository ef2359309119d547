// The direct-or-proxy TCP connect: a framed TCP stream to "host:port", straight to the server or
// through a tunnel of the configured SOCKS5, HTTP or HTTPS proxy. Includes Asio: transport code only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/result.hpp"
#include "stream/transport_stream.hpp"
#include "tcp/framed_tcp_stream.hpp"

namespace qel::socket_client {

inline constexpr std::string_view kPlainHttpsProxy = "Unreachable, TlsType::Plain in HTTPS proxy";

// Connects to `target` (host, ":" and port) with the proxy setting read anew: directly when no
// proxy is set, else through the proxy's tunnel; the result holds a framed TCP stream. The stream reports the local address of its
// socket to the server or, through a proxy, to the proxy. Errors carry their display texts.
boost::asio::awaitable<Result<stream::TransportStream>> connect_tcp_via_proxy(std::string target,
                                                                             std::optional<tcp::Endpoint> local_addr,
                                                                             std::uint64_t ms_timeout);

// Connects to a server address: over WebSocket when the WebSocket endpoint rules turn it into a
// ws:// or wss:// URL, otherwise over TCP (directly or through the proxy) with no local address.
// The error of the connect it ran is passed on; the other kind is never tried.
boost::asio::awaitable<Result<stream::TransportStream>> connect_tcp(std::string target, std::uint64_t ms_timeout);

}  // namespace qel::socket_client

// The direct-or-proxy TCP connect over the proxy handshakes and the framed TCP stream.
#include "socket_client/connect.hpp"

#include <boost/asio/ip/address.hpp>

#include "config/socks.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "proxy/handshake.hpp"
#include "proxy/https_proxy.hpp"
#include "proxy/proxy.hpp"
#include "tls/tls_cache.hpp"
#include "websocket/endpoint.hpp"
#include "websocket/framed_websocket_stream.hpp"

namespace qel::socket_client {

namespace asio = boost::asio;
using qel::tcp::Endpoint;

// Opens a framed connection to a target as a WebSocket, as direct TCP or as TCP through a proxy
// tunnel. connect_tcp chooses between WebSocket and the TCP path by URL prefix.
// connect_tcp_via_proxy reads the proxy setting and, when one is set, parses it, resolves the
// proxy, checks the target, opens a socket and runs the handshake for the proxy's scheme. A step
// that fails ends the connect with its error, so later steps can rely on earlier results. The
// tunnel gets the same framing as a direct connection, so callers handle both alike.
asio::awaitable<Result<stream::TransportStream>> connect_tcp_via_proxy(std::string target,
                                                                      std::optional<Endpoint> local_addr,
                                                                      std::uint64_t ms_timeout) {
    const auto socks = config::get_socks();
    if (!socks) {
        auto direct = co_await tcp::FramedTcpStream::connect(std::move(target), local_addr, ms_timeout);
        if (!direct) co_return std::move(direct).error();
        co_return stream::TransportStream(std::move(direct).value());
    }

    auto parsed = proxy::parse_proxy(socks->proxy, ms_timeout);
    if (!parsed) co_return parsed.error().to_error();
    proxy::ProxyEndpoint endpoint = std::move(parsed).value();
    // Both parts must be set: a username with an empty password leaves the endpoint's auth as
    // parsing made it.
    if (!socks->username.empty() && !socks->password.empty()) {
        proxy::set_proxy_auth(endpoint, socks->username, socks->password);
    }
    TW_TRACE(log::target::proxy, "Connect to proxy server");

    auto resolved = proxy::resolve_proxy_address(endpoint);
    if (!resolved) co_return resolved.error().to_error();
    const Endpoint proxy_addr = *resolved;

    // The target is checked before any connection to the proxy is opened.
    auto destination = proxy::parse_target_text(target);
    if (!destination) co_return std::move(destination).error();

    const Endpoint bind = local_addr ? *local_addr
                                     : (proxy_addr.address().is_v6() ? Endpoint(asio::ip::address_v6::any(), 0)
                                                                     : Endpoint(asio::ip::address_v4::any(), 0));
    auto socket = co_await proxy::connect_to_proxy(proxy_addr, bind, endpoint);
    if (!socket) co_return std::move(socket).error();
    boost::system::error_code ec;
    // Read now because the socket is moved into the handshake below and cannot be asked
    // afterwards.
    const Endpoint local = socket->local_endpoint(ec);
    if (ec) co_return tcp::error_from(ec);

    // Starts as an error, so a scheme that matched no case would end at the check after the switch
    // instead of framing a missing stream.
    proxy::TunnelResult tunnel = Error();
    switch (endpoint.scheme()) {
        case proxy::ProxyScheme::Http: {
            TW_TRACE(log::target::proxy, "Connect to remote http proxy server: {}", tcp::endpoint_text(proxy_addr));
            // Turns the handshake's own error type into the common one. It captures nothing and
            // takes its arguments by value, so the coroutine owns them while it is suspended.
            auto handshake = [](std::unique_ptr<tcp::ByteStream> conn, proxy::ProxyEndpoint ep,
                                proxy::ProxyTarget dest) -> asio::awaitable<proxy::TunnelResult> {
                auto result = co_await proxy::http_proxy_connect(std::move(conn), ep, dest);
                if (!result) co_return result.error().to_error();
                co_return std::move(result).value();
            };
            // The limit covers the handshake alone; the connection to the proxy is already open
            // here.
            tunnel = co_await async::with_timeout(endpoint.ms_timeout,
                                                  handshake(tcp::make_tcp_byte_stream(std::move(*socket)), endpoint,
                                                            *destination));
            break;
        }
        case proxy::ProxyScheme::Https: {
            TW_TRACE(log::target::proxy, "Connect to remote https proxy server: {}", tcp::endpoint_text(proxy_addr));
            // The same text is the key of both cache lookups and travels on in the route.
            const std::string url = "https://" + proxy::proxy_target_with_default_port(endpoint);
            const auto cached = tls::cached_tls_type(url);
            const auto accept_invalid_cert = tls::cached_accept_invalid_cert(url);
            proxy::HttpsProxyRoute route{.endpoint = endpoint,
                                         .url = url,
                                         .bind = bind,
                                         .proxy_addr = proxy_addr,
                                         .destination = *destination};
            // With nothing cached the library TLS goes first; tls_type_cached tells the attempt
            // whether that choice was remembered or only assumed.
            switch (cached.value_or(tls::TlsType::LibraryTls)) {
                case tls::TlsType::Plain: co_return Error(std::string(kPlainHttpsProxy));
                case tls::TlsType::LibraryTls: {
                    // The cached choice is the first attempt's, and the one a later system TLS
                    // attempt of the chain starts again from.
                    proxy::LibraryTlsAttempt attempt{.route = std::move(route),
                                                     .connection = std::move(*socket),
                                                     .tls_type_cached = cached.has_value(),
                                                     .accept_invalid_cert = accept_invalid_cert,
                                                     .first_accept_invalid_cert = accept_invalid_cert};
                    tunnel = co_await proxy::https_proxy_connect_library_tls(std::move(attempt));
                    break;
                }
                case tls::TlsType::SystemTls:
                    // The system client opens its own connection; ours stays open, idle, until
                    // this step ends.
                    tunnel = co_await proxy::https_proxy_connect_system_tls(std::move(route), accept_invalid_cert);
                    break;
            }
            break;
        }
        case proxy::ProxyScheme::Socks5: {
            TW_TRACE(log::target::proxy, "Connect to remote socket5 proxy server: {}", tcp::endpoint_text(proxy_addr));
            tunnel = co_await async::with_timeout(endpoint.ms_timeout,
                                                  proxy::socks5_connect(tcp::make_tcp_byte_stream(std::move(*socket)),
                                                                        *destination,
                                                                        endpoint.auth));
            break;
        }
    }
    if (!tunnel) co_return std::move(tunnel).error();
    co_return stream::TransportStream(tcp::FramedTcpStream::from_stream(std::move(tunnel).value(), local));
}

asio::awaitable<Result<stream::TransportStream>> connect_tcp(std::string target, std::uint64_t ms_timeout) {
    // The result goes into its own string, so when it is no WebSocket URL the TCP path still gets
    // the target exactly as the caller gave it.
    std::string url = websocket::websocket_url_for(target);
    if (url.starts_with("ws://") || url.starts_with("wss://")) {
        auto ws = co_await websocket::connect_websocket(std::move(url), ms_timeout);
        if (!ws) co_return std::move(ws).error();
        co_return stream::TransportStream(std::move(ws).value());
    }
    co_return co_await connect_tcp_via_proxy(std::move(target), std::nullopt, ms_timeout);
}

}  // namespace qel::socket_client

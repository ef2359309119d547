// The proxy-settings query: asks the main IPC channel for the proxy setting and the
// "allow-websocket" option, stores what a trusted server answers, else returns the local values.
// Includes Asio: only IPC code should include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/socks.hpp"
#include "lib/result.hpp"

namespace tarnwick::ipc {

// Time limits of the query's connection attempt and of the wait for its answer.
inline constexpr std::uint64_t kSocksQueryConnectMs = 1000;
inline constexpr std::uint64_t kSocksQueryAnswerMs = 1000;

// The pair the query gives: the proxy setting and the value of "allow-websocket".
struct SocksWsSettings {
    std::optional<qel::config::Socks5Server> proxy;
    std::string allow_websocket;
    bool operator==(const SocksWsSettings&) const = default;
};

// How the request and the answer look as frame bodies (bound to the IPC message model).
struct SocksWsWire {
    // The body of the request: the message SocksWs without payload.
    std::function<qel::Result<std::string>()> request;
    // The payload of an answer that is the message SocksWs with its payload present; none for
    // a body that is not a valid message, another message, or SocksWs without payload.
    std::function<std::optional<SocksWsSettings>(std::span<const std::uint8_t> body)> answer;
};

// Runs the query over `wire`. Never fails: every failure of the exchange, and a server whose
// socket belongs to a user other than this one, root, or the chosen console user, gives
// (get_socks(), get_option("allow-websocket")) and stores nothing.
boost::asio::awaitable<SocksWsSettings> query_socks_ws_over(const SocksWsWire& wire);

// The wire of the IPC message model: SocksWs without payload as the request, SocksWs with its
// payload as the only answer taken.
SocksWsWire socks_ws_data_wire();

// The query of the proxy setting and "allow-websocket" over the main channel, in IPC messages.
boost::asio::awaitable<SocksWsSettings> query_socks_ws();

// True when the peer of the connected socket `fd` runs as the effective user, as root, or as
// `console_user` when given.
bool ipc_peer_trusted(int fd, std::optional<std::uint32_t> console_user);

}  // namespace tarnwick::ipc

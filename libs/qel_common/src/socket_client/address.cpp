// Default and shifted ports of server address texts, with the IPv6 address pattern of the
// WebSocket endpoint rules.
#include "socket_client/address.hpp"

#include <fmt/format.h>

#include "lib/split.hpp"
#include "websocket/endpoint.hpp"

namespace qel::socket_client {

std::string with_default_port(std::string_view address) {
    if (websocket::matches_ipv6_pattern(address)) {
        if (address.starts_with('[')) return std::string(address);
        return fmt::format("[{}]:{}", address, kRendezvousDefaultPort);
    }
    if (address.find(':') != std::string_view::npos) return std::string(address);
    return fmt::format("{}:{}", address, kRendezvousDefaultPort);
}

std::string shift_port(std::string_view address, std::int32_t delta) {
    std::string_view sep;
    if (websocket::matches_ipv6_pattern(address)) {
        if (!address.starts_with('[')) return std::string(address);
        sep = "]:";
    } else if (address.find(':') != std::string_view::npos) {
        sep = ":";
    } else {
        return std::string(address);
    }
    const auto pieces = split_all(address, sep);
    if (pieces.size() != 2) return std::string(address);
    const auto port = websocket::parse_port(pieces[1]);
    if (!port) return std::string(address);
    // Widened so that a port near the top of the 32-bit range cannot overflow.
    const std::int64_t moved = static_cast<std::int64_t>(*port) + delta;
    return fmt::format("{}{}{}", pieces[0], sep, moved);
}

}  // namespace qel::socket_client

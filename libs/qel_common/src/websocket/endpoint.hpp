// WebSocket endpoint rules: which WebSocket URL a server endpoint (host:port) maps to when
// "allow-websocket" is on, and the host/port split those rules use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qel::websocket {

inline constexpr std::string_view kApiServerOption = "api-server";
// Paths of the rendezvous (id) service and of every other (relay) service.
inline constexpr std::string_view kIdPath = "/ws/id";
inline constexpr std::string_view kRelayPath = "/ws/relay";
// Rendezvous port assumed when the server in use yields none.
inline constexpr std::int32_t kDefaultRendezvousPort = 21116;

// The address patterns the rules distinguish IP endpoints with, exactly as the mapping defines
// them (regular-expression syntax).
inline constexpr std::string_view kIpv4Pattern =
    R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)";
inline constexpr std::string_view kIpv6Pattern =
    R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)";

// Whole-text matches of the two patterns. Matched by hand, in linear time and without
// recursion, so long texts cannot exhaust the stack as a backtracking engine would.
bool matches_ipv4_pattern(std::string_view text);
bool matches_ipv6_pattern(std::string_view text);

// A decimal port as a signed 32-bit integer ("+" allowed), counted only when above 0.
std::optional<std::int32_t> parse_port(std::string_view text);

// (host, port) of "host:port" or "[v6]:port" (brackets kept in the host); none for a bare host,
// a bare IPv6 address, more than one colon outside brackets, or a port not above 0.
std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view text);

// The WebSocket URL for a server endpoint, or the endpoint unchanged when "allow-websocket" is
// not exactly "Y" or no rule applies. Reads the options and the rendezvous server at every call.
std::string websocket_url_for(std::string_view endpoint);

}  // namespace qel::websocket

// The option that sends connections through WebSocket endpoints, and the rule it sets with the
// proxy setting for when a connection may go out directly.
#pragma once

#include <string_view>

namespace qel::config {

// Exactly "Y": connections go through the WebSocket endpoints; any other value leaves them direct.
inline constexpr std::string_view kAllowWebsocketOption = "allow-websocket";

// True when no proxy is in effect and "allow-websocket" is not exactly "Y". Reads both at
// every call.
bool direct_connection_allowed();

}  // namespace qel::config

// Server address texts: the rendezvous default port added where a port is missing, and a
// neighbouring address with the port moved by a number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::socket_client {

// The rendezvous server's port, added to an address that names none.
inline constexpr std::int32_t kRendezvousDefaultPort = 21116;

// `address` with ":21116" added when it has no port; a bare IPv6 address also gets brackets.
// Texts it cannot read come back unchanged.
std::string with_default_port(std::string_view address);

// `address` with its port moved by `delta` ("server:21116", -1 gives "server:21115"). A bare
// IPv6 address, a text without exactly one port separator, or a port not above 0 comes back
// unchanged. The new port is not checked against the port range.
std::string shift_port(std::string_view address, std::int32_t delta);

}  // namespace qel::socket_client

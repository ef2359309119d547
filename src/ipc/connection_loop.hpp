// The connection loop: one admitted IPC connection served from its first message to its end.
// Includes Asio: only the service start and IPC code should include this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ipc/connection.hpp"

namespace tarnwick::ipc {

// Reads one message at a time and waits for the handler before reading the next, letting the
// runtime's other work run before each read. On
// "_service" only SyncConfig passes: another message is logged as rejected and ends the
// connection, a frame that is no valid message ends it silently. Elsewhere every message goes
// to the handler and invalid frames are skipped. Nothing is ever sent from here.
boost::asio::awaitable<void> serve_ipc_connection(IpcConnection conn, std::string postfix);

// The peer's effective user id of a Unix-domain socket; none when it cannot be asked.
std::optional<std::uint32_t> peer_uid(int fd);

// The rejection record's forms: "Discriminant(7)", "Some(501)" / "None".
std::string data_kind_text(std::size_t variant_index);
std::string peer_uid_text(const std::optional<std::uint32_t>& uid);

}  // namespace tarnwick::ipc

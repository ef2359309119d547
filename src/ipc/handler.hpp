// The request handler: what the process does with one message a connection delivered.
// Includes Asio: only IPC code should include this header.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ipc/connection.hpp"
#include "ipc/message/data.hpp"

namespace tarnwick::ipc {

// Handles one message (taken by reference: g++ 12 mishandles by-value coroutine arguments
// that are temporaries) and writes at most one reply, of the request's own variant, on `conn`.
// Configuration items and pushes, options, the proxy setting, key confirmation, switching
// sides, trusted devices, the hardware-codec configuration and its check, queries of the
// connection lists, and Close, which ends the process. Variants without an arm are dropped
// without effect. Never fails: a reply that cannot be written is reported and the arm goes on.
boost::asio::awaitable<void> handle_ipc_request(Data& message, IpcConnection& conn);

}  // namespace tarnwick::ipc

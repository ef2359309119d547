// The request handler: what the service does with one message a connection delivered.
// Includes Asio: only IPC code should include this header.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ipc/connection.hpp"
#include "ipc/message/data.hpp"

namespace tarnwick::ipc {

// Handles one message (taken by reference: g++ 12 mishandles by-value coroutine arguments
// that are temporaries); writes at most one reply on `conn`. Failures are only logged.
// Configuration sync: a push (SyncConfig with both documents) is applied, acknowledged with
// SyncConfig without payload and followed by the restart checks; SyncConfig without payload
// is answered with the service's own documents. Other messages are not handled here yet.
boost::asio::awaitable<void> handle_ipc_request(Data& message, IpcConnection& conn);

}  // namespace tarnwick::ipc

// The IPC server of one postfix: listener creation with its socket directory, previous-instance
// probe and pid file, and the accept loop with peer authorisation on protected postfixes.
// Includes Asio: only the service start and IPC code should include this header.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "ipc/connection.hpp"
#include "ipc/fs/unique_fd.hpp"
#include "lib/result.hpp"

namespace tarnwick::ipc {

// Backlog of the listening socket.
inline constexpr int kListenBacklog = 1024;
// Pause after a failed accept, so a persistent failure (no descriptors left) cannot spin.
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// "_service" exactly, or at least eight bytes beginning with "_uinput_" (bytewise).
bool is_protected_postfix(std::string_view postfix);

// The bound, listening socket with its path. While it lives it also holds the instance lock
// on the pid file. Dropping it closes the socket and leaves the socket file.
struct IpcListener {
    boost::asio::local::stream_protocol::acceptor acceptor;
    std::string path;
    fs::UniqueFd instance_lock;
};

// Creates the listening socket of `postfix` on the current executor.
boost::asio::awaitable<qel::Result<IpcListener>> create_ipc_listener(std::string postfix);

// What runs each admitted connection, as a detached task of its own.
using ConnectionTask = std::function<boost::asio::awaitable<void>(IpcConnection, std::string postfix)>;

// Serves `postfix` for ever; completes only with the error of a failed listener creation.
// Every admitted connection gets `send_stall_limit` as the stall limit of its sends.
boost::asio::awaitable<qel::Error> serve_ipc(std::string postfix, ConnectionTask task,
                                             std::chrono::milliseconds send_stall_limit = kIpcSendStallLimit);

}  // namespace tarnwick::ipc

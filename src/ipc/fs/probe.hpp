// Liveness probe of an IPC socket: does a live server of ours still answer on it?
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::ipc::fs {

// Time limit of the probe's connect and of its wait for the answer.
inline constexpr std::uint64_t kProbeTimeoutMs = 1000;

// True when a server answers on the socket of `postfix`. The server must run as this user
// or as root, so a socket planted by another user never counts as live. On "_service" the
// server must also answer a configuration request with both documents. Never fails.
boost::asio::awaitable<bool> probe_ipc_socket(std::string postfix);

// As above for the socket at `path`, which stands for the socket of `postfix`.
boost::asio::awaitable<bool> probe_ipc_socket_at(std::string postfix, std::string path);

}  // namespace tarnwick::ipc::fs

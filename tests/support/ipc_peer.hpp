// Peer processes for IPC server tests: a child that connects to a socket, sends one byte and
// reports how the server treated the connection through its exit status.
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

namespace qel::test {

// Exit statuses of a peer process.
inline constexpr int kPeerClosed = 0;          // end of stream: the server closed after reading
inline constexpr int kPeerReset = 10;          // reset: the server closed with our byte unread
inline constexpr int kPeerGotData = 20;        // the server sent at least one byte
inline constexpr int kPeerConnectFailed = 3;

// Environment variable that turns a test binary started as a peer into one.
inline constexpr const char* kPeerEnv = "TW_TEST_IPC_PEER";

// Body of a peer: connect to `socket_path`, send one byte, read until end or error.
int run_ipc_peer(const std::string& socket_path);

// Runs the peer and exits when the binary was started with kPeerEnv; returns otherwise.
void run_ipc_peer_role_if_requested();

// A forked copy of this process as peer, optionally after dropping to another user.
pid_t spawn_forked_peer(const std::string& socket_path, std::optional<uid_t> drop_to = std::nullopt);

// Starts `executable` (a copy or link of the test binary) as peer.
pid_t spawn_exec_peer(const std::string& executable, const std::string& socket_path);

// Waits for the child and gives its exit status (-1 when it did not exit normally).
int wait_exit_status(pid_t pid);

// The canonical path of the running test binary.
std::string test_binary_path();

// True when this process has CAP_SYS_PTRACE (needed to read another user's /proc/PID/exe).
bool has_sys_ptrace();

}  // namespace qel::test

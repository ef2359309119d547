// The pauses and the end of a closing process: the runtime's sleep, the application object's
// termination, the main socket entry's removal and the process end, with its test seam.
// Includes Asio's awaitable: only IPC code should include this header.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::ipc {

// Waits on the current runtime's timer; other tasks run meanwhile. A negative, not-a-number
// or too large value stops the process.
boost::asio::awaitable<void> sleep_seconds(float seconds);

// Sends "terminate:" to the shared application object; an exception from it stops the process.
void terminate_application();

// Removes the main channel's socket entry through its directory, opened without following a
// link, and only when the directory belongs to the effective user; once it is gone, gives up the
// instance lock of its pid file (the file stays as it is). Failures are ignored.
void remove_main_socket_entry();

// How long a closing process waits for a key-pair store still running.
inline constexpr std::chrono::milliseconds kKeyPairStoreWaitAtExit{3000};

// Ends the process with `status` once pending key-pair stores finished (kKeyPairStoreWaitAtExit
// at most): without running static destructors, which threads still running may be using.
// Returns only when a test replaced the ending.
void end_process(int status);

namespace detail {
// Tests only: the process end receives the exit status; an empty function restores the real one.
void set_process_end(std::function<void(int status)> end);
}  // namespace detail

}  // namespace tarnwick::ipc

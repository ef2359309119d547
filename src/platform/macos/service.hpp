// The service start: logging who the service runs as, then the "_service" IPC server on a
// single-threaded runtime on the calling thread.
#pragma once

#include <string_view>

#include "config/paths.hpp"
#include "lib/result.hpp"

namespace tarnwick::platform::macos {

// Logs "Username: " + the login name (looked up only when info records are written), runs
// the IPC server of `postfix` ("_service" for the service) and logs
// "Failed to start ipc_service: " + the error when it cannot start. Returns only then.
void run_service(std::string_view postfix = qel::config::service_postfix);

// Runs the IPC server of `postfix` on a single-threaded runtime on the calling thread, every
// admitted connection served by the connection loop. Returns only with the error of a failed
// listener creation; open connections are dropped on return. A runtime that cannot be built
// stops the process with "Failed building the Runtime: " + the error.
qel::Result<void> start_ipc_server(std::string_view postfix);

}  // namespace tarnwick::platform::macos

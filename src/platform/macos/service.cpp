// Service start: the user-name record, the runtime on the main thread and the IPC server.
#include "platform/macos/service.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ipc/user_name.hpp"
#include "config/paths.hpp"
#include "ipc/connection_loop.hpp"
#include "ipc/server.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"

namespace tarnwick::platform::macos {

namespace {

namespace asio = boost::asio;
namespace target = qel::log::target;

// One thread runs everything: the server, every connection task and every timer. An
// io_context has no blocking-thread pool and no tuning of events per poll or of scheduler ticks
// between polls: its reactor hands over every ready event at each poll, and timers always run.
constexpr int kRuntimeConcurrencyHint = 1;

[[noreturn]] void fatal_runtime_error(const char* what) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

qel::Result<void> start_ipc_server(std::string_view postfix) {
    std::unique_ptr<asio::io_context> runtime;
    try {
        runtime = std::make_unique<asio::io_context>(kRuntimeConcurrencyHint);
    } catch (const std::exception& e) {
        fatal_runtime_error(e.what());
    }
    std::optional<qel::Error> failure;
    asio::co_spawn(*runtime, ipc::serve_ipc(std::string(postfix), ipc::serve_ipc_connection),
                   [&failure](const std::exception_ptr& thrown, qel::Error error) {
                       if (thrown) {
                           try {
                               std::rethrow_exception(thrown);
                           } catch (const std::exception& e) {
                               failure.emplace(e.what());
                           } catch (...) {
                               failure.emplace("unknown failure");
                           }
                           return;
                       }
                       failure.emplace(std::move(error));
                   });
    while (!failure) {
        if (runtime->run_one() == 0) break;  // nothing left to run: cannot happen while serving
    }
    // Destroying the runtime drops every connection task still on it, closing their sockets.
    runtime.reset();
    if (!failure) return qel::Error("the IPC server stopped");
    return std::move(*failure);
}

void run_service(std::string_view postfix) {
    if (qel::log::enabled(qel::log::Level::Info, target::platform_macos)) {
        TW_INFO(target::platform_macos, "Username: {}", current_user_name());
    }
    qel::Result<void> served = start_ipc_server(postfix);
    if (!served) {
        TW_ERROR(target::platform_macos, "Failed to start ipc_service: {}", served.error().text);
    }
}

}  // namespace tarnwick::platform::macos

// The single-threaded runtime each network-probe thread builds for one piece of work, and the
// fatal error when none can be built. Includes Asio: only the probes include this header.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/log.hpp"
#include "lib/log_targets.hpp"

namespace tarnwick::common {

inline constexpr const char* kRuntimeBuildFailed = "Failed building the Runtime";

// Ends the process: a probe thread without a runtime cannot do anything sensible.
[[noreturn]] inline void fatal_runtime_failure() {
    std::fprintf(stderr, "%s\n", kRuntimeBuildFailed);
    std::abort();
}

// Builds a runtime on the calling thread, runs `work` on it to completion and drops the
// runtime. An exception that ends `work` is thrown again here.
inline void run_on_own_runtime(boost::asio::awaitable<void> work) {
    std::optional<boost::asio::io_context> runtime;
    try {
        runtime.emplace(1);
    } catch (const std::exception&) {
        fatal_runtime_failure();
    }
    std::exception_ptr failure;
    boost::asio::co_spawn(*runtime, std::move(work), [&](std::exception_ptr e) { failure = e; });
    runtime->run();
    if (failure) std::rethrow_exception(failure);
}

// The same, handing back what `work` gave.
template <class T>
T run_on_own_runtime(boost::asio::awaitable<T> work) {
    std::optional<T> out;
    run_on_own_runtime([&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(work)); }());
    return std::move(*out);
}

// Runs the body of a probe thread. An exception that ends it (an allocation or socket failure
// deep inside a probe) ends that thread alone with an error record, never the whole service.
template <class Body>
void run_probe_thread(const char* name, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& e) {
        TW_ERROR(qel::log::target::common, "{} thread ended by an exception: {}", name, e.what());
    } catch (...) {
        TW_ERROR(qel::log::target::common, "{} thread ended by an exception", name);
    }
}

}  // namespace tarnwick::common

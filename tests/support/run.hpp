// Drives a coroutine to its end from a plain (non-coroutine) test body.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qel::test {

namespace detail {

// What a spawned task left behind: its value (or that it ended, for void) or its exception.
template <class T>
struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done() const { return value.has_value() || error != nullptr; }
};

// Runs `work` to its end and stores its value. A task of its own, so the value need not be
// default-constructible (co_spawn's value handler would need that).
template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> work, Outcome<T>& out) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        out.value.emplace(true);
    } else {
        out.value.emplace(co_await std::move(work));
    }
}

template <class T>
void spawn_into(boost::asio::io_context& io, boost::asio::awaitable<T> work, Outcome<T>& out) {
    boost::asio::co_spawn(io, store_into(std::move(work), out), [&out](std::exception_ptr e) {
        if (e) out.error = e;
    });
}

template <class T>
T take(Outcome<T>& out) {
    if (out.error) std::rethrow_exception(out.error);
    if (!out.done()) throw std::logic_error("the coroutine ran out of work before it finished");
    if constexpr (!std::is_void_v<T>) return std::move(*out.value);
}

}  // namespace detail

// Runs `work` on `io`, which its sockets and timers may be bound to, until `work` itself has
// finished, and gives its result (an exception it threw is rethrown here). Other tasks on `io`
// keep whatever they still have pending; they go on at the next run of `io`.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    detail::Outcome<T> out;
    io.restart();
    detail::spawn_into(io, std::move(work), out);
    while (!out.done() && io.run_one() != 0) {
    }
    return detail::take(out);
}

// Runs `work` on an io_context of its own until it and every task it started have ended.
template <class T>
T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    detail::Outcome<T> out;
    detail::spawn_into(io, std::move(work), out);
    io.run();
    return detail::take(out);
}

}  // namespace qel::test

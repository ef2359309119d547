// What the coroutines of the transport, proxy and IPC code share: the completion token that
// hands errors back as values, deadlines made from millisecond time limits, the time limit of an
// operation, and a timer used as a wake-up signal. Includes Asio's awaitable, timer and
// awaitable operators: only asynchronous code should include this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/result.hpp"

namespace qel::async {

using Clock = std::chrono::steady_clock;

// A deadline further off than the clock can hold is taken as this far.
inline constexpr std::chrono::hours kFarDeadline{24 * 365 * 30};

// The error of an operation whose time limit passed before it finished.
inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";

// Completion token for `co_await`: the operation's error code and results come back as a tuple
// (so failures are values to pass up, never exceptions), and the awaitable `||` operator can
// race the operation against a timer.
inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

// Now plus `timeout_ms` on the monotonic clock; now plus kFarDeadline when that sum cannot be
// represented.
inline Clock::time_point deadline_after(std::uint64_t timeout_ms) {
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (timeout_ms >= static_cast<std::uint64_t>(room.count())) return now + kFarDeadline;
    return now + std::chrono::milliseconds(timeout_ms);
}

// Runs `work` until it finishes or `deadline` passes, whichever comes first; none when the
// deadline came first, and `work` is then abandoned (cancelled, and what it owns released).
template <class T>
boost::asio::awaitable<std::optional<T>> before_deadline(boost::asio::awaitable<T> work, Clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    auto outcome = co_await (std::move(work) || timer.async_wait(kAwait));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

// Runs `work` under a deadline of `timeout_ms` from now; when the deadline passes first `work`
// is abandoned and the result is the error "deadline has elapsed".
template <class T>
boost::asio::awaitable<Result<T>> with_timeout(std::uint64_t timeout_ms, boost::asio::awaitable<Result<T>> work) {
    auto done = co_await before_deadline(std::move(work), deadline_after(timeout_ms));
    if (!done) co_return Error(std::string(kDeadlineElapsed));
    co_return std::move(*done);
}

// A timer used as a wake-up signal: a waiter sets it to expire never and waits on it, and
// whoever has news for the waiter cancels it, which ends the wait at once.
class WakeSignal {
public:
    explicit WakeSignal(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    // Waits for the next wake(); every earlier wake is forgotten.
    auto wait() {
        timer_.expires_at(boost::asio::steady_timer::time_point::max());
        return timer_.async_wait(kAwait);
    }
    // Lets one pass through the runtime go by: the wait ends after what is already queued ran.
    auto yield() {
        timer_.expires_at(boost::asio::steady_timer::time_point::min());
        return timer_.async_wait(kAwait);
    }
    // Ends the wait in progress, if any.
    void wake() { timer_.cancel(); }
    boost::asio::any_io_executor get_executor() { return timer_.get_executor(); }

private:
    boost::asio::steady_timer timer_;
};

}  // namespace qel::async

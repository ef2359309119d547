// What the coroutines of the transport, proxy and IPC code share: the completion token that
// hands errors back as values, and deadlines made from millisecond time limits. Includes only
// the two small Asio headers of the token; only asynchronous code should include this header.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel::async {

using Clock = std::chrono::steady_clock;

// A deadline further off than the clock can hold is taken as this far.
inline constexpr std::chrono::hours kFarDeadline{24 * 365 * 30};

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

}  // namespace qel::async

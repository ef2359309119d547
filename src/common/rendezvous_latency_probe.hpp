// The latency test's steps with their clock made explicit, so tests can read elapsed times of
// their own. Includes Asio: only the probe and its tests include this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::common {

// How long the connect to one server may take.
inline constexpr std::uint64_t kLatencyConnectTimeoutMs = 18000;

using LatencyClock = std::chrono::steady_clock;
using LatencyNow = std::function<LatencyClock::time_point()>;

// Measures every configured server at the same time (nothing when fewer than two are listed),
// each result reported as soon as it is known, and empties the latency table at the end.
boost::asio::awaitable<void> test_rendezvous_latency(LatencyNow now);

// Times one connect to `server` (the default port added when it has none) and reports it under
// the server text as listed: whole microseconds, -1 when the connect failed, 0 when the clock
// went backwards.
boost::asio::awaitable<void> measure_server_latency(std::string server, LatencyNow now);

}  // namespace tarnwick::common

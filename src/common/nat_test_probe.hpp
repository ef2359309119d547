// The NAT-type test's steps with their clock and back-off sleep made explicit, so tests can run
// the retry schedule in virtual time. Includes Asio: only the probe and its tests include this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/result.hpp"
#include "rendezvous/messages.hpp"
#include "stream/transport_stream.hpp"

namespace tarnwick::common {

// How long one connect and one wait for an answer frame may take.
inline constexpr std::uint64_t kNatTestTimeoutMs = 18000;
// The back-off between attempts grows as 2 * delay + 1 seconds up to this many.
inline constexpr std::uint64_t kNatTestMaxDelaySecs = 300;
// A receive reads at most this many frames, so at most one key-exchange frame is passed over.
inline constexpr int kReceiveTries = 2;

inline constexpr std::string_view kLocalIpAddrOption = "local-ip-addr";
inline constexpr std::string_view kRendezvousServersOption = "rendezvous-servers";

// NatType numbers of the rendezvous protocol.
inline constexpr std::int32_t kNatAsymmetric = 1;
inline constexpr std::int32_t kNatSymmetric = 2;

using ProbeClock = std::chrono::steady_clock;

struct NatTestSeams {
    // Blocks the thread for the back-off delay (not cut short by signals).
    std::function<void(std::chrono::seconds)> sleep;
    // The monotonic clock the elapsed time of a test is read from.
    std::function<ProbeClock::time_point()> now;
};

// The real sleep and the steady clock.
NatTestSeams default_nat_test_seams();

// True while a NAT-test thread is at work; lets only one run at a time.
std::atomic<bool>& nat_test_running();

// The thread body with its seams: the single-instance check, the proxy-settings query, then
// either SYMMETRIC at once (proxy or WebSocket in use) or attempts with back-off until a type
// is stored.
void run_nat_test_thread(const NatTestSeams& seams);

// One test against the rendezvous server in use and the port below it, from one local port.
// True when a NAT type was determined and stored; an error when a connect or send failed.
boost::asio::awaitable<qel::Result<bool>> test_nat_type(std::function<ProbeClock::time_point()> now);

// The next rendezvous message on `stream` within `timeout_ms` (18000 when none) per try,
// passing over one key-exchange message; none for every failure.
boost::asio::awaitable<std::optional<qel::rendezvous::RendezvousMessage>> receive_rendezvous_message(
    qel::stream::TransportStream& stream, std::optional<std::uint64_t> timeout_ms);

}  // namespace tarnwick::common

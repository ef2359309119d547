// The public IPv6 probe's steps as coroutines over an explicit set of servers, slot and
// clock, so tests can point them at their own STUN responders. Includes Asio: only the probe
// and its tests include this.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/public_ipv6.hpp"
#include "lib/result.hpp"
#include "proxy/proxy.hpp"

namespace tarnwick::common {

inline constexpr std::string_view kFailedToResolveStunIpv6 = "Failed to resolve STUN ipv6 server address: ";
inline constexpr std::string_view kNonIpv6Address = "STUN server returned non-IPv6 address: ";
inline constexpr std::string_view kStunTimedOut = "STUN binding request timed out";
inline constexpr std::string_view kStunCancelled = "STUN binding request abandoned";
// Names this client in the SOFTWARE attribute of its requests.
inline constexpr std::string_view kStunSoftware = "tarnwick service";

// How one binding exchange paces itself.
struct StunTimings {
    // A request is sent again after this long without an answer.
    std::chrono::milliseconds resend_interval{1000};
    // The exchange gives up this long after its first request.
    std::chrono::milliseconds give_up_after{10000};
};

// Everything one probe works with; the default is the process's own.
struct ProbeSettings {
    std::vector<std::string> servers;
    StunTimings timings;
    PublicIpv6State* state = nullptr;
    std::function<PublicIpv6State::Clock::time_point()> now;
};

// The built-in servers, the slot of the process and the steady clock.
ProbeSettings default_probe_settings();

// One successful STUN query: the server asked and the address it reported.
struct StunAnswer {
    std::string server;
    qel::proxy::IpSocketAddress address;
};

// The STUN check that a probe started; `wait` completes when it has finished.
class ProbeTask {
public:
    struct State;
    explicit ProbeTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
    boost::asio::awaitable<void> wait();

private:
    std::shared_ptr<State> state_;
};

// Resolves host:port with the system resolver (blocking) and gives its first IPv6 address.
qel::Result<qel::proxy::IpSocketAddress> resolve_first_ipv6(const std::string& server);

// Runs one probe on its own single-threaded runtime; the process ends with
// "Failed building the Runtime" when none can be built.
void run_public_ipv6_probe(ProbeSettings settings);

boost::asio::awaitable<void> public_ipv6_task(ProbeSettings settings);
// Skips (none) when the interval has not passed; otherwise runs the local check and starts
// the STUN check, whose task it returns.
boost::asio::awaitable<std::optional<ProbeTask>> find_public_ipv6(ProbeSettings settings);
boost::asio::awaitable<void> probe_public_ipv6(ProbeSettings settings);
boost::asio::awaitable<qel::Result<StunAnswer>> query_stun_ipv6(std::string server, StunTimings timings);

}  // namespace tarnwick::common

// The public IPv6 probe's process-wide slot and the probe thread's entry point.
#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "proxy/proxy.hpp"

namespace tarnwick::common {

// A probe runs at most once within this many whole seconds of the previous one.
inline constexpr std::int64_t kPublicIpv6ProbeIntervalSecs = 60;

// The public IPv6 address (port 0) and when the last probe ran.
class PublicIpv6State {
public:
    using Clock = std::chrono::steady_clock;

    struct Snapshot {
        std::optional<qel::proxy::IpSocketAddress> address;
        std::optional<Clock::time_point> last_probe;
    };

    // True, with `now` recorded as the time of the last probe, unless a probe ran less than
    // kPublicIpv6ProbeIntervalSecs whole seconds before `now` (a `now` before it counts as 0).
    bool begin_probe(Clock::time_point now);
    // Stores `address` with its port set to 0.
    void store(qel::proxy::IpSocketAddress address);
    Snapshot snapshot() const;

private:
    mutable std::mutex mutex_;
    Snapshot value_;
};

// The process-wide slot, created empty on first use.
PublicIpv6State& public_ipv6_state();

// The built-in STUN servers (host:port), from the build settings; the first one is also the
// destination of the local source-address check.
const std::array<std::string_view, 3>& stun_ipv6_servers();

// Body of the probe thread: a single-threaded runtime running one probe to its end.
void public_ipv6_thread();

}  // namespace tarnwick::common

// Starting the network probes when a change switches between direct and proxied connections,
// and the NAT-type test that one of them runs.
#pragma once

namespace tarnwick::common {

// Recomputes whether a direct connection is usable (no proxy and "allow-websocket" not "Y")
// and starts the probe threads only when that differs from `was_direct`. Returns at once.
void start_network_probes_on_change(bool was_direct);

// Starts two detached threads: the public IPv6 probe, then the NAT-type test.
void spawn_network_probe_threads();

// Body of the NAT-type test thread; at most one runs at a time.
void nat_test_thread();

}  // namespace tarnwick::common

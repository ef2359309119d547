// How the request handler starts the network probes. The probes live outside the IPC core: the
// service's start-up registers them here, and the handler reaches them only through this.
#pragma once

#include <functional>

namespace tarnwick::ipc {

// The probes the handler starts, as registered at start-up.
struct NetworkProbes {
    // Starts the probe threads after a change when the direct-connection answer differs from
    // `was_direct`; returns at once. May throw std::system_error when a thread cannot be made.
    std::function<void(bool was_direct)> start_after_change;
    // Body of the rendezvous-server latency test's own thread.
    std::function<void()> latency_test;
};

// Registers the probes; called once at start-up, before any connection is served.
void register_network_probes(NetworkProbes probes);

// Runs the registered start_after_change with `was_direct`. A thread that cannot be created is
// logged ("failed to spawn thread: ...") and the change stays as it is; without a registered
// starter an error record says so.
void start_network_probes_after_change(bool was_direct);

// Starts the registered latency test on a detached thread of its own. A thread that cannot be
// created is logged and the request dropped; without a registered test an error record says so.
void spawn_rendezvous_latency_test();

namespace detail {
// Tests only: in place of what is registered, the probe starter receives what
// start_network_probes_after_change is given, and the latency test is the body its thread runs.
// Empty functions restore the registered ones.
void set_probe_starter(std::function<void(bool was_direct)> starter);
void set_latency_test(std::function<void()> body);
}  // namespace detail

}  // namespace tarnwick::ipc

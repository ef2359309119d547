// The registered network probes, the test seams in front of them, and their thread starts.
#include "ipc/probe_starter.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include "lib/log.hpp"
#include "lib/log_targets.hpp"

namespace tarnwick::ipc {

namespace {

namespace target = qel::log::target;

// Keeps two sets of probe functions behind one mutex, the registered ones and the test ones, and
// runs whichever applies. A start copies its function out under the lock and calls it after the
// lock is released, so a probe may take long or call a setter here without a deadlock.
struct Probes {
    std::mutex mutex;
    NetworkProbes registered;
    NetworkProbes for_testing;
};

Probes& probes() {
    static Probes p;
    return p;
}

// The test seam's function when set, else the registered one.
template <class F>
F current(F NetworkProbes::*member) {
    Probes& p = probes();
    std::lock_guard lock(p.mutex);
    // The choice is made per function: with just a latency test set for testing,
    // start_after_change still comes from the registered set.
    return p.for_testing.*member ? p.for_testing.*member : p.registered.*member;
}

void log_spawn_failure(const std::system_error& e) { TW_ERROR(target::ipc, "failed to spawn thread: {}", e.what()); }

}  // namespace

void register_network_probes(NetworkProbes registered) {
    Probes& p = probes();
    std::lock_guard lock(p.mutex);
    p.registered = std::move(registered);
}

void start_network_probes_after_change(bool was_direct) {
    const std::function<void(bool)> starter = current(&NetworkProbes::start_after_change);
    if (!starter) {
        TW_ERROR(target::ipc, "no network probe starter is registered");
        return;
    }
    try {
        // Only std::system_error is caught; another exception from the starter reaches the caller.
        starter(was_direct);
    } catch (const std::system_error& e) {
        log_spawn_failure(e);
    }
}

void spawn_rendezvous_latency_test() {
    std::function<void()> body = current(&NetworkProbes::latency_test);
    if (!body) {
        TW_ERROR(target::ipc, "no rendezvous latency test is registered");
        return;
    }
    try {
        // The catch covers thread creation alone: an exception that escapes the body on the new
        // thread ends the process.
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        log_spawn_failure(e);
    }
}

namespace detail {

void set_probe_starter(std::function<void(bool)> starter) {
    Probes& p = probes();
    std::lock_guard lock(p.mutex);
    p.for_testing.start_after_change = std::move(starter);
}

void set_latency_test(std::function<void()> body) {
    Probes& p = probes();
    std::lock_guard lock(p.mutex);
    p.for_testing.latency_test = std::move(body);
}

}  // namespace detail

}  // namespace tarnwick::ipc

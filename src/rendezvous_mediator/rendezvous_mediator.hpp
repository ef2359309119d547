// Rendezvous restart requests: two process-wide flags that a configuration change sets and that
// a rendezvous client would watch. Nothing in this service reads or clears them.
#pragma once

#include <atomic>

namespace tarnwick::rendezvous_mediator {

// Always set together, the first before the second.
struct RendezvousRestartFlags {
    std::atomic<bool> first{false};
    std::atomic<bool> second{false};
};
RendezvousRestartFlags& rendezvous_restart_flags();

// Sets both flags (sequentially consistent exchanges) and logs "server restart".
void restart_rendezvous();

namespace detail {
// Tests only: both flags back to false, as at process start.
void reset_restart_flags_for_testing();
}  // namespace detail

}  // namespace tarnwick::rendezvous_mediator

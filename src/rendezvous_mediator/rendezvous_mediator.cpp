// The process-wide rendezvous restart flags and the request that sets them.
#include "rendezvous_mediator/rendezvous_mediator.hpp"

#include "lib/log.hpp"
#include "lib/log_targets.hpp"

namespace tarnwick::rendezvous_mediator {

RendezvousRestartFlags& rendezvous_restart_flags() {
    static RendezvousRestartFlags flags;
    return flags;
}

void restart_rendezvous() {
    RendezvousRestartFlags& flags = rendezvous_restart_flags();
    flags.first.exchange(true);
    flags.second.exchange(true);
    TW_INFO(qel::log::target::rendezvous_mediator, "server restart");
}

namespace detail {
void reset_restart_flags_for_testing() {
    rendezvous_restart_flags().first.store(false);
    rendezvous_restart_flags().second.store(false);
}
}  // namespace detail

}  // namespace tarnwick::rendezvous_mediator

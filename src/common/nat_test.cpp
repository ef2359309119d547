// Network-probe starts and the NAT-type test thread.
#include "common/nat_test.hpp"

#include <thread>

#include "common/public_ipv6.hpp"
#include "config/options.hpp"
#include "config/socks.hpp"

namespace tarnwick::common {

namespace {

bool direct_connection_usable() {
    if (qel::config::get_socks()) return false;
    return qel::config::get_option("allow-websocket") != "Y";
}

}  // namespace

void start_network_probes_on_change(bool was_direct) {
    if (direct_connection_usable() != was_direct) spawn_network_probe_threads();
}

void spawn_network_probe_threads() {
    std::thread(public_ipv6_thread).detach();
    std::thread(nat_test_thread).detach();
}

void nat_test_thread() {}

}  // namespace tarnwick::common

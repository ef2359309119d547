// The rendezvous-server latency test: one concurrent connect per configured server on the
// thread's own runtime, each timed and reported to the configuration store.
#include "common/rendezvous_latency.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/probe_runtime.hpp"
#include "common/rendezvous_latency_probe.hpp"
#include "config/rendezvous.hpp"
#include "socket_client/address.hpp"
#include "socket_client/connect.hpp"

namespace tarnwick::common {

namespace asio = boost::asio;

void rendezvous_latency_thread() {
    run_probe_thread("rendezvous latency",
                     [] { run_on_own_runtime(test_rendezvous_latency([] { return LatencyClock::now(); })); });
}

asio::awaitable<void> test_rendezvous_latency(LatencyNow now) {
    const auto servers = qel::config::get_rendezvous_servers();
    if (servers.size() < 2) co_return;

    // The measurements run as tasks of their own; the last one to finish wakes this one.
    struct Pending {
        explicit Pending(asio::any_io_executor ex, std::size_t n) : done(ex, asio::steady_timer::time_point::max()), left(n) {}
        asio::steady_timer done;
        std::size_t left;
    };
    auto executor = co_await asio::this_coro::executor;
    auto pending = std::make_shared<Pending>(executor, servers.size());
    for (const auto& server : servers) {
        asio::co_spawn(executor, measure_server_latency(server, now), [pending](std::exception_ptr) {
            if (--pending->left == 0) pending->done.cancel();
        });
    }
    while (pending->left != 0) co_await pending->done.async_wait(asio::as_tuple(asio::use_awaitable));
    qel::config::reset_server_latencies();
}

asio::awaitable<void> measure_server_latency(std::string server, LatencyNow now) {
    const auto start = now();
    std::int64_t latency = -1;
    {
        auto connected = co_await qel::socket_client::connect_tcp(qel::socket_client::with_default_port(server),
                                                                  kLatencyConnectTimeoutMs);
        if (connected) {
            // Closed before the clock is read, so the time covers the connect only.
            { auto stream = std::move(connected).value(); }
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now() - start).count();
            latency = elapsed > 0 ? elapsed : 0;
        }
    }
    qel::config::update_server_latency(server, latency);
}

}  // namespace tarnwick::common

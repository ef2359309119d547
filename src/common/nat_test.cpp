// Network-probe starts and the NAT-type test: two connections from one local port to the
// rendezvous server and the port below it, whose reported source ports tell the NAT type.
#include "common/nat_test.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "common/nat_test_probe.hpp"
#include "common/probe_runtime.hpp"
#include "common/public_ipv6.hpp"
#include "config/connection_options.hpp"
#include "config/options.hpp"
#include "config/rendezvous.hpp"
#include "ipc/socks_query.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "socket_client/address.hpp"
#include "socket_client/connect.hpp"

namespace tarnwick::common {

namespace asio = boost::asio;
using qel::Error;
using qel::Result;
using qel::rendezvous::RendezvousMessage;

namespace {

constexpr auto kTarget = qel::log::target::common;

std::string_view nat_type_name(std::int32_t type) { return type == kNatAsymmetric ? "ASYMMETRIC" : "SYMMETRIC"; }

// "12.345ms": the elapsed time with its unit.
std::string elapsed_text(ProbeClock::duration elapsed) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    return fmt::format("{:.3f}ms", static_cast<double>(us) / 1000.0);
}

// The address alone, as the standard text (no port, no brackets, no zone).
std::string ip_text(const qel::tcp::Endpoint& local) {
    std::string text = local.address().to_string();
    if (const auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    return text;
}

}  // namespace

std::atomic<bool>& nat_test_running() {
    static std::atomic<bool> running{false};
    return running;
}

NatTestSeams default_nat_test_seams() {
    return NatTestSeams{[](std::chrono::seconds delay) { std::this_thread::sleep_for(delay); },
                        [] { return ProbeClock::now(); }};
}

void start_network_probes_on_change(bool was_direct) {
    if (qel::config::direct_connection_allowed() != was_direct) spawn_network_probe_threads();
}

void spawn_network_probe_threads() {
    // std::thread throws std::system_error when no thread can be started; the caller records it.
    std::thread(public_ipv6_thread).detach();
    std::thread(nat_test_thread).detach();
}

void nat_test_thread() {
    run_probe_thread("nat test", [] { run_nat_test_thread(default_nat_test_seams()); });
}

void run_nat_test_thread(const NatTestSeams& seams) {
    if (nat_test_running().exchange(true)) return;
    // However the test ends, a later change may start another one.
    struct Running {
        ~Running() { nat_test_running().store(false); }
    } running;
    // Brings the proxy setting and "allow-websocket" up to date from the main channel; the
    // pair it returns is read back from the configuration below.
    run_on_own_runtime([]() -> asio::awaitable<void> { (void)co_await ipc::query_socks_ws(); }());
    if (!qel::config::direct_connection_allowed()) {
        qel::config::set_nat_type(kNatSymmetric);
        return;
    }
    std::uint64_t delay = 0;
    for (;;) {
        const Result<bool> outcome = run_on_own_runtime(test_nat_type(seams.now));
        if (outcome.ok() && *outcome) break;
        if (!outcome.ok()) TW_ERROR(kTarget, "test nat: {}", outcome.error().text);
        if (qel::config::get_nat_type() != 0) break;
        delay = std::min(2 * delay + 1, kNatTestMaxDelaySecs);
        seams.sleep(std::chrono::seconds(delay));
    }
}

asio::awaitable<Result<bool>> test_nat_type(std::function<ProbeClock::time_point()> now) {
    TW_INFO(kTarget, "Testing nat ...");
    const auto start = now();
    const std::string first = qel::config::get_rendezvous_server();
    const std::string second = qel::socket_client::shift_port(first, -1);
    RendezvousMessage request;
    request.member.set(qel::rendezvous::NatTestRequest{}).serial = qel::config::get_serial();
    std::int32_t ports[2] = {0, 0};
    std::optional<qel::tcp::Endpoint> local;

    for (int i = 0; i < 2; ++i) {
        const std::string& target = i == 0 ? first : second;
        // Both connections leave from the same local address and port.
        auto connected = co_await qel::socket_client::connect_tcp_via_proxy(target, i == 0 ? std::nullopt : local,
                                                                           kNatTestTimeoutMs);
        if (!connected) co_return std::move(connected).error();
        qel::stream::TransportStream stream = std::move(connected).value();
        if (i == 0) {
            local = stream.local_addr();
            qel::config::set_option(kLocalIpAddrOption, ip_text(*local));
        }
        if (auto sent = co_await stream.send_message(request); !sent) co_return std::move(sent).error();
        auto message = co_await receive_rendezvous_message(stream, std::nullopt);
        if (!message) break;  // the stream closes as it goes out of scope
        if (const auto* response = message->member.get_if<qel::rendezvous::NatTestResponse>()) {
            TW_DEBUG(kTarget, "Got nat response from {}: port={}", target, response->port);
            ports[i] = response->port;
            if (response->config) {
                qel::config::set_option(kRendezvousServersOption,
                                        fmt::format("{}", fmt::join(response->config->rendezvous_servers, ",")));
                qel::config::set_serial(response->config->serial);
            }
        }
    }

    if (ports[0] <= 0 || ports[1] <= 0) co_return false;
    const std::int32_t type = ports[0] == ports[1] ? kNatAsymmetric : kNatSymmetric;
    qel::config::set_nat_type(type);
    TW_INFO(kTarget, "Tested nat type: {} in {}", nat_type_name(type), elapsed_text(now() - start));
    co_return true;
}

asio::awaitable<std::optional<RendezvousMessage>> receive_rendezvous_message(qel::stream::TransportStream& stream,
                                                                            std::optional<std::uint64_t> timeout_ms) {
    const std::uint64_t wait = timeout_ms.value_or(kNatTestTimeoutMs);
    for (int attempt = 0; attempt < kReceiveTries; ++attempt) {
        auto frame = co_await stream.next_timeout(wait);
        if (!frame || !frame->has_value()) co_return std::nullopt;
        auto message = RendezvousMessage::parse_from_bytes((*frame)->span());
        if (!message) co_return std::nullopt;
        if (message->member.get_if<qel::rendezvous::KeyExchangeMessage>() != nullptr) continue;
        co_return std::move(message).value();
    }
    co_return std::nullopt;
}

}  // namespace tarnwick::common

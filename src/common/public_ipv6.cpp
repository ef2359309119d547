// The public IPv6 probe: a local source-address check, then STUN binding requests to three
// servers at once, the first IPv6 answer kept in the process-wide slot.
#include "common/public_ipv6.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <variant>

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include "common/probe_runtime.hpp"
#include "common/public_ipv6_probe.hpp"
#include "common/stun.hpp"
#include "lib/cloexec_socket.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "lib/sodium_once.hpp"

namespace tarnwick::common {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::udp;
using qel::Error;
using qel::Result;
using qel::proxy::IpSocketAddress;

// Finds the machine's public IPv6 address and keeps it, with port zero, in a mutex-guarded state
// that outlives each probe. The probe thread runs one coroutine on its own single-threaded
// runtime: it claims a time slot, stores the system's own source address if that is global, then
// spawns one query per server. Each query opens a socket, resolves its server and exchanges
// datagrams until an answer, an error or the deadline. The queries meet in a shared race object
// that needs no lock, because they all run on the runtime's one thread. An address from the race
// replaces the one found locally.
constexpr auto kTarget = qel::log::target::common;

// Room for one answer: a STUN answer over UDP stays below the common path MTU.
constexpr std::size_t kMaxDatagram = 1500;

// A server text that is not host:port.
constexpr std::string_view kInvalidServer = "invalid socket address";

// An IPv4 address uses the first four bytes of the array. The port must be in host byte order, as
// Asio converts it itself.
udp::endpoint to_endpoint(const IpSocketAddress& a) {
    if (!a.v6) return {asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]}), a.port};
    asio::ip::address_v6::bytes_type bytes;
    std::copy(a.ip.begin(), a.ip.end(), bytes.begin());
    return {asio::ip::address_v6(bytes), a.port};
}

// Copies the address bytes and the port; an IPv6 zone is not carried over.
IpSocketAddress from_endpoint(const udp::endpoint& e) {
    const auto address = e.address();
    if (address.is_v4()) return IpSocketAddress::v4_address(address.to_v4().to_bytes(), e.port());
    const auto bytes = address.to_v6().to_bytes();
    std::array<std::uint8_t, 16> ip{};
    std::copy(bytes.begin(), bytes.end(), ip.begin());
    return IpSocketAddress::v6_address(ip, e.port());
}

// The global unicast range 2000::/3.
bool is_global_unicast(const IpSocketAddress& a) { return a.v6 && a.ip[0] >= 0x20 && a.ip[0] <= 0x3F; }

IpSocketAddress without_port(IpSocketAddress a) {
    a.port = 0;
    return a;
}

// A UDP socket bound to [::]:0.
Result<udp::socket> bound_v6_socket(const asio::any_io_executor& executor) {
    udp::socket socket(executor);
    boost::system::error_code ec = qel::net::open_cloexec(socket, udp::v6());
    // The bind is skipped when opening failed, so the one check below reports whichever step
    // failed first.
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
    if (ec) return Error(ec.message());
    return socket;
}

// The source address the system picks towards the first server's first IPv6 address.
Result<IpSocketAddress> local_source_address(const asio::any_io_executor& executor, const std::string& server) {
    auto socket = bound_v6_socket(executor);
    if (!socket) return std::move(socket).error();
    auto target = resolve_first_ipv6(server);
    if (!target) return std::move(target).error();
    boost::system::error_code ec;
    // Connecting a UDP socket sends nothing. It makes the system choose a route and fix the local
    // address, which is read back below.
    socket->connect(to_endpoint(*target), ec);
    if (ec) return Error(ec.message());
    const auto local = socket->local_endpoint(ec);
    if (ec) return Error(ec.message());
    // The address is already in hand, so an error from closing is ignored.
    socket->close(ec);
    return from_endpoint(local);
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// One binding exchange from `socket` to `server`: sent again every resend interval, given up
// after the time limit. Only datagrams from the server are read as answers.
asio::awaitable<Result<IpSocketAddress>> binding_exchange(udp::socket& socket, udp::endpoint server,
                                                          StunTimings timings) {
    // libsodium must be initialised before its random generator is used.
    qel::ensure_sodium();
    stun::TransactionId id;
    // One transaction id serves every resend, so a late answer to an earlier request still
    // matches.
    randombytes_buf(id.data(), id.size());
    const auto request = stun::encode_binding_request(id, kStunSoftware);

    auto executor = co_await asio::this_coro::executor;
    // Cancellation ends the exchange with an error value instead of an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    // Set once for the whole exchange; resends do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + timings.give_up_after;
    asio::steady_timer timer(executor);
    std::array<std::uint8_t, kMaxDatagram> buffer{};

    while (true) {
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Error(std::string(kStunCancelled));
        if (std::chrono::steady_clock::now() >= deadline) co_return Error(std::string(kStunTimedOut));
        auto [send_error, sent] =
            co_await socket.async_send_to(asio::buffer(request), server, asio::as_tuple(asio::use_awaitable));
        (void)sent;
        if (send_error) co_return Error(send_error.message());

        // The last wait is cut to the deadline. With a resend interval of 500 ms and a limit of
        // 1200 ms, requests leave at about 0, 500 and 1000 ms, and the exchange gives up at 1200
        // ms.
        timer.expires_at(std::min(std::chrono::steady_clock::now() + timings.resend_interval, deadline));
        // The timer is not set again inside this loop, so datagrams that are passed over cannot
        // postpone the next resend.
        while (true) {
            udp::endpoint from;
            // The first operation to complete cancels the other. With as_tuple an error is a plain
            // result, so a failed receive also ends the wait and arrives as index 0.
            auto got = co_await (socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable)) ||
                                 timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            // This must come before the result is examined: cancellation aborts both operations,
            // and the index then tells nothing about an answer or a timeout.
            if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Error(std::string(kStunCancelled));
            if (got.index() == 1) break;  // time to send again, or to give up
            auto [receive_error, size] = std::get<0>(got);
            if (receive_error) co_return Error(receive_error.message());
            // The socket is not connected, so any host can send to it; both address and port must
            // match.
            if (from != server) continue;
            auto answer = stun::decode_binding_answer(std::span(buffer.data(), size), id);
            // A decoding error ends the exchange, while an empty result means that this datagram
            // is not the answer and listening goes on.
            if (!answer) co_return std::move(answer).error();
            if (*answer) co_return **answer;
        }
    }
}

// The race of the STUN check: the first success wins and stops the others; when all fail,
// the last failure stands.
struct Race {
    // The timer's expiry is never reached; cancelling it is how the last finished query wakes the
    // waiting probe. One signal is made for each server, under the same index.
    explicit Race(const asio::any_io_executor& executor, std::size_t count)
        : wake(executor, asio::steady_timer::time_point::max()), pending(count) {
        for (std::size_t i = 0; i < count; ++i) signals.push_back(std::make_unique<asio::cancellation_signal>());
    }

    // Once a winner is set, later results are dropped, so the errors of cancelled queries do not
    // matter. If server 0 fails, server 1 answers and server 2 is cancelled, the winner is server
    // 1. This does not lower the pending count; that waits for the completion handler.
    void finish(std::size_t index, Result<StunAnswer> result) {
        if (!winner) {
            if (result) {
                winner = std::move(*result);
                for (std::size_t i = 0; i < signals.size(); ++i) {
                    // Coroutines started with co_spawn react to terminal cancellation by default,
                    // and weaker kinds would be filtered out. The winner's own signal is skipped
                    // because its coroutine is still running.
                    if (i != index) signals[i]->emit(asio::cancellation_type::terminal);
                }
            } else {
                last_error = std::move(result).error();
            }
        }
    }

    // Called from a query's completion handler, once its coroutine has unwound entirely: only
    // then may the race, which owns the query's cancellation signal, go away.
    void completed() {
        if (--pending == 0) wake.cancel();
    }

    asio::steady_timer wake;
    std::size_t pending;  // queries whose completion handler has not run yet
    // Held by pointer because a cancellation signal can be neither copied nor moved, while the
    // vector may grow.
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
    std::optional<StunAnswer> winner;
    Error last_error;
};

// The race and the server text are taken by value, so the coroutine frame keeps them alive across
// suspensions.
asio::awaitable<void> race_entry(std::shared_ptr<Race> race, std::size_t index, std::string server,
                                 StunTimings timings) {
    Result<StunAnswer> result = Error(std::string(kStunCancelled));
    // An exception becomes an ordinary failure here. Otherwise it would end in the completion
    // handler, which ignores it, and the race would never learn the reason.
    try {
        result = co_await query_stun_ipv6(std::move(server), timings);
    } catch (const std::exception& e) {
        result = Error(e.what());
    }
    race->finish(index, std::move(result));
}

}  // namespace

// Checks and claims the slot under one lock, so two threads cannot both start a probe. A first
// call passes; a refused call leaves the old time in place and so does not delay the next probe.
// Elapsed time is cut to whole seconds (9.9 s counts as 9), and a time before the last probe
// counts as zero.
bool PublicIpv6State::begin_probe(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (value_.last_probe) {
        const auto elapsed = now < *value_.last_probe
                                 ? std::int64_t{0}
                                 : std::chrono::duration_cast<std::chrono::seconds>(now - *value_.last_probe).count();
        if (elapsed < kPublicIpv6ProbeIntervalSecs) return false;
    }
    value_.last_probe = now;
    return true;
}

// Replaces only the address; the time of the last probe stays as it was.
void PublicIpv6State::store(IpSocketAddress address) {
    address.port = 0;
    std::lock_guard lock(mutex_);
    value_.address = address;
}

// Returns a copy, so the address and the probe time belong together and can be read without the
// lock.
PublicIpv6State::Snapshot PublicIpv6State::snapshot() const {
    std::lock_guard lock(mutex_);
    return value_;
}

PublicIpv6State& public_ipv6_state() {
    static PublicIpv6State state;
    return state;
}

// The order matters: the first entry is also the target of the local source-address check.
const std::array<std::string_view, 3>& stun_ipv6_servers() {
    static const std::array<std::string_view, 3> servers{TW_STUN_IPV6_SERVER_1, TW_STUN_IPV6_SERVER_2,
                                                         TW_STUN_IPV6_SERVER_3};
    return servers;
}

ProbeSettings default_probe_settings() {
    ProbeSettings settings;
    for (auto server : stun_ipv6_servers()) settings.servers.emplace_back(server);
    // A plain pointer without ownership; the static it points to outlives the probe.
    settings.state = &public_ipv6_state();
    settings.now = [] { return PublicIpv6State::Clock::now(); };
    return settings;
}

void public_ipv6_thread() {
    run_probe_thread("public ipv6", [] { run_public_ipv6_probe(default_probe_settings()); });
}

// Blocks the calling thread while the name is looked up. "[2001:db8::1]:3478" gives host
// "2001:db8::1" and port "3478"; without brackets the same address is rejected, because its first
// and last colons differ.
Result<IpSocketAddress> resolve_first_ipv6(const std::string& server) {
    // host:port, the host an IPv6 literal in square brackets or anything without a colon.
    std::string host;
    std::string_view port;
    if (!server.empty() && server.front() == '[') {
        const auto close = server.find(']');
        if (close == std::string::npos || close + 1 >= server.size() || server[close + 1] != ':') {
            return Error(std::string(kInvalidServer));
        }
        host = server.substr(1, close - 1);
        port = std::string_view(server).substr(close + 2);
    } else {
        const auto colon = server.rfind(':');
        if (colon == std::string::npos || server.find(':') != colon) return Error(std::string(kInvalidServer));
        host = server.substr(0, colon);
        port = std::string_view(server).substr(colon + 1);
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a decimal number: "80x" stops early, "+80" does not parse, and 70000
    // parses but is out of range. Port 0 passes.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
        return Error(std::string(kInvalidServer));
    }

    addrinfo hints{};
    // Asking for both families lets a name with only IPv4 addresses resolve, so it gets the
    // specific error below.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::string(port).c_str(), &hints, &found);
    // For EAI_SYSTEM the real cause is in errno, so it is read at once.
    if (rc != 0) return Error(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc)));
    std::optional<IpSocketAddress> first;
    for (const addrinfo* a = found; a != nullptr && !first; a = a->ai_next) {
        if (a->ai_family == AF_INET6) first = IpSocketAddress::from_sockaddr(a->ai_addr);
    }
    // The list is freed before either return; the chosen address has been converted by then.
    freeaddrinfo(found);
    if (!first) return Error(std::string(kFailedToResolveStunIpv6) + server);
    return *first;
}

struct ProbeTask::State {
    explicit State(const asio::any_io_executor& executor) : done(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    // Cancelling the timer wakes only a waiter that is already there; this flag lets a wait that
    // starts later return at once.
    bool finished = false;
};

asio::awaitable<void> ProbeTask::wait() {
    while (!state_->finished) co_await state_->done.async_wait(asio::as_tuple(asio::use_awaitable));
}

void run_public_ipv6_probe(ProbeSettings settings) { run_on_own_runtime(public_ipv6_task(std::move(settings))); }

// Waits for the spawned race to end; a refused probe gives no task and ends here.
asio::awaitable<void> public_ipv6_task(ProbeSettings settings) {
    auto task = co_await find_public_ipv6(std::move(settings));
    if (task) co_await task->wait();
}

asio::awaitable<std::optional<ProbeTask>> find_public_ipv6(ProbeSettings settings) {
    // The time is taken before any network activity, so a probe that finds nothing still
    // holds off the next one.
    if (!settings.state->begin_probe(settings.now())) co_return std::nullopt;

    auto executor = co_await asio::this_coro::executor;
    // An empty server list gives an empty text, which the resolver rejects for having no colon.
    const std::string first = settings.servers.empty() ? std::string() : settings.servers.front();
    auto local = local_source_address(executor, first);
    if (!local) {
        // A failed local check is only logged; the STUN race still starts.
        TW_WARN(kTarget, "Failed to bind IPv6 socket: {}", local.error().text);
    } else if (is_global_unicast(*local)) {
        const auto address = without_port(*local);
        // Stored before the race so that readers have an address early, and so that it stays if
        // every server fails. An address such as fd00::1 is not global and leaves the slot
        // untouched.
        settings.state->store(address);
        TW_DEBUG(kTarget, "Found public IPv6 address locally: {}", address.text());
    }

    auto state = std::make_shared<ProbeTask::State>(executor);
    // The handler ignores the exception, so the task counts as finished however the probe ended.
    // It shares the state, which stays valid even if the returned task is dropped.
    asio::co_spawn(executor, probe_public_ipv6(std::move(settings)), [state](std::exception_ptr) {
        state->finished = true;
        state->done.cancel();
    });
    co_return ProbeTask(state);
}

asio::awaitable<void> probe_public_ipv6(ProbeSettings settings) {
    auto executor = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>(executor, settings.servers.size());
    for (std::size_t i = 0; i < settings.servers.size(); ++i) {
        // The handler's copy of the race keeps the cancellation signal alive until the query has
        // completed.
        asio::co_spawn(executor, race_entry(race, i, settings.servers[i], settings.timings),
                       asio::bind_cancellation_slot(race->signals[i]->slot(),
                                                    [race](std::exception_ptr) { race->completed(); }));
    }
    if (race->pending == 0) race->last_error = Error("no STUN server configured");
    // The winner has cancelled the others; they are waited for so that none outlives the race.
    while (race->pending > 0) {
        // The count is checked before each wait, since a cancel with no waiter is lost. The wait
        // ends through cancellation, which as_tuple turns into a value instead of an exception.
        co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!race->winner) {
        TW_ERROR(kTarget, "Failed to get public IPv6 address: {}", race->last_error.text);
        co_return;
    }
    const auto address = without_port(race->winner->address);
    settings.state->store(address);
    TW_DEBUG(kTarget, "Found public IPv6 address via STUN server {}: {}", race->winner->server, address.text());
}

asio::awaitable<Result<StunAnswer>> query_stun_ipv6(std::string server, StunTimings timings) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = bound_v6_socket(executor);
    if (!socket) co_return std::move(socket).error();
    auto target = resolve_first_ipv6(server);
    if (!target) co_return std::move(target).error();
    // The exchange borrows the socket, which this coroutine's frame owns; returning from here
    // closes it.
    auto reported = co_await binding_exchange(*socket, to_endpoint(*target), timings);
    if (!reported) co_return std::move(reported).error();
    // A server can report an IPv4 address even to this socket; that counts as a failure, so
    // another server may still win.
    if (!reported->v6) co_return Error(std::string(kNonIpv6Address) + reported->text());
    co_return StunAnswer{std::move(server), *reported};
}

}  // namespace tarnwick::common

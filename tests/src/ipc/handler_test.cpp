// The request handler over a real socket pair, served by the connection loop on the main
// channel's postfix: every arm and configuration item with its answer or silence and what it
// changes, the probe starter's place around the Options and Socks arms, switching sides on an
// injected clock, and the server road of Close through an injected process end.
#include "ipc/handler.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <system_error>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "bytes_codec/frame_codec.hpp"
#include "common/hwcodec/hwcodec_check.hpp"
#include "common/hwcodec/hwcodec_config.hpp"
#include "ipc/user_name.hpp"
#include "config/builtin_settings.hpp"
#include "config/config.hpp"
#include "config/config2.hpp"
#include "config/connection_options.hpp"
#include "config/local_settings.hpp"
#include "config/options.hpp"
#include "config/paths.hpp"
#include "config/permanent_password/permanent_password.hpp"
#include "config/rendezvous.hpp"
#include "config/socks.hpp"
#include "config/trusted_devices.hpp"
#include "ipc/connection_loop.hpp"
#include "ipc/answer_texts.hpp"
#include "ipc/probe_starter.hpp"
#include "ipc/process_end.hpp"
#include "ipc/process_role.hpp"
#include "ipc/sync_options.hpp"
#include "ipc/message/data.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "support/process_state.hpp"
#include "privacy_mode/privacy_mode.hpp"
#include "privacy_unit/privacy_unit.hpp"
#include "rendezvous_mediator/rendezvous_mediator.hpp"
#include "server/audio_service/audio_service.hpp"
#include "server/connection/connection.hpp"
#include "server/input_service/input_service.hpp"
#include "standin/fake/core_graphics.hpp"
#include "support/config_home.hpp"
#include "support/result_matchers.hpp"
#include "support/run.hpp"
#include "support/scoped_seam.hpp"

namespace tarnwick::ipc {
namespace {

namespace asio = boost::asio;
namespace cfg = qel::config;
namespace target = qel::log::target;
namespace conn_state = server::connection;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;
// The same 20 s as `kWait`, as the plain number that next_timeout takes. It is spent only when an
// expected message fails to come, because silence is checked by a second request and not by
// waiting.
constexpr std::uint64_t kAnswerTimeoutMs = 20000;

// The records a case may cause, by module; the configuration store's own records are left out.
bool watched_target(std::string_view t) {
    return t == target::ipc || t == target::audio_service || t == target::rendezvous_mediator;
}

// The defaulted comparison lets whole vectors be compared, so a missing, extra or reordered record
// fails a case just as a wrong text does. The level is not kept.
struct Rec {
    std::string target;
    std::string message;
    bool operator==(const Rec&) const = default;
};

// Lets a failed comparison print the records as text instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Rec& r) { return os << r.target << ": " << r.message; }

// Keeps the order of the sink, on which the exact comparisons in the tests depend, and copies the
// texts so that the result no longer refers to the sink.
std::vector<Rec> watched_records(const qel::log::CaptureSink& sink) {
    std::vector<Rec> out;
    for (const auto& r : sink.records()) {
        if (watched_target(r.target)) out.push_back({r.target, r.message});
    }
    return out;
}

// Sends `request`, then (for a request that must stay silent) a NatType query, and gives the
// first message that comes back; none on failure or time-out.
asio::awaitable<std::optional<Data>> send_and_read(IpcConnection& client, const Data& request, bool probe_after) {
    qel::Result<void> sent = co_await client.send(request);
    if (!sent) co_return std::nullopt;
    // Silence is shown by order: both messages are sent before anything is read, so an answer to
    // the first request would arrive ahead of the NatType answer. This relies on one connection's
    // requests being answered in the order they were sent.
    if (probe_after) {
        const Data probe(data::NatType{});
        qel::Result<void> probe_sent = co_await client.send(probe);
        if (!probe_sent) co_return std::nullopt;
    }
    qel::Result<std::optional<Data>> next = co_await client.next_timeout(kAnswerTimeoutMs);
    // There are two ways to have no message: a failed result, and a successful result that holds
    // nothing. Both end here, so the double dereference below is valid.
    if (!next || !*next) co_return std::nullopt;
    co_return std::move(**next);
}

// What the injected probe starter saw at each call.
struct ProbeCall {
    // This is the argument the starter received, while `direct_now` is read from the configuration
    // during the call. The two differ exactly when a change altered the connection kind, which
    // also shows that the new setting was stored before the starter ran.
    bool was_direct = false;
    bool direct_now = false;
    // Bytes of an answer were already waiting for the peer.
    bool answer_written = false;
    // The follow-up checks had already requested a rendezvous restart.
    bool restart_requested = false;
};

// Joins a client and the served connection through a socket pair on one runtime. The coroutines
// move only while a test drives `io_`, through ask, silent, pump_until or a direct poll, so
// between those calls a test can inspect and change state without the handler running.
class Handler : public qel::test::ConfigHome {
protected:
    void SetUp() override {
        ConfigHome::SetUp();  // resets the process state
        // The hardware-codec check would start this test binary as its child.
        cfg::set_option("enable-hwcodec", "N");
        // The serving coroutine is only queued by this call; it first runs when a test drives the
        // runtime, so a test may still adjust the configuration.
        open_connection();
    }

    // The connection ends before the seams it may still reach are put back.
    void TearDown() override {
        // The client's socket belongs to the runtime and has to go before it. Destroying the
        // runtime then destroys the suspended handler coroutine, whose cleanup can still call the
        // probe starter, so this happens while the seam members are alive.
        client_.reset();
        io_.reset();
        ConfigHome::TearDown();
    }

    // Can be called again within a test: assigning `client_` destroys the earlier client and
    // closes its end. The two raw descriptors are kept only for peeking, filling and shutting
    // down; the socket objects own them, so they must not be closed by hand.
    void open_connection() {
        int fds[2];
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        service_fd_ = fds[0];
        client_fd_ = fds[1];
        UnixSocket service(*io_, asio::local::stream_protocol(), fds[0]);
        // The service end moves into the detached coroutine, so it closes when that coroutine
        // returns or when the runtime is destroyed.
        asio::co_spawn(*io_, serve_ipc_connection(IpcConnection(std::move(service)), ""), asio::detached);
        client_ = std::make_unique<IpcConnection>(UnixSocket(*io_, asio::local::stream_protocol(), fds[1]));
    }

    bool answer_waiting() const {
        char byte = 0;
        // Peeking leaves the byte in the queue, so the client can still read the complete frame
        // afterwards. An empty queue gives -1 and a closed peer gives 0, hence the comparison with
        // exactly 1.
        return ::recv(client_fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }

    // Tests the condition before the first step, so one that already holds returns true without
    // running anything. A condition that stays false ends after `kWait` with false, which lets the
    // caller report it instead of hanging.
    bool pump_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // A runtime that ran out of work stops; new work needs it restarted.
            if (io_->stopped()) io_->restart();
            // Runs at most one handler and waits at most 5 ms for it. The short wait matters for
            // conditions that change without any work on this runtime: they are still noticed at
            // the next turn.
            io_->run_one_for(5ms);
        }
        return true;
    }

    std::optional<Data> exchange(const Data& request, bool probe_after) {
        return qel::test::run(*io_, send_and_read(*client_, request, probe_after));
    }

    // The answer to `request`.
    std::optional<Data> ask(const Data& request) { return exchange(request, false); }

    // True when `request` got no answer: the next message on the connection is the answer to
    // the NatType query sent after it.
    bool silent(const Data& request) {
        // Do not use this for a NatType request, whose own answer could not be told from that of
        // the query behind it. A broken connection or a time-out gives no message and therefore
        // false, so true also shows that the connection survived the request.
        const std::optional<Data> next = exchange(request, true);
        return next && std::holds_alternative<data::NatType>(*next);
    }

    // Held by pointer so that a test can destroy the runtime early and thereby drop a handler that
    // is suspended in the middle of its work.
    std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>(1);
    std::unique_ptr<IpcConnection> client_;
    int service_fd_ = -1;
    int client_fd_ = -1;
    // Time for the switching-sides table. It starts at the real time and then stands still until a
    // test moves it, so ages come out exact to the second however slowly the test runs.
    conn_state::Clock::time_point now_ = conn_state::Clock::now();
    std::vector<ProbeCall> probe_calls_;
    // Atomic, so the count stays valid if the latency test runs on a thread other than the one
    // waiting for it.
    std::atomic<int> latency_tests_{0};
    // The statuses passed to the injected process end. The injected function returns, so the
    // handler and the test go on after a call that would otherwise end the process.
    std::vector<int> ends_;

    // The seams the handler reaches, each put back when the test ends; declared after the
    // state they record into.
    qel::test::ScopedSeam<std::function<conn_state::Clock::time_point()>> clock_{
        conn_state::detail::set_switch_sides_clock, [this] { return now_; }};
    qel::test::ScopedSeam<std::optional<std::string>> first_argument_{detail::set_first_argument_for_testing,
                                                                      std::nullopt};
    qel::test::ScopedSeam<std::function<void(bool)>> probe_starter_{detail::set_probe_starter, [this](bool was_direct) {
        // The state is captured inside the call, because the order is what matters: once the
        // exchange is over, the answer has been read and the restart flag may be set, whichever
        // came first.
        probe_calls_.push_back({was_direct, cfg::direct_connection_allowed(), answer_waiting(),
                                rendezvous_mediator::rendezvous_restart_flags().second.load()});
    }};
    qel::test::ScopedSeam<std::function<void()>> latency_test_{detail::set_latency_test,
                                                               [this] { latency_tests_.fetch_add(1); }};
    qel::test::ScopedSeam<std::function<void(int)>> process_end_{detail::set_process_end,
                                                                 [this](int status) { ends_.push_back(status); }};
};

// One message serves both directions: a name without a value asks for the item, a name with a
// value writes it.
Data config_read(std::string name) { return Data(data::Config{{std::move(name), std::nullopt}}); }
Data config_write(std::string name, std::string value) {
    return Data(data::Config{{std::move(name), std::move(value)}});
}
// Unlike a write, an answer may lack its value. That differs from an empty value: an unset
// unlock-pin is answered with "", while permanent-password, which cannot be read, is answered with
// none.
Data config_answer(std::string name, std::optional<std::string> value) {
    return Data(data::Config{{std::move(name), std::move(value)}});
}

// The hardware id is two bytes, the given one followed by 0x22. So device(0x11, ...) is the entry
// that the id {0x11, 0x22} removes, and device(0x33, ...) is one that it must leave.
cfg::TrustedDevice device(std::uint8_t hwid_byte, std::string id) {
    cfg::TrustedDevice d;
    d.hwid.bytes = {hwid_byte, 0x22};
    d.time = cfg::now_millis();
    d.id = std::move(id);
    d.name = "laptop";
    d.platform = "Linux";
    return d;
}

// One request of the table: the state it needs, the answer expected (computed just before the
// request is sent; none: silence), the records it writes and the change it must make.
struct Case {
    std::string name;
    Data request;
    // A function and not a value, since many answers depend on what earlier cases stored or on
    // what `before` has just prepared.
    std::function<std::optional<Data>()> answer;
    // The default is a demand too: a case that lists no records fails if a watched one appears.
    std::vector<Rec> records = {};
    std::function<void()> check = [] {};
    std::function<void()> before = [] {};
};

// For answers that must arrive. An answer whose own content is empty, such as Options without a
// map, is still an answer; only `kSilent` stands for no message at all.
std::function<std::optional<Data>()> answers(std::function<Data()> f) {
    return [f = std::move(f)] { return std::optional<Data>(f()); };
}
const std::function<std::optional<Data>()> kSilent = [] { return std::optional<Data>(); };

Rec ipc_rec(std::string m) { return {std::string(target::ipc), std::move(m)}; }
Rec restart_rec() { return {std::string(target::rendezvous_mediator), "server restart"}; }

// The cases share one connection and one configuration and run in the listed order. Later ones
// build on earlier ones: voice-call-input is absent until it is written and "mic-2" afterwards,
// and SocksWs reports the websocket option that the Options case stored. Moving or removing a case
// can therefore break others.
TEST_F(Handler, EveryArmAndConfigurationItemAnswersOrStaysSilentWithItsEffect) {
    // Needed long before the trusted-device cases: the permanent-password case expects the list to
    // be emptied, which would prove nothing had it been empty from the start.
    cfg::store_trusted_devices({device(0x11, "peer-one"), device(0x33, "peer-two")});
    cfg::set_nat_type(1);
    // Of the latencies 250 and -1 the OnlineStatus case expects 250. The same address is expected
    // at the head of the rendezvous_server answer, so changing it here means changing it there.
    cfg::update_server_latency("far.example:21116", 250);
    cfg::update_server_latency("gone.example:21116", -1);
    const Data hwcodec_text(data::HwCodecConfig{R"({"signature":7,"ram_encode":[],"ram_decode":[]})"});
    std::string temporary_before;
    TrustedDeviceIds removed_ids;
    removed_ids.emplace_back();
    // Equals the hardware id of "peer-one", so one of the two stored devices matches.
    removed_ids.back().assign({0x11, 0x22});
    // Taken before any request, to show later that a ConfirmedKey message carrying a pair does not
    // replace the stored one.
    const cfg::KeyPair pair_before = cfg::get_key_pair();
    cfg::detail::wait_for_key_pair_stores();

    const std::vector<Case> cases = {
        {"SystemInfo", Data(data::SystemInfo{}), answers([] {
             // The paths and the user name come from the functions that define them, so the test
             // does not depend on where the temporary home lies. The labels, their order and the
             // separators are what is pinned down.
             return Data(data::SystemInfo{"log_path: " + cfg::log_dir().string() + ", config: " +
                                          cfg::config_file_path("").string() + ", username: " + current_user_name()});
         })},
        {"ClickTime", Data(data::ClickTime{5}), answers([] { return Data(data::ClickTime{0}); })},
        {"MouseMoveTime", Data(data::MouseMoveTime{5}), answers([] { return Data(data::MouseMoveTime{0}); })},
        {"OnlineStatus: the largest latency, key not confirmed", Data(data::OnlineStatus{}),
         answers([] { return Data(data::OnlineStatus{std::pair<std::int64_t, bool>{250, false}}); })},
        {"NatType", Data(data::NatType{}), answers([] { return Data(data::NatType{1}); })},
        // Configuration items, read.
        {"read id", config_read("id"), answers([] { return config_answer("id", cfg::get_id()); })},
        {"read salt", config_read("salt"), answers([] { return config_answer("salt", cfg::get_salt()); })},
        {"read unlock-pin", config_read("unlock-pin"), answers([] { return config_answer("unlock-pin", ""); })},
        {"read voice-call-input before any was set", config_read("voice-call-input"),
         answers([] { return config_answer("voice-call-input", std::nullopt); })},
        {"read temporary-password", config_read("temporary-password"),
         answers([] { return config_answer("temporary-password", cfg::get_temporary_password()); })},
        {"read permanent-password: not readable", config_read("permanent-password"),
         answers([] { return config_answer("permanent-password", std::nullopt); })},
        {"read hide_cm of a custom client", config_read("hide_cm"),
         answers([] { return config_answer("hide_cm", "false"); })},
        {"read hide_cm once the password approval allows hiding", config_read("hide_cm"),
         answers([] { return config_answer("hide_cm", "true"); }), {},
         [] {
             // Clears the three options again, so that hiding is not left allowed for the cases
             // that follow.
             for (const std::string_view key : {cfg::option_approve_mode, cfg::option_verification_method,
                                                cfg::option_allow_hide_cm}) {
                 cfg::set_option(key, "");
             }
         },
         [] {
             // The case before had none of these set and expected "false"; with all three set the
             // answer becomes "true".
             cfg::set_option(cfg::option_approve_mode, "password");
             cfg::set_option(cfg::option_verification_method, "use-permanent-password");
             cfg::set_option(cfg::option_allow_hide_cm, "Y");
         }},
        {"read fingerprint before the key is confirmed", config_read("fingerprint"),
         answers([] { return config_answer("fingerprint", std::nullopt); })},
        {"read trusted-devices", config_read("trusted-devices"),
         answers([] { return config_answer("trusted-devices", cfg::get_trusted_devices_json()); })},
        {"read rendezvous_server: the stored server, then the list", config_read("rendezvous_server"),
         answers([] { return config_answer("rendezvous_server", "far.example:21116,a.example,b.example,c.example"); }),
         {}, [] {},
         [] {
             cfg::set_serial(4);  // the server list option counts from serial 4 on
             cfg::set_option(cfg::kRendezvousServersOption, "a.example,b.example,c.example");
         }},
        {"read rendezvous_servers", config_read("rendezvous_servers"),
         answers([] { return config_answer("rendezvous_servers", "a.example,b.example,c.example"); }), {},
         [] { cfg::set_option(cfg::kRendezvousServersOption, ""); }},
        {"read rendezvous-server: not an item", config_read("rendezvous-server"),
         answers([] { return config_answer("rendezvous-server", std::nullopt); })},
        {"read permanent-password-set", config_read("permanent-password-set"),
         answers([] { return config_answer("permanent-password-set", "N"); })},
        {"read permanent-password-is-preset", config_read("permanent-password-is-preset"),
         answers([] { return config_answer("permanent-password-is-preset", "N"); })},
        {"read permanent-password-storage-and-salt", config_read("permanent-password-storage-and-salt"),
         answers([] {
             // Two values travel in one text, with the storage first, then a line break, then the
             // salt. The order matters to whoever splits it again.
             auto [storage, salt] = cfg::get_permanent_password_storage_and_salt();
             return config_answer("permanent-password-storage-and-salt", storage + "\n" + salt);
         })},
        {"read an unknown name", config_read("no-such-item"),
         answers([] { return config_answer("no-such-item", std::nullopt); })},
        // Configuration items, written.
        {"write id", config_write("id", "987654321"), kSilent, {ipc_rec("id updated")},
         [] {
             EXPECT_EQ(cfg::get_id(), "987654321");
             // The preparation confirmed the key, so false here shows that a new id withdraws the
             // confirmation. This is why the later fingerprint case has to confirm it once more.
             EXPECT_FALSE(cfg::get_key_confirmed());
             // The getter above returns the plain id, while the file must not contain it. Both
             // checks together show that the value was stored, but in another form.
             EXPECT_EQ(ConfigHome::read_file("").find("987654321"), std::string::npos) << "id stored in the clear";
         },
         [] { cfg::set_key_confirmed(true); }},
        {"write salt", config_write("salt", "freshsalt"), kSilent, {ipc_rec("salt updated")},
         [] { EXPECT_EQ(cfg::get_salt(), "freshsalt"); }},
        {"write unlock-pin", config_write("unlock-pin", "2468"), kSilent, {ipc_rec("unlock-pin updated")},
         [] {
             EXPECT_EQ(cfg::get_unlock_pin(), "2468");
             EXPECT_EQ(ConfigHome::read_file("2").find("2468"), std::string::npos) << "pin stored in the clear";
         }},
        {"write voice-call-input",
         config_write("voice-call-input", "mic-2"),
         kSilent,
         {{std::string(target::audio_service), "restart the audio service, freezing now..."},
          ipc_rec("voice-call-input updated")},
         [] {
             // Besides storing the name, the write has to raise the restart flag; the "restart the
             // audio service" record expected above comes from the same request.
             EXPECT_EQ(server::audio_service::voice_call_input(), "mic-2");
             EXPECT_TRUE(server::audio_service::audio_restart_flag().load());
         }},
        {"read voice-call-input once set", config_read("voice-call-input"),
         answers([] { return config_answer("voice-call-input", "mic-2"); })},
        {"write temporary-password: the value is ignored", config_write("temporary-password", "ignored"), kSilent,
         {ipc_rec("temporary-password updated")},
         [&temporary_before] {
             const std::string now = cfg::get_temporary_password();
             // The write works as a request for a new password: the result must be neither the one
             // read just before the request nor the text that was sent.
             EXPECT_NE(now, temporary_before);
             EXPECT_NE(now, "ignored");
         },
         [&temporary_before] { temporary_before = cfg::get_temporary_password(); }},
        {"write permanent-password", config_write("permanent-password", "Secret#1234"),
         answers([] { return config_answer("permanent-password", "Y"); }), {ipc_rec("permanent-password updated")},
         [] {
             EXPECT_TRUE(cfg::has_permanent_password());
             // Holds only because two devices were stored before the table began. From here on the
             // list is empty until the RemoveTrustedDevices case fills it again.
             EXPECT_TRUE(cfg::read_trusted_devices().empty()) << "a new password forgets trusted devices";
         }},
        {"write permanent-password while changing it is disabled", config_write("permanent-password", "Other#5678"),
         answers([] { return config_answer("permanent-password", "N"); }),
         {ipc_rec("Changing permanent password is disabled")},
         [] {
             // The built-in settings are shared by the whole process, so the switch set by this
             // case is removed before the next one runs. The map is changed under its own mutex,
             // held exclusively.
             std::unique_lock lock(cfg::builtin_settings().mutex);
             cfg::builtin_settings().map.clear();
         },
         [] {
             std::unique_lock lock(cfg::builtin_settings().mutex);
             cfg::builtin_settings().map[std::string(cfg::switch_disable_change_permanent_password)] = "Y";
         }},
        {"write hide_cm: not writable", config_write("hide_cm", "true"), kSilent},
        {"write an unknown name", config_write("no-such-item", "x"), kSilent, {},
         [] { EXPECT_EQ(cfg::get_option("no-such-item"), ""); }},
        {"read fingerprint once the key is confirmed", config_read("fingerprint"),
         answers([] { return config_answer("fingerprint", key_fingerprint(cfg::get_key_pair().public_key)); }), {},
         [] {}, [] { cfg::set_key_confirmed(true); }},
        // Options.
        {"Options without a map", Data(data::Options{}), answers([] { return Data(data::Options{cfg::get_options()}); })},
        {"Options with a map", Data(data::Options{TextMap{{"allow-websocket", "Y"}, {"enable-hwcodec", "N"}}}),
         answers([] { return Data(data::Options{}); }), {restart_rec()},
         [] {
             // A map replaces the whole set of options instead of being merged into it. That is
             // why the request repeats enable-hwcodec as "N": without it the setting made in SetUp
             // would be lost, and the CheckHwcodec case further down depends on it.
             EXPECT_EQ(cfg::get_option("allow-websocket"), "Y");
             EXPECT_NE(ConfigHome::read_file("2").find("allow-websocket"), std::string::npos);
         }},
        // The proxy setting.
        {"Socks without a proxy", Data(data::Socks{}), answers([] { return Data(data::Socks{}); })},
        {"Socks with a proxy", Data(data::Socks{Socks5Server{"socks5://127.0.0.1:1080", "user", "proxy-pass"}}),
         kSilent, {restart_rec(), ipc_rec("socks updated")},
         [] {
             EXPECT_EQ(cfg::get_socks(), (Socks5Server{"socks5://127.0.0.1:1080", "user", "proxy-pass"}));
             // The password has to come back unchanged through the getter and yet be absent from
             // the file as plain text.
             EXPECT_EQ(ConfigHome::read_file("2").find("proxy-pass"), std::string::npos) << "stored in the clear";
         }},
        {"Socks query once set", Data(data::Socks{}), answers([] {
             // A query gives the password in plain form, unlike the file.
             return Data(data::Socks{Socks5Server{"socks5://127.0.0.1:1080", "user", "proxy-pass"}});
         })},
        {"SocksWs query", Data(data::SocksWs{}), answers([] {
             // The "Y" is the allow-websocket option left by the Options case, so this answer
             // joins two separate settings.
             return Data(data::SocksWs{std::pair{cfg::get_socks(), std::string("Y")}});
         })},
        {"SocksWs with a pair: nothing", Data(data::SocksWs{std::pair{std::optional<Socks5Server>(), std::string("N")}}),
         kSilent, {}, [] { EXPECT_EQ(cfg::get_option("allow-websocket"), "Y"); }},
        {"Socks with an empty proxy removes the setting", Data(data::Socks{Socks5Server{"", "", ""}}), kSilent,
         {restart_rec(), ipc_rec("socks updated")}, [] { EXPECT_EQ(cfg::get_socks(), std::nullopt); },
         [] { rendezvous_mediator::detail::reset_restart_flags_for_testing(); }},
        // Keys and documents.
        {"ConfirmedKey query", Data(data::ConfirmedKey{}), answers([] {
             // The secret key comes first and the public key second. Both are plain byte
             // sequences, so swapping them would still compile.
             const cfg::KeyPair pair = cfg::get_key_pair();
             return Data(data::ConfirmedKey{std::pair{pair.secret_key, pair.public_key}});
         })},
        {"ConfirmedKey with a pair: nothing", Data(data::ConfirmedKey{std::pair{Bytes{1, 2}, Bytes{3, 4}}}), kSilent,
         {}, [&pair_before] { EXPECT_EQ(cfg::get_key_pair(), pair_before); }},
        {"SyncConfig query", Data(data::SyncConfig{}),
         answers([] { return Data(data::SyncConfig{ConfigPair{cfg::get_config(), cfg::get_config2()}}); })},
        // Rendezvous.
        {"TestRendezvousServer", Data(data::TestRendezvousServer{}), kSilent, {}, [this] {
             // The request has no answer to wait for, so the runtime is driven until the test body
             // has run. The comparison with exactly 1 also ties the call to this single request.
             EXPECT_TRUE(pump_until([this] { return latency_tests_.load() == 1; })) << "the latency test did not run";
         }},
        {"Deployed", Data(data::Deployed{}), kSilent, {restart_rec()},
         [] { EXPECT_TRUE(rendezvous_mediator::rendezvous_restart_flags().first.load()); },
         [] { rendezvous_mediator::detail::reset_restart_flags_for_testing(); }},
        // Switching sides (the request's answer is checked on its own below).
        {"SwitchSidesUuid with a malformed UUID", Data(data::SwitchSidesUuid{{"not-a-uuid", "peer-1", std::nullopt}}),
         answers([] { return Data(data::SwitchSidesUuid{{"not-a-uuid", "peer-1", false}}); })},
        {"SwitchSidesUuid with its flag: nothing",
         Data(data::SwitchSidesUuid{{"2f1c5a6e-0d0b-4c9e-9a55-0123456789ab", "peer-1", true}}), kSilent},
        // Hardware codecs.
        {"CheckHwcodec with hardware codecs switched off", Data(data::CheckHwcodec{}), kSilent, {},
         [] { EXPECT_FALSE(pixtol::hwcodec::detail::check_started_for_testing()); }},
        {"HwCodecConfig query before any configuration", Data(data::HwCodecConfig{}),
         answers([] { return Data(data::HwCodecConfig{}); })},
        {"HwCodecConfig with a text", hwcodec_text, kSilent, {},
         [] { EXPECT_TRUE(ConfigHome::file_exists(pixtol::hwcodec::kHwCodecFileSuffix)); }},
        {"HwCodecConfig query once configured", Data(data::HwCodecConfig{}), answers([] {
             // The expected text is written anew from the stored configuration and not copied from
             // the text that was sent, so a difference in formatting alone does not count as an
             // error.
             return Data(data::HwCodecConfig{pixtol::hwcodec::write_hwcodec_config_json(
                 pixtol::hwcodec::get_hwcodec_config().value_or(pixtol::hwcodec::HwCodecConfig{}))});
         })},
        // Connection lists.
        {"VideoConnCount query", Data(data::VideoConnCount{}), answers([] { return Data(data::VideoConnCount{2}); }),
         {}, [] {},
         [] {
             // Two of the three entries hold 0, and 2 is the answer expected; the entry holding 1
             // does not count.
             std::lock_guard lock(conn_state::video_connections().mutex);
             conn_state::video_connections().list = {{0}, {1}, {0}};
         }},
        {"VideoConnCount with a count: nothing", Data(data::VideoConnCount{3}), kSilent},
        {"ControlPermissionsRemoteModify with no record", Data(data::ControlPermissionsRemoteModify{}),
         answers([] { return Data(data::ControlPermissionsRemoteModify{}); })},
        {"ControlPermissionsRemoteModify with records 2, 0", Data(data::ControlPermissionsRemoteModify{}),
         answers([] { return Data(data::ControlPermissionsRemoteModify{true}); }), {}, [] {},
         [] {
             // The 2 decides nothing here: {2, 0} gives true and {2, 1} gives false, so the second
             // record settles it. An empty list, as in the case before, gives an answer without a
             // value.
             std::lock_guard lock(conn_state::remote_modify_permissions().mutex);
             conn_state::remote_modify_permissions().list = {{2}, {0}};
         }},
        {"ControlPermissionsRemoteModify with records 2, 1", Data(data::ControlPermissionsRemoteModify{}),
         answers([] { return Data(data::ControlPermissionsRemoteModify{false}); }), {}, [] {},
         [] {
             // Replaces the list of the previous case instead of adding to it; otherwise its 0
             // would still be present.
             std::lock_guard lock(conn_state::remote_modify_permissions().mutex);
             conn_state::remote_modify_permissions().list = {{2}, {1}};
         }},
        // Local options through the screencast token.
        {"WaylandScreencastRestoreToken get of a punch option, own server",
         Data(data::WaylandScreencastRestoreToken{{"enable-udp-punch", "get"}}),
         answers([] { return Data(data::WaylandScreencastRestoreToken{{"enable-udp-punch", "N"}}); })},
        {"WaylandScreencastRestoreToken get", Data(data::WaylandScreencastRestoreToken{{"token", "get"}}),
         answers([] { return Data(data::WaylandScreencastRestoreToken{{"token", "abc"}}); }), {}, [] {},
         [] { cfg::set_local_option("token", "abc"); }},
        {"WaylandScreencastRestoreToken with another operation: nothing",
         Data(data::WaylandScreencastRestoreToken{{"other", "set"}}), kSilent, {},
         [] { EXPECT_EQ(cfg::get_local_option("other"), ""); }},
        {"WaylandScreencastRestoreToken clear", Data(data::WaylandScreencastRestoreToken{{"token", "clear"}}),
         answers([] { return Data(data::WaylandScreencastRestoreToken{{"token", ""}}); }), {},
         [] {
             EXPECT_EQ(cfg::get_local_option("token"), "");
             // Looks for the key and not for its value "abc": clearing must remove the entry from
             // the file, not leave it there with an empty text.
             EXPECT_EQ(ConfigHome::read_file("_local").find("token"), std::string::npos);
         }},
        // Trusted devices.
        {"RemoveTrustedDevices", Data(data::RemoveTrustedDevices{removed_ids}), kSilent, {},
         [] {
             const cfg::TrustedDevices left = cfg::read_trusted_devices();
             // The size is asserted first because the next line reads the first element. A failure
             // here leaves only this lambda, so the table goes on.
             ASSERT_EQ(left.size(), 1u);
             EXPECT_EQ(left[0].id, "peer-two");
         },
         [] { cfg::store_trusted_devices({device(0x11, "peer-one"), device(0x33, "peer-two")}); }},
        {"ClearTrustedDevices", Data(data::ClearTrustedDevices{}), kSilent, {},
         [] { EXPECT_TRUE(cfg::read_trusted_devices().empty()); }},
        {"InstallOption: nothing", Data(data::InstallOption{std::pair<std::string, std::string>{"k", "v"}}), kSilent,
         {}, [] { EXPECT_EQ(cfg::get_option("k"), ""); }},
        // Variants without an arm.
        {"Test", Data(data::Test{}), kSilent},
        {"Empty", Data(data::Empty{}), kSilent},
        {"ChatMessage", Data(ChatMessage{"hello"}), kSilent},
        {"Theme", Data(data::Theme{"dark"}), kSilent},
        {"UrlLink", Data(data::UrlLink{"https://example.invalid/"}), kSilent},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        const std::optional<Data> expected = c.answer();
        // Capturing begins after `before` and `answer` have run, because they change settings
        // themselves and their records must not be charged to the request.
        qel::log::ScopedCapture capture;
        if (expected) {
            const std::optional<Data> got = ask(c.request);
            ASSERT_TRUE(got) << "no answer";
            // Comparing the serialized text covers the variant and its fields alike, and a failure
            // prints both messages in readable form.
            EXPECT_EQ(write_data_json(*got), write_data_json(*expected));
        } else {
            EXPECT_TRUE(silent(c.request)) << "answered, or the connection broke";
        }
        EXPECT_EQ(watched_records(capture.sink()), c.records);
        c.check();
    }
    // The table contains no Close, so nothing in it may have asked for the process to end.
    EXPECT_TRUE(ends_.empty());
}

TEST_F(Handler, HideCmAndPunchOptionsOfThePublicProduct) {
    // Other tests run under the name of a custom client, where hide_cm can be read at once. With
    // the default name the item stays without a value until the server sync flag is set.
    cfg::set_app_name(std::string(cfg::default_app_name));
    const std::optional<Data> hide = ask(config_read("hide_cm"));
    ASSERT_TRUE(hide);
    EXPECT_EQ(write_data_json(*hide), write_data_json(config_answer("hide_cm", std::nullopt)));
    conn_state::set_server_sync_flag(true);
    const std::optional<Data> gated = ask(config_read("hide_cm"));
    ASSERT_TRUE(gated);
    // The expected text follows the current permission, because this test checks that the item has
    // become readable and not which value it has.
    EXPECT_EQ(write_data_json(*gated),
              write_data_json(config_answer("hide_cm", cfg::is_hide_cm_allowed() ? "true" : "false")));

    struct PunchCase {
        const char* server;
        const char* stored;
        const char* answer;
    };
    const std::string domain(public_server_domain());
    const PunchCase punch[] = {
        {"", "", "N"},                                                 // the default host gains ":21116"
        {"rs.example.com", "", "N"},                                   // an own server
        {"", "Y", "Y"},                                                // a stored value is the answer
    };
    for (const PunchCase& p : punch) {
        SCOPED_TRACE(p.server);
        cfg::set_option(cfg::kCustomRendezvousServerOption, p.server);
        // Both settings are written for each row, an empty text included, so that a row does not
        // inherit the value of the one before.
        cfg::set_local_option("enable-ipv6-punch", p.stored);
        EXPECT_EQ(local_option_for_query("enable-ipv6-punch"), p.answer);
    }
    // The last row left "Y" stored, and a stored value is given back whatever the server is. It
    // has to go before the server's influence can be seen.
    cfg::set_local_option("enable-ipv6-punch", "");
    // A scheme and a path around the public domain must not hide it: the answer is empty, whereas
    // an own server such as rs.example.com gives "N".
    cfg::set_option(cfg::kCustomRendezvousServerOption, "https://" + domain + "/x");
    EXPECT_EQ(local_option_for_query("enable-ipv6-punch"), "");
    // The same holds for capital letters and for a host below the public domain.
    cfg::set_option(cfg::kCustomRendezvousServerOption, "HTTPS://RS." + domain);
    EXPECT_EQ(local_option_for_query("enable-udp-punch"), "");
    // The "N" for own servers concerns the punch options only; another key that was not stored
    // reads as empty.
    EXPECT_EQ(local_option_for_query("another-key"), "");
}

TEST_F(Handler, OptionsStartProbesAfterTheAnswerAndBeforeTheFollowUp) {
    struct FlipCase {
        const char* name;
        TextMap before;
        // The complete new set of options, not a difference: an empty map after
        // {"allow-websocket", "Y"} switches the websocket off.
        TextMap change;
        bool was_direct;
        bool direct_now;
        bool restart;
    };
    const FlipCase cases[] = {
        {"websocket switched on: direct to proxied", {}, {{"allow-websocket", "Y"}}, true, false, true},
        {"websocket switched off again", {{"allow-websocket", "Y"}}, {}, false, true, true},
        {"no change of the connection kind", {}, {{"audio-input", "line"}}, true, true, false},
    };
    for (const FlipCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The starting state is set directly and not by a request, so it causes no starter call
        // through the connection.
        cfg::set_options(c.before);
        // The flag would otherwise still be raised from the row before, and the last row expects
        // it to stay down.
        rendezvous_mediator::detail::reset_restart_flags_for_testing();
        probe_calls_.clear();
        const std::optional<Data> ack = ask(Data(data::Options{c.change}));
        ASSERT_TRUE(ack);
        EXPECT_EQ(write_data_json(*ack), write_data_json(Data(data::Options{})));
        // Asserted and not merely expected, because the lines below index the first call.
        ASSERT_EQ(probe_calls_.size(), 1u);
        EXPECT_EQ(probe_calls_[0].was_direct, c.was_direct);
        EXPECT_EQ(probe_calls_[0].direct_now, c.direct_now);
        // The starter peeked at the client's socket while it ran, so true means that bytes of the
        // acknowledgement had already left the service at that moment.
        EXPECT_TRUE(probe_calls_[0].answer_written) << "the probes started before the answer";
        // Read together with the next line: the flag was down inside the starter and is up after
        // the exchange, so the follow-up came later. In the row without a change of kind it stays
        // down throughout.
        EXPECT_FALSE(probe_calls_[0].restart_requested) << "the follow-up ran before the probes";
        EXPECT_EQ(rendezvous_mediator::rendezvous_restart_flags().second.load(), c.restart);
    }
}

TEST_F(Handler, OptionsAbandonedWhileAnsweringStillStartProbesThenTheFollowUp) {
    // Fill the service's socket so the acknowledgement cannot be written.
    const int flags = ::fcntl(service_fd_, F_GETFL);
    ASSERT_EQ(::fcntl(service_fd_, F_SETFL, flags | O_NONBLOCK), 0);
    const std::string filler(65536, 'x');
    // Sends until the kernel takes no more and send returns -1. The client does not read in the
    // meantime, as the runtime is not being driven, so the buffer stays full.
    while (::send(service_fd_, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    qel::log::ScopedCapture capture;
    const Data request(data::Options{TextMap{{"allow-websocket", "Y"}}});
    bool sent = false;
    // The coroutine takes its objects as parameters instead of captures: the lambda itself is gone
    // at the end of this statement, while the coroutine continues and would then read captures
    // that no longer exist.
    asio::co_spawn(*io_, [](IpcConnection& c, const Data& r, bool& done) -> asio::awaitable<void> {
        qel::Result<void> s = co_await c.send(r);
        done = s.ok();
    }(*client_, request, sent), asio::detached);
    // The stored option shows that the handler has applied the change and can next turn to the
    // acknowledgement, for which the socket has no room.
    ASSERT_TRUE(pump_until([&] { return cfg::get_option("allow-websocket") == "Y"; }));
    // Gives all ready work several chances to run, so that a starter called too early would be
    // seen by the check below.
    for (int i = 0; i < 20; ++i) io_->poll();
    EXPECT_TRUE(probe_calls_.empty()) << "the acknowledgement was not pending";
    // Dropping the runtime releases the handler's task while its answer is pending.
    client_.reset();
    io_.reset();
    // The starter ran during the destruction of the runtime, as part of releasing the suspended
    // handler. An abandoned answer therefore does not lose the probes.
    ASSERT_EQ(probe_calls_.size(), 1u);
    EXPECT_TRUE(probe_calls_[0].was_direct);
    EXPECT_FALSE(probe_calls_[0].restart_requested);
    // Down inside the starter and up now, so the order of probes first and follow-up second is
    // kept even when the handler is torn down.
    EXPECT_TRUE(rendezvous_mediator::rendezvous_restart_flags().second.load());
    EXPECT_TRUE(capture.sink().contains("server restart"));
}

TEST_F(Handler, SocksStartsProbesAfterItsRestartRequest) {
    struct SocksCase {
        const char* name;
        std::optional<Socks5Server> before;
        Socks5Server sent;
        bool was_direct;
        bool direct_now;
    };
    const SocksCase cases[] = {
        {"a proxy where there was none", std::nullopt, {"http://127.0.0.1:3128", "", ""}, true, false},
        {"an empty proxy removes one", Socks5Server{"socks5://127.0.0.1:1080", "", ""}, {"", "", ""}, false, true},
        {"one proxy for another", Socks5Server{"socks5://127.0.0.1:1080", "", ""}, {"socks5://127.0.0.1:1081", "", ""},
         false, false},
    };
    for (const SocksCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the earlier proxy, or none, without going through the handler, so the one starter
        // call counted below belongs to the request.
        cfg::set_socks(c.before);
        rendezvous_mediator::detail::reset_restart_flags_for_testing();
        probe_calls_.clear();
        qel::log::ScopedCapture capture;
        // Socks has no acknowledgement, unlike Options, so the check is for silence. By the time
        // the NatType answer arrives the starter has been called.
        EXPECT_TRUE(silent(Data(data::Socks{c.sent})));
        ASSERT_EQ(probe_calls_.size(), 1u);
        EXPECT_EQ(probe_calls_[0].was_direct, c.was_direct);
        EXPECT_EQ(probe_calls_[0].direct_now, c.direct_now);
        // The reverse of the Options order: here the restart has already been requested when the
        // probes start. It holds for the row that swaps one proxy for another too, where the
        // connection kind stays the same.
        EXPECT_TRUE(probe_calls_[0].restart_requested);
        EXPECT_EQ(watched_records(capture.sink()), (std::vector<Rec>{restart_rec(), ipc_rec("socks updated")}));
    }
}

TEST_F(Handler, ProbeThreadsThatCannotStartAreRecordedAndTheConnectionStays) {
    // Throws the same error that std::thread raises when the system cannot create another thread.
    const std::function<void(bool)> no_thread = [](bool) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    // The part after the colon is the system's own text for that error, so it depends on the
    // platform's wording.
    const std::string spawn_failure = "failed to spawn thread: Resource temporarily unavailable";
    struct StartCase {
        const char* name;
        std::function<void(bool)> starter;  // none: nothing registered and no seam
        Data change;
        // Options is acknowledged and Socks is not, so each row says which way of checking the
        // reply applies.
        bool acknowledged;
        std::string record;
    };
    const StartCase cases[] = {
        {"Options, no thread", no_thread, Data(data::Options{TextMap{{"allow-websocket", "Y"}}}), true, spawn_failure},
        {"Socks, no thread", no_thread, Data(data::Socks{Socks5Server{"socks5://127.0.0.1:1080", "", ""}}), false,
         spawn_failure},
        {"Options, no starter registered", {}, Data(data::Options{TextMap{{"audio-input", "line"}}}), true,
         "no network probe starter is registered"},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the recording starter of the fixture. An empty function removes it altogether,
        // which is what the last row needs.
        detail::set_probe_starter(c.starter);
        qel::log::ScopedCapture capture;
        // The change is taken, the record written, and the connection answers the next request.
        if (c.acknowledged) {
            const std::optional<Data> ack = ask(c.change);
            EXPECT_TRUE(ack && std::holds_alternative<data::Options>(*ack));
        } else {
            EXPECT_TRUE(silent(c.change));
        }
        // One more request after the failure: an exception that escaped the handler would have
        // ended the serving coroutine, and no answer would come.
        const std::optional<Data> next = ask(Data(data::NatType{}));
        EXPECT_TRUE(next && std::holds_alternative<data::NatType>(*next));
        bool recorded = false;
        for (const auto& r : capture.sink().records()) {
            // The level, target and full text must match in a single record; other records may
            // surround it.
            recorded |= r.level == qel::log::Level::Error && r.target == target::ipc && r.message == c.record;
        }
        EXPECT_TRUE(recorded) << c.record;
    }
    // The latency test without a registered body is refused with a record of its own.
    detail::set_latency_test({});
    qel::log::ScopedCapture capture;
    EXPECT_TRUE(silent(Data(data::TestRendezvousServer{})));
    EXPECT_TRUE(capture.sink().contains("no rendezvous latency test is registered"));
}

TEST_F(Handler, SwitchSidesConfirmsARecordedUuidOnceWithinTenSeconds) {
    auto request = [&](const std::string& peer) {
        const std::optional<Data> answer = ask(Data(data::SwitchSidesRequest{peer}));
        EXPECT_TRUE(answer && std::holds_alternative<data::SwitchSidesRequest>(*answer));
        const std::string text = answer ? std::get<data::SwitchSidesRequest>(*answer).value : "";
        EXPECT_EQ(text.size(), 36u);
        // Eight digits, a dash, four digits and another dash fill positions 0 to 13, so position
        // 14 holds the version digit.
        EXPECT_EQ(text[14], '4') << "not a version-4 UUID: " << text;
        EXPECT_EQ(conn_state::parse_uuid(text).has_value(), true);
        return text;
    };
    // Sends the UUID without a flag, which makes it a question; the reply repeats the UUID and the
    // id and fills in the flag. No answer, or an answer without a flag, counts as false.
    auto check = [&](const std::string& uuid, const std::string& peer) {
        const std::optional<Data> answer = ask(Data(data::SwitchSidesUuid{{uuid, peer, std::nullopt}}));
        EXPECT_TRUE(answer);
        if (!answer) return false;
        const auto& [text, id, flag] = std::get<data::SwitchSidesUuid>(*answer).value;
        EXPECT_EQ(text, uuid);
        EXPECT_EQ(id, peer);
        return flag.value_or(false);
    };
    const std::string first = request("peer-a");
    // A request for a second peer gets a UUID of its own and leaves the first entry in place, as
    // the checks below show.
    EXPECT_NE(request("peer-b"), first);
    // A check with the wrong peer fails without using up the entry: the next line still succeeds
    // with the same UUID. Only a successful check consumes it.
    EXPECT_FALSE(check(first, "peer-b")) << "another peer's id";
    EXPECT_TRUE(check(first, "peer-a"));
    EXPECT_FALSE(check(first, "peer-a")) << "the entry was used";

    std::string upper = request("peer-c");
    // The conversion through unsigned char is required because toupper is undefined for negative
    // values. Digits and dashes pass unchanged.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(check(upper, "peer-c")) << "hexadecimal digits in either case";

    const std::string late = request("peer-d");
    // After the two steps of 9 s and 1 s, the entry of peer-d is exactly 10 s old and that of
    // peer-e is 1 s old. The first is refused, so an entry lives for less than 10 s and the limit
    // itself is already too late.
    now_ += 9s;
    const std::string fresh = request("peer-e");
    now_ += 1s;
    EXPECT_FALSE(check(late, "peer-d")) << "an entry 10 s old";
    EXPECT_TRUE(check(fresh, "peer-e")) << "an entry 1 s old";
}

TEST_F(Handler, SwitchSidesTableHoldsOnlyLiveEntries) {
    // Recorded directly and not through the socket, all at the same standing time, so that they
    // expire together.
    for (int i = 0; i < 10000; ++i) {
        conn_state::record_switch_sides_request("peer-" + std::to_string(i), conn_state::new_uuid_v4());
    }
    EXPECT_EQ(conn_state::detail::switch_sides_entries_for_testing(), 10000u);
    now_ += 10s;
    // A new request also clears out what has expired: 10000 entries, now 10 s old, go and the new
    // one stays, which leaves 1.
    const std::optional<Data> answer = ask(Data(data::SwitchSidesRequest{"one-more"}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(conn_state::detail::switch_sides_entries_for_testing(), 1u);
    // An entry dated after the clock's now (a clock set back) does not expire.
    now_ -= 60s;
    // The check is certain to fail and serves only to trigger a purge. With the clock 60 s back
    // the remaining entry has an age of -60 s, which must count as young and not wrap round to a
    // huge value.
    EXPECT_FALSE(conn_state::check_switch_sides_uuid("nobody", conn_state::new_uuid_v4()));
    EXPECT_EQ(conn_state::detail::switch_sides_entries_for_testing(), 1u);
}

TEST_F(Handler, SwitchSidesPurgeGoesByEachEntrysOwnTime) {
    const auto start = now_;
    auto entries = [] { return conn_state::detail::switch_sides_entries_for_testing(); };
    // A check for a peer that was not recorded changes nothing except that it drops the expired
    // entries.
    auto purge = [] { EXPECT_FALSE(conn_state::check_switch_sides_uuid("nobody", conn_state::new_uuid_v4())); };
    std::vector<conn_state::Uuid> uuids;
    for (int i = 0; i < 100; ++i) {
        // Entry i is dated i seconds after the start, so the entries expire one by one instead of
        // all at once.
        now_ = start + std::chrono::seconds(i);
        uuids.push_back(conn_state::new_uuid_v4());
        conn_state::record_switch_sides_request("peer-" + std::to_string(i), uuids.back());
    }
    // At 99 s the entry of 89 s is exactly 10 s old and gone, which leaves 90 to 99, ten entries.
    EXPECT_EQ(entries(), 10u) << "the entries of 90 s to 99 s live at 99 s";
    // A peer's new request replaces its entry and dates it anew.
    const conn_state::Uuid renewed = conn_state::new_uuid_v4();
    conn_state::record_switch_sides_request("peer-95", renewed);
    // Still ten, because the new request took the place of the old entry for peer-95. Its date
    // moves from 95 s to 99 s.
    EXPECT_EQ(entries(), 10u);
    now_ = start + 104s;
    purge();
    // At 104 s everything dated 94 s or earlier is gone. What remains is 96 to 99 and the renewed
    // peer-95, five entries; without the renewal peer-95 would be 9 s old and still count, so this
    // step alone does not show the new date.
    EXPECT_EQ(entries(), 5u) << "peer-95 (renewed at 99 s) and 96 s to 99 s";
    now_ = start + 108s;
    purge();
    // At 108 s the limit has reached 98 s. The old date would have removed peer-95 by now, so its
    // survival shows that the renewal counts.
    EXPECT_EQ(entries(), 2u) << "peer-95 and peer-99, both of 99 s";
    // Fails because the UUID was replaced, and must leave the renewed entry usable for the next
    // line.
    EXPECT_FALSE(conn_state::check_switch_sides_uuid("peer-95", uuids[95])) << "the replaced UUID";
    EXPECT_TRUE(conn_state::check_switch_sides_uuid("peer-95", renewed));
    EXPECT_TRUE(conn_state::check_switch_sides_uuid("peer-99", uuids[99]));
    EXPECT_FALSE(conn_state::check_switch_sides_uuid("peer-98", uuids[98])) << "expired at 108 s";
    // The two successful checks consumed the last two entries.
    EXPECT_EQ(entries(), 0u);
}

TEST(HandlerServices, UuidTextFormsAndFingerprints) {
    const conn_state::Uuid u = conn_state::new_uuid_v4();
    EXPECT_EQ(conn_state::parse_uuid(conn_state::uuid_text(u)), u);
    // The mask keeps the two highest bits of byte 8, which must be 1 and 0, so that byte lies
    // between 0x80 and 0xBF.
    EXPECT_EQ((u.bytes[8] & 0xC0), 0x80) << "RFC 4122 variant";
    // The bad texts are, in order: empty, without dashes, one digit short, one digit too long, an
    // underscore in place of the last dash, a letter beyond f, and a form in braces.
    for (const char* bad : {"", "2f1c5a6e0d0b4c9e9a550123456789ab", "2f1c5a6e-0d0b-4c9e-9a55-0123456789a",
                            "2f1c5a6e-0d0b-4c9e-9a55-0123456789abc", "2f1c5a6e-0d0b-4c9e-9a55_0123456789ab",
                            "2f1c5a6g-0d0b-4c9e-9a55-0123456789ab", "{2f1c5a6e-0d0b-4c9e-9a55-0123456789a}"}) {
        EXPECT_EQ(conn_state::parse_uuid(bad), std::nullopt) << bad;
    }

    const std::uint8_t three[] = {0x01, 0xAB, 0xFF};
    // Two bytes form a group of four lower-case digits and a space separates groups, so an odd
    // last byte stands alone.
    EXPECT_EQ(key_fingerprint(three), "01ab ff");
    const std::uint8_t two[] = {0x01, 0xAB};
    EXPECT_EQ(key_fingerprint(two), "01ab");
    EXPECT_EQ(key_fingerprint({}), "");
    std::vector<std::uint8_t> key(32, 0x5c);
    const std::string fp = key_fingerprint(key);
    // 32 bytes give 64 digits in 16 groups, with 15 spaces between them and none at the end.
    EXPECT_EQ(fp.size(), 64u + 15u);
    EXPECT_EQ(std::count(fp.begin(), fp.end(), ' '), 15);

    EXPECT_EQ(path_text_or_empty("/home/a"), "/home/a");
    // The byte 0xFF cannot occur in UTF-8, and such a path becomes empty as a whole instead of
    // being cut or repaired.
    EXPECT_EQ(path_text_or_empty("/home/\xff"), "");
}

TEST(HandlerServices, RolesFromTheFirstArgument) {
    // The arguments set below stay only for this test.
    const qel::test::ScopedSeam first_argument(detail::set_first_argument_for_testing, std::nullopt);
    struct RoleCase {
        std::optional<std::string> first;
        bool as_server;
        bool without_option;
    };
    // The server role needs the exact text "--server", so "--server2" does not qualify. An option
    // is anything that begins with two dashes, even "--" alone or with an invalid byte after them;
    // a single dash, an empty text or a plain word is not one.
    const RoleCase cases[] = {
        {std::nullopt, false, true}, {"--server", true, false}, {"--x", false, false}, {"--", false, false},
        {"-", false, true},          {"x", false, true},        {"--server2", false, false},
        {"\xff\xfe", false, true},   {"--\xff", false, false},  {"", false, true},
    };
    for (const RoleCase& c : cases) {
        SCOPED_TRACE(c.first.value_or("<none>"));
        // Without a first argument the program name stands alone and the count is 1, which is a
        // different input from an empty first argument with a count of 2.
        if (c.first) {
            const char* argv[] = {"program", c.first->c_str(), nullptr};
            set_process_arguments(2, argv);
        } else {
            const char* argv[] = {"program", nullptr};
            set_process_arguments(1, argv);
        }
        EXPECT_EQ(started_as_server(), c.as_server);
        EXPECT_EQ(started_without_option(), c.without_option);
    }
}

TEST(HandlerServices, LargestLatency) {
    qel::test::TempDir home;
    // The home has to be in place before the process state is reset, so that configuration read
    // afterwards comes from the temporary directory.
    setenv("HOME", home.path().c_str(), 1);
    qel::test::reset_process_state();
    EXPECT_EQ(cfg::max_server_latency(), 0);
    cfg::update_server_latency("gone.example:21116", -1);
    // With nothing recorded the result is 0, but a single -1 gives -1, so 0 is the answer for an
    // empty list and not a lower bound.
    EXPECT_EQ(cfg::max_server_latency(), -1);
    cfg::update_server_latency("far.example:21116", 250);
    EXPECT_EQ(cfg::max_server_latency(), 250);
    // The latencies belong to the process and would otherwise be seen by a test that runs later.
    cfg::reset_server_latencies();
}

TEST_F(Handler, CloseOfAServerProcessTurnsPrivacyModeOffAndEnds) {
    standin::fake::ScopedCoreGraphics graphics;
    standin::fake::RecordingCoreGraphics::Display display;
    display.id = 1;
    display.uuid = "UUID-A";
    display.capacity = 4;
    (*graphics).add_display(display);
    // Gives the process the server role, which selects the way of handling Close that is checked
    // here. The fixture's seam still puts the argument back at the end.
    detail::set_first_argument_for_testing("--server");
    privacy_mode::switch_privacy_mode_impl(std::string(privacy_mode::kMacosImplKey));
    privacy_mode::with_current_privacy_mode([](privacy_mode::PrivacyMode* mode) {
        ASSERT_NE(mode, nullptr);
        // Connection 5 becomes the owner, so the owner of 0 found after the Close is a real change
        // and not the starting value.
        ASSERT_OK(mode->turn_on(5));
    });
    qel::log::ScopedCapture capture;
    // Works only because the injected process end returns: the connection then goes on to answer
    // the NatType query, which shows that Close itself sent nothing.
    EXPECT_TRUE(silent(Data(data::Close{})));
    // One end was requested, with status -1; a second call would make the list longer and fail.
    EXPECT_EQ(ends_, std::vector<int>{-1});
    privacy_mode::with_current_privacy_mode([](privacy_mode::PrivacyMode* mode) {
        ASSERT_NE(mode, nullptr);
        EXPECT_EQ(mode->owner_conn_id(), 0);
    });
    EXPECT_FALSE(privacy_unit::privacy_active());
    const auto records = capture.sink().messages();
    ASSERT_FALSE(records.empty());
    // Compared with the first of all captured messages, without the filter for watched targets, so
    // nothing may be logged before it.
    EXPECT_EQ(records.front(), "Receive close message");
    EXPECT_TRUE(capture.sink().contains("fix_key_down_timeout_at_exit"));
}

TEST_F(Handler, FailedAnswerIsReportedWithItsArmsPosition) {
    struct SiteCase {
        Data request;
        // The end of the report that names where the answer failed. Reading and writing a
        // configuration item have different positions, as do Options with and without a map, so
        // the text tells the branches of one arm apart. The numbers must follow the ones the
        // handler reports.
        const char* site;
    };
    const SiteCase cases[] = {
        {Data(data::SystemInfo{}), "725:13"},
        {config_read("id"), "879:17"},
        {config_write("permanent-password", "Secret#1234"), "899:21"},
        {Data(data::Options{}), "917:17"},
        {Data(data::Options{TextMap{{"audio-input", "x"}}}), "926:17"},
        {Data(data::SyncConfig{}), "941:13"},
        {Data(data::SwitchSidesUuid{{"x", "p", std::nullopt}}), "984:13"},
        {Data(data::NatType{}), "931:13"},
        {Data(data::ControlPermissionsRemoteModify{}), "1119:13"},
    };
    for (const SiteCase& c : cases) {
        // A fresh connection whose peer is gone once the request is in.
        open_connection();
        qel::log::ScopedCapture capture;
        // The frame is built by hand and written straight to the descriptor, so the complete
        // request is in the socket before the peer goes away. A send through the client would need
        // the runtime, and the handler could then answer too early.
        const std::string body = write_data_json(c.request);
        const auto header = qel::bytes_codec::frame_header(body.size());
        ASSERT_OK(header);
        // Only the first `size` bytes of the header array belong to the frame; the header's length
        // depends on that of the body.
        const std::string frame = std::string(reinterpret_cast<const char*>(header->bytes.data()), header->size) + body;
        // The whole frame must go out in one call, because a partial request would make the read
        // fail and no arm would be reached.
        ASSERT_EQ(::send(client_fd_, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
        ::shutdown(client_fd_, SHUT_RDWR);
        const bool reported = pump_until([&] { return capture.sink().contains(", libtarnwick::ipc:src/ipc:"); });
        ASSERT_TRUE(reported);
        // A few extra rounds after the first report, so that a second one for the same failure
        // would be caught by the count below.
        for (int i = 0; i < 20; ++i) {
            // A runtime that ran out of work is stopped, and polling it would then do nothing.
            if (io_->stopped()) io_->restart();
            io_->poll();
        }
        std::vector<std::string> reports;
        for (const auto& r : capture.sink().records()) {
            if (r.level == qel::log::Level::Debug && r.target == target::ipc) reports.push_back(r.message);
        }
        ASSERT_EQ(reports.size(), 1u) << c.site;
        // Only the ending is compared, since the beginning holds the text of the error, which this
        // test leaves open.
        EXPECT_TRUE(reports[0].ends_with(std::string(", libtarnwick::ipc:src/ipc:") + c.site)) << reports[0];
    }
}

}  // namespace
}  // namespace tarnwick::ipc

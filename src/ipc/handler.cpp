// The request handler's dispatch and arms.
#include "ipc/handler.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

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
#include "ipc/answer_texts.hpp"
#include "ipc/probe_starter.hpp"
#include "ipc/process_end.hpp"
#include "ipc/process_role.hpp"
#include "ipc/sync_options.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "password_security/password_security.hpp"
#include "privacy_mode/privacy_mode.hpp"
#include "rendezvous_mediator/rendezvous_mediator.hpp"
#include "server/audio_service/audio_service.hpp"
#include "server/connection/connection.hpp"
#include "server/input_service/input_service.hpp"
#include "standin/application.hpp"

namespace tarnwick::ipc {

namespace {

namespace asio = boost::asio;
namespace target = qel::log::target;
namespace cfg = qel::config;
namespace conn_state = server::connection;

// Where each reply is written, as its failure record names it ("src/ipc:line:column"); peers'
// log tooling matches these positions.
struct SendSite {
    int line;
    int column;
};
// These positions are fixed data, not places in this file. Keep the numbers when arms move or
// grow, or the records stop matching.
constexpr SendSite kSystemInfoSite{725, 13};
constexpr SendSite kClickTimeSite{729, 13};
constexpr SendSite kMouseMoveTimeSite{734, 13};
constexpr SendSite kOnlineStatusSite{777, 13};
constexpr SendSite kConfirmedKeySite{785, 13};
constexpr SendSite kSocksSite{789, 17};
constexpr SendSite kSocksWsSite{804, 17};
constexpr SendSite kVideoConnCountSite{823, 13};
constexpr SendSite kConfigReadSite{879, 17};
constexpr SendSite kPermanentPasswordSite{899, 21};
constexpr SendSite kOptionsSite{917, 17};
constexpr SendSite kOptionsAckSite{926, 17};
constexpr SendSite kNatTypeSite{931, 13};
constexpr SendSite kSyncConfigAckSite{938, 13};
constexpr SendSite kSyncConfigDocumentsSite{941, 13};
constexpr SendSite kSwitchSidesRequestSite{971, 13};
constexpr SendSite kSwitchSidesUuidSite{984, 13};
constexpr SendSite kHwCodecConfigSite{1029, 21};
constexpr SendSite kWaylandTokenSite{1066, 17};
constexpr SendSite kControlPermissionsSite{1119, 13};

// The state byte privacy mode is turned off with when a server process closes.
constexpr std::uint8_t kPrivacyOffState = 1;
// The pauses of a closing main process: before the new instance starts, and before the
// application object is asked to terminate.
constexpr float kCloseFirstPauseSeconds = 1.5f;
constexpr float kCloseSecondPauseSeconds = 0.3f;

// handle_config tests for this name before it calls write_config_item, which does not know it.
// Without that branch a password change would be dropped with no answer.
constexpr std::string_view kPermanentPasswordItem = "permanent-password";

std::atomic<bool>& rendezvous_deployed_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

// g++ 12 destroys temporaries inside a co_await expression twice: every reply is a named
// local of the arm, and the payload is reached through the caller's message.
asio::awaitable<void> reply(IpcConnection& conn, const Data& answer, SendSite site) {
    // A failed send is logged and goes no further: the arm continues as if the reply had arrived,
    // and a change already stored stays stored.
    qel::Result<void> sent = co_await conn.send(answer);
    if (!sent) {
        // With kClickTimeSite the record ends in "src/ipc:729:13".
        TW_DEBUG(target::ipc, "{}, {}:src/ipc:{}:{}", sent.error().text, target::ipc, site.line, site.column);
    }
}

std::string yes_no(bool value) { return value ? "Y" : "N"; }

// ---- configuration items ----

using ItemReader = std::optional<std::string> (*)();

// The reader is a plain function pointer, so the lambdas in the table can capture nothing. Each
// one runs when its item is asked for, so the table itself holds no values that could go stale.
struct ConfigItem {
    std::string_view name;
    ItemReader read;
};

// The readable items; every other name (and "permanent-password") reads as none.
constexpr ConfigItem kReadableItems[] = {
    {"id", [] { return std::optional<std::string>(cfg::get_id()); }},
    {"salt", [] { return std::optional<std::string>(cfg::get_salt()); }},
    {"unlock-pin", [] { return std::optional<std::string>(cfg::get_unlock_pin()); }},
    {"voice-call-input", [] { return server::audio_service::voice_call_input(); }},
    {"temporary-password", [] { return std::optional<std::string>(cfg::get_temporary_password()); }},
    {"hide_cm",
     []() -> std::optional<std::string> {
         // While the sync flag is unset, the item reads as none instead of a false value, so an
         // asker can tell "not known" from "not allowed". A custom client gets the real value at
         // once.
         if (!conn_state::server_sync_flag() && !is_custom_client()) return std::nullopt;
         return bool_text(cfg::is_hide_cm_allowed());
     }},
    {"fingerprint",
     []() -> std::optional<std::string> {
         // Without a confirmed key there is no fingerprint to show, and the key pair is not even
         // fetched.
         if (!cfg::get_key_confirmed()) return std::nullopt;
         return key_fingerprint(cfg::get_key_pair().public_key);
     }},
    {"trusted-devices", [] { return std::optional<std::string>(cfg::get_trusted_devices_json()); }},
    {"rendezvous_server",
     [] {
         // The single server comes first, then the whole list, so a name can appear twice: server
         // "a" with list "a", "b" gives "a,a,b". An empty list leaves a trailing comma, "a,".
         return std::optional<std::string>(
             fmt::format("{},{}", cfg::get_rendezvous_server(), fmt::join(cfg::get_rendezvous_servers(), ",")));
     }},
    {"rendezvous_servers",
     [] { return std::optional<std::string>(fmt::format("{}", fmt::join(cfg::get_rendezvous_servers(), ","))); }},
    {"permanent-password-set", [] { return std::optional<std::string>(yes_no(cfg::has_permanent_password())); }},
    {"permanent-password-is-preset",
     [] { return std::optional<std::string>(yes_no(cfg::is_permanent_password_preset())); }},
    {"permanent-password-storage-and-salt",
     [] {
         // Both parts travel in one text: the storage form comes first, then a line break, then
         // the salt. The order is part of the format, because nothing in the text labels the
         // parts.
         auto [storage, salt] = cfg::get_permanent_password_storage_and_salt();
         return std::optional<std::string>(storage + "\n" + salt);
     }},
};

// An unknown name and a known item that has no value both give none, so the asker cannot tell the
// two apart.
std::optional<std::string> read_config_item(std::string_view name) {
    for (const ConfigItem& item : kReadableItems) {
        if (item.name == name) return item.read();
    }
    return std::nullopt;
}

// Writes a writable item other than the permanent password; false for any other name.
bool write_config_item(std::string_view name, std::string& value) {
    if (name == "id") {
        // The confirmation is dropped before the new id is stored, so the new id does not appear
        // with the confirmation given for the old one. The fingerprint and confirmed-key reads
        // give none until the key is confirmed again.
        cfg::set_key_confirmed(false);
        cfg::set_id(value);
    } else if (name == "salt") {
        cfg::set_salt(value);
    } else if (name == "unlock-pin") {
        cfg::set_unlock_pin(value);
        // `value` refers to the string inside the request message, so this clears the message's
        // own copy of the pin.
        qel::password_security::wipe(value);
    } else if (name == "voice-call-input") {
        server::audio_service::set_voice_call_input(value, true);
    } else if (name == "temporary-password") {
        // A new password is made; the value carries nothing.
        cfg::update_temporary_password();
    } else {
        // The caller then stops without an answer and without an "updated" record.
        return false;
    }
    return true;
}

// An item without a value is a read and is answered, under the same name, even when there is
// nothing to give. An item with a value is a write, and only the permanent password's write gets
// an answer. `item` lives in the caller's message, which must outlive this task because it is used
// again after the reply.
asio::awaitable<void> handle_config(std::pair<std::string, std::optional<std::string>>& item, IpcConnection& conn) {
    const std::string& name = item.first;
    if (!item.second) {
        const Data answer(data::Config{{name, read_config_item(name)}});
        co_await reply(conn, answer, kConfigReadSite);
        co_return;
    }
    std::string& value = *item.second;
    bool updated = true;
    if (name == kPermanentPasswordItem) {
        // "N" covers both a disabled change and one that set_permanent_password turned down; "Y"
        // is sent only when that call returned true.
        std::string result = "N";
        if (cfg::is_change_permanent_password_disabled()) {
            TW_WARN(target::ipc, "Changing permanent password is disabled");
            updated = false;
        } else {
            updated = cfg::set_permanent_password(value);
            result = yes_no(updated);
        }
        // Wiped on both paths, and before the reply, so the plain password does not stay in the
        // message while the send is pending.
        qel::password_security::wipe(value);
        const Data answer(data::Config{{std::string(kPermanentPasswordItem), result}});
        co_await reply(conn, answer, kPermanentPasswordSite);
    } else if (!write_config_item(name, value)) {
        co_return;
    }
    // Records the name alone, never the value. For the permanent password this comes after the
    // reply, whether or not the send worked.
    if (updated) TW_INFO(target::ipc, "{} updated", name);
}

// ---- options, proxy and configuration sync ----

// What an Options change runs after its acknowledgement, exactly once: the probe starter with
// the direct-connection answer from before the change, then the follow-up checks. Also when
// the arm's task is destroyed while the acknowledgement is pending.
class OptionsFollowUp {
public:
    // Both members record the state from before the change, so the object must be built before
    // anything of the new options is applied.
    OptionsFollowUp() : guard_(snapshot_sync_options()), was_direct_(cfg::direct_connection_allowed()) {}
    OptionsFollowUp(const OptionsFollowUp&) = delete;
    OptionsFollowUp& operator=(const OptionsFollowUp&) = delete;
    ~OptionsFollowUp() { run(); }

    void run() {
        if (done_) return;
        // Set before the work starts, so the destructor that follows an explicit run() returns at
        // once and the probes do not start twice.
        done_ = true;
        start_network_probes_after_change(was_direct_);
        // Gives the guard up here, after the probes have started, rather than leaving the checks
        // to the member's own destruction.
        guard_.release();
    }

private:
    SnapshotGuard guard_;
    bool was_direct_;
    bool done_ = false;
};

asio::awaitable<void> handle_options(std::optional<TextMap>& options, IpcConnection& conn) {
    // No map means a read: the whole option map is sent back.
    if (!options) {
        const Data answer(data::Options{cfg::get_options()});
        co_await reply(conn, answer, kOptionsSite);
        co_return;
    }
    // Must stay above the privacy-mode switch and set_options, since its constructor takes the old
    // state that the follow-up compares with.
    OptionsFollowUp follow_up;
    // Looked up while the map is still whole; set_options below moves it away.
    if (std::optional<std::string> key = privacy_mode::find_privacy_mode_impl_key(*options)) {
        privacy_mode::switch_privacy_mode_impl(*key);
    }
    cfg::set_options(std::move(*options));
    // A moved-from map still counts as present in the optional. The reset leaves the message
    // plainly empty before the task suspends.
    options.reset();
    const Data acknowledgement(data::Options{});
    co_await reply(conn, acknowledgement, kOptionsAckSite);
    // The peer gets its acknowledgement before the probes begin. A failed send does not skip this
    // step, because reply only logs the failure.
    follow_up.run();
}

asio::awaitable<void> handle_socks(std::optional<Socks5Server>& socks, IpcConnection& conn) {
    if (!socks) {
        const Data answer(data::Socks{cfg::get_socks()});
        co_await reply(conn, answer, kSocksSite);
        co_return;
    }
    // Read before set_socks, since the stored proxy may change the answer and the probe starter
    // needs the old one.
    const bool was_direct = cfg::direct_connection_allowed();
    // An empty proxy address means "no proxy": none is stored, whatever the other fields hold, so
    // a password sent along with it is dropped.
    if (socks->proxy.empty()) {
        cfg::set_socks(std::nullopt);
    } else {
        cfg::set_socks(*socks);
    }
    // set_socks was given the value without a move, so the message still holds the password until
    // it is wiped here. The reset must come after the wipe, or the text would be released
    // uncleared.
    qel::password_security::wipe(socks->password);
    socks.reset();
    // Comes after the store, so that the restarted mediator can read the new proxy. A proxy change
    // gets no reply; only the query above does.
    rendezvous_mediator::restart_rendezvous();
    TW_INFO(target::ipc, "socks updated");
    start_network_probes_after_change(was_direct);
}

asio::awaitable<void> handle_sync_config(std::optional<ConfigPair>& payload, IpcConnection& conn) {
    // The request for both documents. The liveness probe sends exactly this and counts the service
    // as live only if the answer carries a value, so this answer must not be left empty.
    if (!payload) {
        const Data answer(data::SyncConfig{ConfigPair{cfg::get_config(), cfg::get_config2()}});
        co_await reply(conn, answer, kSyncConfigDocumentsSite);
        co_return;
    }
    // Taken before anything of the push is stored. The guard runs the follow-up checks once:
    // below, or when this task is destroyed while the acknowledgement is pending.
    SnapshotGuard guard(snapshot_sync_options());
    cfg::set_config(std::move(payload->first));
    cfg::set_config2(std::move(payload->second));
    // Drops what is left of the pushed documents before the task suspends in the reply.
    payload.reset();
    // No lock is held here: the stores above released theirs, so other connections' pushes
    // may run while this acknowledgement is written.
    const Data acknowledgement(data::SyncConfig{});
    co_await reply(conn, acknowledgement, kSyncConfigAckSite);
    // Placed after the reply so that the peer is acknowledged before the follow-up checks run.
    guard.release();
}

// ---- queries ----

std::string system_info_text() {
    // One line with fixed labels, for example "log_path: /a, config: /b, username: c".
    return "log_path: " + path_text_or_empty(cfg::log_dir().native()) +
           ", config: " + path_text_or_empty(cfg::config_file_path("").native()) +
           ", username: " + current_user_name();
}

asio::awaitable<void> handle_confirmed_key(std::optional<std::pair<Bytes, Bytes>>& pair, IpcConnection& conn) {
    if (pair) co_return;  // the peer's own pair is not taken
    // Starts empty, so an unconfirmed key still gets an answer, one without a value, and the asker
    // is not left waiting.
    Data answer(data::ConfirmedKey{});
    if (cfg::get_key_confirmed()) {
        cfg::KeyPair key_pair = cfg::get_key_pair();
        answer = Data(data::ConfirmedKey{std::pair{key_pair.secret_key, key_pair.public_key}});
        // The pair in `answer` was built from copies, so this local secret key can be cleared
        // before the send.
        qel::password_security::wipe(key_pair.secret_key);
    }
    co_await reply(conn, answer, kConfirmedKeySite);
    // The answer holds a second copy of the secret key, needed until the send is over. This wipe
    // is why `answer` is not const, unlike in most arms.
    if (auto* sent = std::get_if<data::ConfirmedKey>(&answer); sent && sent->value) {
        qel::password_security::wipe(sent->value->first);
    }
}

asio::awaitable<void> handle_switch_sides_uuid(data::SwitchSidesUuid& request, IpcConnection& conn) {
    auto& [text, peer, flag] = request.value;
    // A message with the flag already set gets no reply. The answer below carries its result in
    // this same flag, so a confirmed answer that came back would end here.
    if (flag) co_return;
    const std::optional<conn_state::Uuid> uuid = conn_state::parse_uuid(text);
    // Text that does not parse gives false without a lookup. The asker still gets an answer, with
    // its own text and peer repeated and the flag false.
    const bool confirmed = uuid && conn_state::check_switch_sides_uuid(peer, *uuid);
    const Data answer(data::SwitchSidesUuid{{text, peer, confirmed}});
    co_await reply(conn, answer, kSwitchSidesUuidSite);
}

asio::awaitable<void> handle_wayland_token(std::pair<std::string, std::string>& request, IpcConnection& conn) {
    const auto& [key, operation] = request;
    // Both operations answer with the key in front, so the asker can match the reply to its
    // request. Any other operation text changes nothing and gets no answer.
    if (operation == "get") {
        const Data answer(data::WaylandScreencastRestoreToken{{key, local_option_for_query(key)}});
        co_await reply(conn, answer, kWaylandTokenSite);
    } else if (operation == "clear") {
        cfg::set_local_option(key, "");
        const Data answer(data::WaylandScreencastRestoreToken{{key, ""}});
        co_await reply(conn, answer, kWaylandTokenSite);
    }
}

asio::awaitable<void> handle_hwcodec_config(std::optional<std::string>& text, IpcConnection& conn) {
    // A message with text is a store: the text is moved out of the message and nothing is sent
    // back.
    if (text) {
        pixtol::hwcodec::set_hwcodec_config(std::move(*text));
        co_return;
    }
    // Stays without a value when no configuration is available; otherwise it carries the
    // configuration as JSON.
    Data answer(data::HwCodecConfig{});
    if (std::optional<pixtol::hwcodec::HwCodecConfig> config = pixtol::hwcodec::get_hwcodec_config()) {
        answer = Data(data::HwCodecConfig{pixtol::hwcodec::write_hwcodec_config_json(*config)});
    }
    co_await reply(conn, answer, kHwCodecConfigSite);
}

std::uint64_t counted_video_connections() {
    conn_state::VideoConnections& connections = conn_state::video_connections();
    // Held for the whole count, so the list cannot change under the loop. This is a plain
    // function, not a coroutine, so the lock is gone before the reply suspends.
    std::lock_guard lock(connections.mutex);
    std::uint64_t count = 0;
    // Only entries whose mark is 0 count: marks 0, 2, 0 give 2.
    for (const conn_state::VideoConnection& c : connections.list) count += c.mark == 0 ? 1 : 0;
    return count;
}

// ---- close ----

asio::awaitable<void> handle_close() {
    TW_INFO(target::ipc, "Receive close message");
    server::input_service::fix_key_down_timeout_at_exit();
    // The result is dropped on purpose: a failure to turn privacy mode off must not stop the
    // process from closing.
    if (started_as_server()) (void)privacy_mode::turn_off_privacy(0, kPrivacyOffState);
    // Only a process started without an option goes on to open a successor; any other ends right
    // here, with no pause. The co_return keeps this path out of the restart steps below.
    if (!started_without_option()) {
        end_process(-1);
        co_return;
    }
    // Comes before the new instance is opened, so the successor does not run into this process's
    // socket entry.
    remove_main_socket_entry();
    // The pause is awaited rather than slept through, so other tasks on this thread can go on
    // running meanwhile.
    co_await sleep_seconds(kCloseFirstPauseSeconds);
    // A start failure changes nothing: the process ends either way.
    (void)standin::app::open_new_instance("/Applications/" + cfg::app_name() + ".app");
    co_await sleep_seconds(kCloseSecondPauseSeconds);
    terminate_application();
    // Ends the process in case the terminate request above returns.
    end_process(-1);
}

}  // namespace

// Handles one request. The message is taken by mutable reference because arms move payloads out,
// wipe secrets and reset values in place, so the caller must not count on its contents afterwards.
// Failed replies are not reported back to the caller.
asio::awaitable<void> handle_ipc_request(Data& message, IpcConnection& conn) {
    // The labels are the variant's own positions, so each std::get in an arm names the alternative
    // that is present and cannot throw, and two arms for one type would not compile.
    switch (message.index()) {
        case data_index<data::SystemInfo>: {
            const Data answer(data::SystemInfo{system_info_text()});
            co_await reply(conn, answer, kSystemInfoSite);
            break;
        }
        case data_index<data::ClickTime>: {
            const Data answer(data::ClickTime{last_click_time()});
            co_await reply(conn, answer, kClickTimeSite);
            break;
        }
        case data_index<data::MouseMoveTime>: {
            const Data answer(data::MouseMoveTime{last_mouse_move_time()});
            co_await reply(conn, answer, kMouseMoveTimeSite);
            break;
        }
        case data_index<data::Close>:
            co_await handle_close();
            break;
        case data_index<data::OnlineStatus>: {
            // Latency first, then whether the key is confirmed; the pair carries no names, so the
            // order is part of the message.
            const Data answer(data::OnlineStatus{std::pair{cfg::max_server_latency(), cfg::get_key_confirmed()}});
            co_await reply(conn, answer, kOnlineStatusSite);
            break;
        }
        case data_index<data::Config>:
            co_await handle_config(std::get<data::Config>(message).value, conn);
            break;
        case data_index<data::Options>:
            co_await handle_options(std::get<data::Options>(message).value, conn);
            break;
        case data_index<data::NatType>: {
            const Data answer(data::NatType{cfg::get_nat_type()});
            co_await reply(conn, answer, kNatTypeSite);
            break;
        }
        case data_index<data::ConfirmedKey>:
            co_await handle_confirmed_key(std::get<data::ConfirmedKey>(message).value, conn);
            break;
        case data_index<data::Socks>:
            co_await handle_socks(std::get<data::Socks>(message).value, conn);
            break;
        case data_index<data::SyncConfig>:
            co_await handle_sync_config(std::get<data::SyncConfig>(message).value, conn);
            break;
        case data_index<data::TestRendezvousServer>:
            spawn_rendezvous_latency_test();
            break;
        case data_index<data::Deployed>:
            rendezvous_deployed_flag().exchange(false);
            rendezvous_mediator::restart_rendezvous();
            break;
        case data_index<data::SwitchSidesRequest>: {
            const conn_state::Uuid uuid = conn_state::new_uuid_v4();
            // Recorded before the reply goes out, so a confirmation that arrives right after the
            // peer learns the id can already find it.
            conn_state::record_switch_sides_request(std::get<data::SwitchSidesRequest>(message).value, uuid);
            const Data answer(data::SwitchSidesRequest{conn_state::uuid_text(uuid)});
            co_await reply(conn, answer, kSwitchSidesRequestSite);
            break;
        }
        case data_index<data::SwitchSidesUuid>:
            co_await handle_switch_sides_uuid(std::get<data::SwitchSidesUuid>(message), conn);
            break;
        case data_index<data::CheckHwcodec>:
            pixtol::hwcodec::start_check_hwcodec();
            break;
        case data_index<data::VideoConnCount>: {
            // A count that already carries a value is an answer, not a question, and is ignored.
            if (std::get<data::VideoConnCount>(message).value) break;
            const Data answer(data::VideoConnCount{counted_video_connections()});
            co_await reply(conn, answer, kVideoConnCountSite);
            break;
        }
        case data_index<data::WaylandScreencastRestoreToken>:
            co_await handle_wayland_token(std::get<data::WaylandScreencastRestoreToken>(message).value, conn);
            break;
        case data_index<data::HwCodecConfig>:
            co_await handle_hwcodec_config(std::get<data::HwCodecConfig>(message).value, conn);
            break;
        case data_index<data::RemoveTrustedDevices>: {
            const TrustedDeviceIds& ids = std::get<data::RemoveTrustedDevices>(message).value;
            // The ids are copied into the container type the store expects; the message keeps its
            // own list.
            cfg::remove_trusted_devices(std::vector<std::vector<std::uint8_t>>(ids.begin(), ids.end()));
            break;
        }
        case data_index<data::ClearTrustedDevices>:
            // Clearing is a store of an empty list and, like the removal above, sends no answer.
            cfg::store_trusted_devices({});
            break;
        case data_index<data::InstallOption>:
            break;  // the payload is released unused
        case data_index<data::SocksWs>: {
            // As with the video count, only a message without a value is a query. The answer pairs
            // the proxy settings with the websocket option, in that order.
            if (std::get<data::SocksWs>(message).value) break;
            const Data answer(data::SocksWs{std::pair{cfg::get_socks(), cfg::get_option(cfg::kAllowWebsocketOption)}});
            co_await reply(conn, answer, kSocksWsSite);
            break;
        }
        case data_index<data::ControlPermissionsRemoteModify>: {
            // Answered whatever the incoming message carries, since its value is not read.
            const Data answer(data::ControlPermissionsRemoteModify{conn_state::remote_modify_permission()});
            co_await reply(conn, answer, kControlPermissionsSite);
            break;
        }
        default:
            break;  // a variant without an arm: no effect, no answer, no record
    }
}

}  // namespace tarnwick::ipc

// Connection-side state the request handler reads: the pending switch-sides table, the
// video-connection list, the control-permission list and the hide-cm gate. Nothing in this
// service fills the lists or sets the gate; the handler answers from them as they are.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::server::connection {

// A UUID's 16 bytes, in the order of its text form.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};
    bool operator==(const Uuid&) const = default;
};

// A random RFC 4122 version-4 UUID.
Uuid new_uuid_v4();
// The hyphenated lower-case form (36 characters).
std::string uuid_text(const Uuid& uuid);
// The hyphenated form, hexadecimal digits in either case; none for anything else.
std::optional<Uuid> parse_uuid(std::string_view text);

using Clock = std::chrono::steady_clock;

// A switch-sides request expires once it is this old.
inline constexpr std::chrono::seconds kSwitchSidesLifetime{10};

// Records `uuid` for `peer` at the table clock's now, replacing an earlier entry of the peer.
// Expired entries are purged first, so fresh peer ids cannot grow the table without bound.
void record_switch_sides_request(const std::string& peer, const Uuid& uuid);
// Purges expired entries; then true, with the entry removed, when `peer` has one holding
// `uuid`. A mismatching entry stays.
bool check_switch_sides_uuid(const std::string& peer, const Uuid& uuid);

// One record of the video-connection list; `mark` set means the connection does not count.
struct VideoConnection {
    std::uint8_t mark = 0;
};
struct VideoConnections {
    std::mutex mutex;
    std::vector<VideoConnection> list;
};
VideoConnections& video_connections();

// One record of the control-permission list: a two-bit permission value (0..3).
struct RemoteModifyPermission {
    std::uint8_t value = 0;
};
struct RemoteModifyPermissions {
    std::mutex mutex;
    std::vector<RemoteModifyPermission> list;
};
RemoteModifyPermissions& remote_modify_permissions();
// False when any record has value 1; else true when any has 2; else none.
std::optional<bool> remote_modify_permission();

// The hide-cm gate, false at start.
bool server_sync_flag();
void set_server_sync_flag(bool on);

namespace detail {
// Tests only: the table's clock (nullptr restores the steady clock), its size, and an empty
// table, lists and gate as at process start.
void set_switch_sides_clock(std::function<Clock::time_point()> now);
std::size_t switch_sides_entries_for_testing();
void reset_connection_state_for_testing();
}  // namespace detail

}  // namespace tarnwick::server::connection

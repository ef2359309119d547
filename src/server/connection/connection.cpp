// The switch-sides table, the connection lists and the hide-cm gate.
#include "server/connection/connection.hpp"

#include <atomic>

#include <fmt/format.h>
#include <sodium.h>

#include "lib/hex_digit.hpp"
#include "lib/sodium_once.hpp"

namespace tarnwick::server::connection {

namespace {

// Byte positions after which the text form has a hyphen.
constexpr std::array<std::size_t, 4> kHyphenAfter = {3, 5, 7, 9};
// Sixteen bytes at two hex digits each make 32, plus the four hyphens.
constexpr std::size_t kUuidTextLength = 36;

// The entries by peer id, and an index of them by the time they were recorded, so that a purge
// reaches only the entries that expired, oldest first.
struct SwitchSidesTable {
    using ByTime = std::multimap<Clock::time_point, std::string>;
    struct Entry {
        Uuid uuid;
        // Multimap iterators stay valid while other records come and go, so this one finds exactly
        // its own record even when several share a time.
        ByTime::iterator recorded;
    };
    std::mutex mutex;
    std::map<std::string, Entry, std::less<>> entries;
    ByTime by_time;
    // Replaces the real clock when set; empty means Clock::now.
    std::function<Clock::time_point()> now;

    // The index record must go first: its iterator lives in the entry that the second erase
    // destroys. The caller holds the mutex.
    void erase(std::map<std::string, Entry, std::less<>>::iterator it) {
        by_time.erase(it->second.recorded);
        entries.erase(it);
    }
};

SwitchSidesTable& switch_sides_table() {
    static SwitchSidesTable table;
    return table;
}

// Both callers hold the table's mutex, so a replacement clock that called back into this table
// would deadlock.
Clock::time_point table_now(const SwitchSidesTable& table) { return table.now ? table.now() : Clock::now(); }

// Drops every entry at least kSwitchSidesLifetime old; an entry dated after `now` is not
// expired. The caller holds the table's mutex.
void purge_expired(SwitchSidesTable& table, Clock::time_point now) {
    while (!table.by_time.empty() && now - table.by_time.begin()->first >= kSwitchSidesLifetime) {
        // The lookup must succeed, since erasing end() is undefined; it does because entries and
        // by_time are always changed together.
        table.erase(table.entries.find(table.by_time.begin()->second));
    }
}

std::atomic<bool>& sync_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace

Uuid new_uuid_v4() {
    qel::ensure_sodium();
    Uuid u;
    randombytes_buf(u.bytes.data(), u.bytes.size());
    // Only the high bits are forced and the rest stay random: 0xAB becomes 0x4B here, and 0xFF
    // becomes 0xBF in byte 8.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return u;
}

std::string uuid_text(const Uuid& uuid) {
    std::string out;
    out.reserve(kUuidTextLength);
    for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
        out += fmt::format("{:02x}", uuid.bytes[i]);
        for (std::size_t after : kHyphenAfter) {
            if (i == after) out += '-';
        }
    }
    return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
    // The exact length keeps every index below in range: the loop reads 32 digits and four
    // hyphens, so pos ends at 36.
    if (text.size() != kUuidTextLength) return std::nullopt;
    Uuid u;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < u.bytes.size(); ++i) {
        const int high = qel::hex_value(text[pos]);
        const int low = qel::hex_value(text[pos + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example, "a7" gives 10 * 16 + 7 = 167.
        u.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
        pos += 2;
        for (std::size_t after : kHyphenAfter) {
            if (i == after) {
                if (text[pos] != '-') return std::nullopt;
                ++pos;
            }
        }
    }
    return u;
}

void record_switch_sides_request(const std::string& peer, const Uuid& uuid) {
    SwitchSidesTable& table = switch_sides_table();
    std::lock_guard lock(table.mutex);
    const Clock::time_point now = table_now(table);
    purge_expired(table, now);
    // A peer has one entry at most, the newest. Without this erase, emplace would keep the old
    // UUID and leave the new time record with no entry pointing to it.
    if (const auto earlier = table.entries.find(peer); earlier != table.entries.end()) table.erase(earlier);
    const auto recorded = table.by_time.emplace(now, peer);
    table.entries.emplace(peer, SwitchSidesTable::Entry{uuid, recorded});
}

bool check_switch_sides_uuid(const std::string& peer, const Uuid& uuid) {
    SwitchSidesTable& table = switch_sides_table();
    std::lock_guard lock(table.mutex);
    // Purging before the lookup keeps an expired UUID from matching, even if nothing was recorded
    // since it expired.
    purge_expired(table, table_now(table));
    const auto it = table.entries.find(peer);
    // A wrong UUID leaves the entry in place, so the right one can still match later; a match
    // removes it, so each recorded UUID is accepted once.
    if (it == table.entries.end() || it->second.uuid != uuid) return false;
    table.erase(it);
    return true;
}

VideoConnections& video_connections() {
    static VideoConnections list;
    return list;
}

RemoteModifyPermissions& remote_modify_permissions() {
    static RemoteModifyPermissions list;
    return list;
}

// A 1 anywhere outweighs every 2, whatever the order: values 2, 1 give false, 2, 0 give true, and
// 0 alone or an empty list gives no value.
std::optional<bool> remote_modify_permission() {
    RemoteModifyPermissions& permissions = remote_modify_permissions();
    std::lock_guard lock(permissions.mutex);
    bool granted = false;
    for (const RemoteModifyPermission& p : permissions.list) {
        if (p.value == 1) return false;
        if (p.value == 2) granted = true;
    }
    if (granted) return true;
    return std::nullopt;
}

bool server_sync_flag() { return sync_flag().load(); }
void set_server_sync_flag(bool on) { sync_flag().store(on); }

namespace detail {

void set_switch_sides_clock(std::function<Clock::time_point()> now) {
    SwitchSidesTable& table = switch_sides_table();
    std::lock_guard lock(table.mutex);
    table.now = std::move(now);
}

std::size_t switch_sides_entries_for_testing() {
    SwitchSidesTable& table = switch_sides_table();
    std::lock_guard lock(table.mutex);
    return table.entries.size();
}

// Each mutex is released before the next is taken, so no lock order arises. A clock set through
// set_switch_sides_clock stays in place.
void reset_connection_state_for_testing() {
    {
        SwitchSidesTable& table = switch_sides_table();
        std::lock_guard lock(table.mutex);
        table.entries.clear();
        table.by_time.clear();
    }
    {
        std::lock_guard lock(video_connections().mutex);
        video_connections().list.clear();
    }
    {
        std::lock_guard lock(remote_modify_permissions().mutex);
        remote_modify_permissions().list.clear();
    }
    set_server_sync_flag(false);
}

}  // namespace detail

}  // namespace tarnwick::server::connection

// The unlock pin and the trusted-device list of the second document: the pin with its built-in
// switch, the list's JSON form, its 90-day expiry, the 1 MiB limit and its process-wide cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"
#include "lib/result.hpp"

namespace qel::config {

// A device drops out of the list this long after the time recorded for it: 90 days in ms.
inline constexpr std::int64_t kTrustedDeviceLifetimeMs = 90LL * 24 * 60 * 60 * 1000;
// The largest JSON text of a list that is stored; keeps the sealed text within its limit.
inline constexpr std::size_t kTrustedDevicesMaxJsonBytes = 1048576;

// A remote device that was marked as trusted. `hwid` is the key by which devices are removed;
// `time` is when it was trusted, in milliseconds since the Unix epoch.
struct TrustedDevice {
    json::ByteBuf hwid;
    std::int64_t time = 0;
    std::string id;
    std::string name;
    std::string platform;

    bool operator==(const TrustedDevice&) const = default;
};

using TrustedDevices = std::vector<TrustedDevice>;

// The pin: empty text while the built-in switch "disable-unlock-pin" is on.
std::string get_unlock_pin();
// Stores a changed pin in the second document; does nothing while the pin is disabled.
void set_unlock_pin(std::string_view pin);

// The list: from the cache once it is loaded, else opened from the second document with the
// expired devices dropped (and the shortened list stored again).
TrustedDevices read_trusted_devices();
std::string get_trusted_devices_json();
// Drops the expired devices and stores the rest sealed, always writing the second document.
// A list whose JSON exceeds 1 MiB is refused with an error record and nothing changes.
void store_trusted_devices(TrustedDevices devices);
// Removes every device whose hardware id equals one of `hwids` and stores the rest, also when
// nothing matched.
void remove_trusted_devices(const std::vector<std::vector<std::uint8_t>>& hwids);

// Compact JSON: [{"hwid":[..],"time":..,"id":"..","name":"..","platform":".."},...].
std::string trusted_devices_to_json(const TrustedDevices& devices);
// The strict reading of that JSON (objects, or arrays of the five fields; `hwid` also as a
// string whose UTF-8 bytes are taken). Any fault fails the whole list.
Result<TrustedDevices> trusted_devices_from_json(std::string_view text);

// Whether a device trusted at `time` has expired at `now` (both ms since the epoch, `now` not
// negative): older than 90 days. Never overflows; a time near the maximum never expires.
bool trusted_device_expired(std::int64_t time, std::int64_t now);
// The wall clock in ms since the epoch; a clock before the epoch gives 0.
std::int64_t now_millis();

namespace detail {
// Makes the next read open the stored list again. Called with the second document's write
// lock held when a whole-document replace changed the stored list.
void forget_loaded_trusted_devices();
}  // namespace detail

}  // namespace qel::config

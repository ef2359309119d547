// The unlock pin and the trusted-device list: JSON form, expiry, size limit, sealed storage in
// the second document and the process-wide cache.
#include "config/trusted_devices.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "config/builtin_settings.hpp"
#include "config/config2.hpp"
#include "json/json.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "password_security/password_security.hpp"

// Keeps the unlock pin and the trusted devices inside the Config2 document, the devices as JSON
// sealed by password_security. A read is answered from the process-wide cache when it is loaded;
// otherwise it opens the sealed text, parses it, drops expired devices and fills the cache. A
// store prunes, seals and writes the document, then replaces the cache while still holding the
// document's lock. Locks are taken in the order document, then cache, and a read releases the
// cache lock before it touches the document.
template <>
struct qel::json::RecordDecl<qel::config::TrustedDevice> {
    using D = qel::config::TrustedDevice;
    static constexpr std::string_view name = "TrustedDevice";
    static constexpr auto array_form = qel::json::ArrayForm::Exact;
    // These strings are the keys of the stored JSON, so renaming a member must not change them.
    static constexpr auto fields =
        std::make_tuple(qel::json::field("hwid", &D::hwid), qel::json::field("time", &D::time),
                        qel::json::field("id", &D::id), qel::json::field("name", &D::name),
                        qel::json::field("platform", &D::platform));
};

namespace qel::config {

namespace ps = password_security;

namespace {

// The list once it has been read or stored. `generation` grows with every store and every
// forgetting, so a first read that opened the document's text without holding this lock only
// fills the cache when nothing replaced the list meanwhile.
struct DeviceCache {
    // Guards the three members below; cached reads share it, while storing, forgetting and filling
    // take it exclusively.
    std::shared_mutex mutex;
    TrustedDevices list;
    // Tells a list that was read and is empty from one that has not been read yet.
    bool loaded = false;
    std::uint64_t generation = 0;
};

DeviceCache& device_cache() {
    // Never deleted, so no destructor runs at exit under a thread that still uses the cache.
    static DeviceCache& cache = *new DeviceCache;  // process-wide, lives until exit
    return cache;
}

// Drops the expired devices in place, keeping the order; true when one was dropped.
bool drop_expired(TrustedDevices& devices, std::int64_t now) {
    const auto old_size = devices.size();
    std::erase_if(devices, [now](const TrustedDevice& d) { return trusted_device_expired(d.time, now); });
    return devices.size() != old_size;
}

// clear() destroys the elements without overwriting their memory, so the hardware id and the id go
// through ps::wipe first.
void wipe_devices(TrustedDevices& devices) {
    for (auto& d : devices) {
        ps::wipe(d.hwid.bytes);
        ps::wipe(d.id);
    }
    devices.clear();
}

}  // namespace

// The comparison is strict: a device exactly one lifetime old is still accepted, and a time in the
// future does not count as expired.
bool trusted_device_expired(std::int64_t time, std::int64_t now) {
    // time + lifetime < now, rearranged: now - lifetime cannot overflow for a now of 0 or more.
    return time < now - kTrustedDeviceLifetimeMs;
}

std::int64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0, which keeps the range trusted_device_expired relies on.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string get_unlock_pin() {
    // A disabled pin looks the same as an empty one to the caller; the held value is left alone,
    // here and in set_unlock_pin.
    if (is_unlock_pin_disabled()) return {};
    return read_config2([](const Config2& doc) { return doc.unlock_pin; });
}

void set_unlock_pin(std::string_view pin) {
    if (is_unlock_pin_disabled()) return;
    change_config2([&](Config2& doc) {
        // The returned bool tells change_config2 whether the document was changed.
        if (doc.unlock_pin == pin) return false;
        // Wiped before the assignment, which may release the old buffer or leave part of the old
        // pin in it.
        ps::wipe(doc.unlock_pin);
        doc.unlock_pin = std::string(pin);
        return true;
    });
}

std::string trusted_devices_to_json(const TrustedDevices& devices) { return json::to_json(devices); }

Result<TrustedDevices> trusted_devices_from_json(std::string_view text) {
    return json::from_json<TrustedDevices>(text);
}

TrustedDevices read_trusted_devices() {
    DeviceCache& cache = device_cache();
    std::uint64_t generation = 0;
    {
        std::shared_lock lock(cache.mutex);
        if (cache.loaded) return cache.list;
        generation = cache.generation;
    }
    const std::string stored = read_config2([](const Config2& doc) { return doc.trusted_devices; });
    ps::Opened opened = ps::decrypt_secret_string(stored);
    // Nothing is cached when the text cannot be opened, so the next call tries again.
    if (!opened.opened) return {};

    TrustedDevices devices;
    if (auto read = trusted_devices_from_json(opened.text)) {
        devices = std::move(*read);
        // No lock is held here, as store_trusted_devices takes both itself. It gets a copy because
        // the list is still returned below.
        if (drop_expired(devices, now_millis())) store_trusted_devices(devices);
    }
    ps::wipe(opened.text);

    std::unique_lock lock(cache.mutex);
    // If a store raised the generation from 3 to 4 since the check above, including the one made
    // here after pruning, the cache already holds a newer state and is kept; the caller still gets
    // the list read here.
    if (cache.generation == generation) {
        cache.list = devices;
        cache.loaded = true;
    }
    return devices;
}

std::string get_trusted_devices_json() { return trusted_devices_to_json(read_trusted_devices()); }

void store_trusted_devices(TrustedDevices devices) {
    drop_expired(devices, now_millis());
    std::string text = trusted_devices_to_json(devices);
    // Measured on the JSON before sealing; a text of exactly the limit passes. A refused list
    // leaves both the document and the cache as they were.
    if (text.size() > kTrustedDevicesMaxJsonBytes) {
        TW_ERROR(log::target::config, "Trusted devices too large: {}", text.size());
        ps::wipe(text);
        return;
    }
    std::string sealed = ps::encrypt_secret_string(text, ps::kTrustedDevicesMaxChars);
    ps::wipe(text);

    detail::Config2Cell& cell = detail::config2_cell();
    // Held to the end of the function, so document and cache change together and stores follow one
    // another. Code that needs both locks must take this one first, or it can deadlock with this
    // function.
    std::unique_lock doc_lock(cell.mutex);
    cell.doc.trusted_devices = std::move(sealed);
    store_config2(cell.doc);
    DeviceCache& cache = device_cache();
    std::unique_lock cache_lock(cache.mutex);
    wipe_devices(cache.list);
    cache.list = std::move(devices);
    cache.loaded = true;
    // Makes a first read that began before this store give up filling the cache with the older
    // list.
    ++cache.generation;
}

// Compares the raw hardware id bytes, so several entries with the same id all go. The list is
// stored even when nothing matched.
void remove_trusted_devices(const std::vector<std::vector<std::uint8_t>>& hwids) {
    TrustedDevices devices = read_trusted_devices();
    std::erase_if(devices, [&](const TrustedDevice& d) {
        return std::find(hwids.begin(), hwids.end(), d.hwid.bytes) != hwids.end();
    });
    store_trusted_devices(std::move(devices));
}

namespace detail {
// Leaves the document untouched; the next read opens it again. Raising the generation also stops a
// read already under way from caching what it took before this call.
void forget_loaded_trusted_devices() {
    DeviceCache& cache = device_cache();
    std::unique_lock lock(cache.mutex);
    wipe_devices(cache.list);
    cache.loaded = false;
    ++cache.generation;
}
}  // namespace detail

}  // namespace qel::config
